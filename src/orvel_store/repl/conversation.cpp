// The snapshot of one conversation as the lead holds it: one statement that
// has SQLite assemble the whole record as JSON, read into the conversation
// record. Booleans are written as JSON true/false, a missing side row as
// null, lists as arrays in the record's fixed orders. Every nested object
// passes through json() so that it is embedded as JSON, not as a string.

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "orvel_store/repl/snapshot_sql.hpp"
#include "orvel_store/repl/steps.hpp"

namespace orvel_store::repl {

namespace {

// The arguments of json_object for the entry row `e`. The label echo rows
// are read "FROM label_seen " and "FROM label_due " exactly, so that a
// follower can point them at its copies of the lead's rows.
constexpr std::string_view kEntryObject =
    "'id',e.id,"
    "'order',coalesce((SELECT ordinal FROM peer_entry_order WHERE a=e.a AND entry=e.id),e.row_id),"
    "'author',e.author,'endpoint',e.endpoint,'date_ms',e.date_ms,'preview',e.preview,"
    "'unread',json(iif(e.unread,'true','false')),'starred',json(iif(e.starred,'true','false')),"
    "'quote_by',e.quote_by,'quote_text',e.quote_text,'size_estimate',e.size_estimate,"
    "'boxes',json((SELECT json_group_array(box) FROM "
    "(SELECT box FROM memberships WHERE a=e.a AND entry=e.id ORDER BY box))),"
    "'recipients',json((SELECT json_group_array(json(r)) FROM "
    "(SELECT json_object('role',role,'ordinal',ordinal,'name',name,'endpoint',endpoint) r "
    "FROM recipients WHERE a=e.a AND entry=e.id ORDER BY role,ordinal))),"
    "'parts',json((SELECT json_group_array(json(x)) FROM "
    "(SELECT json_object('id',p.id,'mime',p.mime,'filename',p.filename,'size',p.size,"
    "'downloadable',json(iif(p.downloadable,'true','false')),"
    "'size_estimated',json(iif(EXISTS(SELECT 1 FROM part_size_estimate WHERE a=p.a AND entry=p.entry AND "
    "part=p.id),'true','false')),"
    "'cut',json(iif(EXISTS(SELECT 1 FROM part_cut WHERE a=p.a AND entry=p.entry AND part=p.id),'true','false')),"
    "'descriptor',json((SELECT json_object('charset',charset,'cid',cid) FROM mime_descriptor "
    "WHERE a=p.a AND entry=p.entry AND part=p.id))) x "
    "FROM parts p WHERE p.a=e.a AND p.entry=e.id ORDER BY p.id))),"
    "'invite',json((SELECT json_object('title',title,'start_ms',start_ms,'end_ms',end_ms,'location',location) "
    "FROM invites WHERE a=e.a AND entry=e.id)),"
    "'headers',json((SELECT json_object('mid',mid,'refs',refs,'reply_to',reply_to,'subject',subject,"
    "'delivery_addresses',delivery_addresses,'delivered_to',delivered_to,'unsub',unsub,"
    "'unsub_post',json(iif(unsub_post,'true','false')),'bcc',bcc) "
    "FROM compose_headers WHERE a=e.a AND entry=e.id)),"
    "'signals',(SELECT bits FROM mail_signals WHERE a=e.a AND entry=e.id),"
    "'auth',(SELECT domain FROM mail_auth WHERE a=e.a AND entry=e.id),"
    "'problem',json((SELECT json_object('reason',reason) FROM entry_problem WHERE a=e.a AND entry=e.id)),"
    "'verdict',json((SELECT json_object('important',json(iif(important,'true','false')),'kind',kind,"
    "'confidence',confidence,'model',model,'at_ms',at_ms) FROM mail_verdict WHERE a=e.a AND entry=e.id)),"
    "'server_attachment',json(iif(EXISTS(SELECT 1 FROM server_attachment WHERE a=e.a AND entry=e.id),"
    "'true','false')),"
    "'generation',(SELECT generation FROM google_seen WHERE a=e.a AND entry=e.id),"
    "'label_seen',json((SELECT json_object('h',h,'at_ms',at_ms) FROM label_seen WHERE a=e.a AND entry=e.id)),"
    "'label_due',json((SELECT json_group_array(json(x)) FROM "
    "(SELECT json_object('label',box,'j',j,'desired',json(iif(desired,'true','false')),'at_ms',at_ms,"
    "'said',json(CASE said WHEN 1 THEN 'true' WHEN 0 THEN 'false' ELSE 'null' END)) x "
    "FROM label_due WHERE a=e.a AND entry=e.id ORDER BY box,j)))";

std::string conversation_text() {
  std::string sql =
      "SELECT json_object('title',c.title,'last_ms',c.last_ms,'category',c.category,"
      "'team',json(iif(c.team,'true','false')),"
      "'aliases',json((SELECT json_group_array(alias) FROM "
      "(SELECT alias FROM thread_alias WHERE a=c.a AND cid=c.id ORDER BY alias))),"
      "'entries',json((SELECT json_group_array(json(x.o)) FROM (SELECT json_object(";
  sql += kEntryObject;
  sql +=
      ") o FROM entries e WHERE e.a=c.a AND e.conversation=c.id ORDER BY "
      "coalesce((SELECT ordinal FROM peer_entry_order WHERE a=e.a AND entry=e.id),e.row_id),e.row_id) x))) "
      "FROM conversations c WHERE c.a=?1 AND c.id=?2";
  return sql;
}

}  // namespace

std::string_view entry_object_sql() { return kEntryObject; }

const std::string& conversation_sql() {
  static const std::string sql = conversation_text();
  return sql;
}

Result<Item> conversation(Statement& statement, std::string_view account, std::string_view id) {
  // The statement serves every conversation of a page: each use starts
  // from a reset one and leaves it reset, so that it holds no read open.
  sqlite3_reset(statement.get());
  ORVEL_TRY(statement.bind_all(account, id));
  ORVEL_TRY_ASSIGN(auto has, statement.step());
  std::optional<std::string> text;
  if (has) {
    auto read = statement.column<std::string>(0);
    sqlite3_reset(statement.get());
    ORVEL_TRY_ASSIGN(text, std::move(read));
  }
  Item::Conversation item{std::string(id), std::nullopt};
  if (text) {
    ORVEL_TRY_ASSIGN(auto record, parse<Conversation>(*text));
    item.state = std::move(record);
  }
  return Item(std::move(item));
}

}  // namespace orvel_store::repl
