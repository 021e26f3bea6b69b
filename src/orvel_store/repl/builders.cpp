// The items a lead builds from its own tables: the account catalog, the
// receipt of a relayed send and the outcome of a handed write job. They only
// read, inside the transaction of the page being built. The catalog is one
// statement that has SQLite assemble the whole record as JSON (booleans as
// JSON true/false, a missing side row as null, lists as arrays in fixed
// orders), so the database decides every field in one read.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "orvel_store/accounts/account_keys.hpp"
#include "orvel_store/peer_catalog.hpp"
#include "orvel_store/repl/steps.hpp"

namespace orvel_store::repl {

namespace {

constexpr std::string_view kCatalogSql =
    "SELECT json_object('kind',c.kind,'name',c.name,'identity_name',c.identity_name,'endpoint',c.endpoint,"
    "'hue',c.hue,'filing',c.filing,'archivable',json(iif(c.archivable,'true','false')),"
    "'server_caps',(SELECT server_caps FROM imap_accounts WHERE a=c.id),"
    "'collections',json((SELECT json_group_array(json(x)) FROM "
    "(SELECT json_object('id',id,'name',name,'role',role) x FROM collections WHERE a=c.id ORDER BY id))),"
    "'retired',json((SELECT json_group_array(id) FROM "
    "(SELECT id FROM retired_google_label WHERE a=c.id ORDER BY id))),"
    "'label_colors',json((SELECT json_group_array(json(x)) FROM "
    "(SELECT json_object('id',id,'bg',bg,'fg',fg) x FROM label_color WHERE a=c.id ORDER BY id))),"
    "'send_as',json((SELECT json_group_array(json(x)) FROM "
    "(SELECT json_object('address',s.address,'name',s.name,'preferred',json(iif(s.preferred,'true','false')),"
    "'verified',json(iif(s.verified,'true','false')),'signature_html',"
    "(SELECT html FROM send_as_signature g WHERE g.a=s.a AND g.address=s.address)) x "
    "FROM send_as s WHERE s.a=c.id ORDER BY s.address))),"
    "'write',json_object("
    "'enabled',json(iif(EXISTS(SELECT 1 FROM modify_grant WHERE a=c.id AND enabled) OR "
    "EXISTS(SELECT 1 FROM write_policy WHERE a=c.id),'true','false')),"
    "'archive',(SELECT archive FROM write_policy WHERE a=c.id),"
    "'trash',(SELECT trash FROM write_policy WHERE a=c.id),"
    "'folders',json((SELECT json_group_array(json(x)) FROM "
    "(SELECT json_object('id',box,'flags',json(iif(flags,'true','false')),'star',json(iif(star,'true','false'))) x "
    "FROM write_folder WHERE a=c.id ORDER BY box)))),"
    "'estimate',(SELECT messages FROM inventory_estimate WHERE a=c.id),"
    "'counts',json((SELECT json_group_array(json(x)) FROM "
    "(SELECT json_object('collection',box,'total',total,'unread',unread,'at_ms',at_ms,"
    "'conversations',json(iif(conversations,'true','false'))) x FROM provider_count WHERE a=c.id ORDER BY box))),"
    "'checkpoints',json((SELECT json_group_array(json(x)) FROM "
    "(SELECT json_object('stream',stream,'checkpoint',checkpoint,'continuation',continuation) x "
    "FROM checkpoints WHERE a=c.id ORDER BY stream)))) "
    "FROM accounts c WHERE c.id=?1";

// The Sent item's state from the stored word.
std::optional<SentState> sent_state(std::string_view word) {
  if (word == "accepted") return SentState::Accepted;
  if (word == "unconfirmed") return SentState::Unconfirmed;
  if (word == "rejected") return SentState::Rejected;
  return std::nullopt;
}

// The outcome of a handed job from the stored word.
std::optional<Outcome> job_outcome(std::string_view word) {
  static constexpr std::pair<std::string_view, Outcome> kWords[] = {
      {"applied", Outcome::Applied},   {"satisfied", Outcome::Satisfied}, {"conflict", Outcome::Conflict},
      {"rejected", Outcome::Rejected}, {"gone", Outcome::Gone},           {"canceled", Outcome::Canceled},
      {"returned", Outcome::Returned},
  };
  for (const auto& [text, outcome] : kWords) {
    if (word == text) return outcome;
  }
  return std::nullopt;
}

}  // namespace

Result<Item> catalog(Connection& conn, std::string_view account) {
  ORVEL_TRY_ASSIGN(auto text, conn.query_one<std::string>(kCatalogSql, account));
  ORVEL_TRY_ASSIGN(auto record, parse<Catalog>(text));
  if (record.kind == "imap") {
    ORVEL_TRY_ASSIGN(auto rows, (conn.query_rows<std::string, std::uint16_t, std::string>(
                                    "SELECT host,port,username FROM imap_accounts WHERE a=?1", account)));
    if (!rows.empty()) {
      const auto& [host, port, user] = rows.front();
      record.imap_mailbox = MailboxDigest{imap::mailbox_digest(host, port, user)};
    } else {
      // Signed in only elsewhere: the mailbox the lead that is signed in
      // named in the catalog it sent, when it did.
      ORVEL_TRY_ASSIGN(auto received, unsigned_catalog_text(conn, account));
      if (received) {
        ORVEL_TRY_ASSIGN(auto other, parse<Catalog>(*received));
        record.imap_mailbox = other.imap_mailbox;
      }
    }
  }
  return Item(Item::Catalog{std::move(record)});
}

Result<void> sent_items(Connection& conn, std::string_view account, std::string_view mid, std::vector<Item>& items) {
  ORVEL_TRY_ASSIGN(auto rows,
                   (conn.query_rows<std::string, std::optional<std::string>, std::optional<std::string>>(
                       "SELECT origin,state,failure FROM relay_origin WHERE a=?1 AND mid=?2", account, mid)));
  if (rows.empty()) return {};
  auto& [origin, state, failure] = rows.front();
  if (!state) return {};
  const auto sent = sent_state(*state);
  if (!sent) return Err(Error(Error::Invalid{"relayed outcome"}));
  Item::Sent item{std::move(origin), std::string(mid), *sent, std::nullopt};
  if (failure) {
    ORVEL_TRY_ASSIGN(auto why, parse<orvel_source::SendFailure>(*failure));
    item.failure = std::move(why);
  }
  items.emplace_back(std::move(item));
  return {};
}

Result<void> outcome_items(Connection& conn, std::string_view account, std::string_view local_j,
                           std::vector<Item>& items) {
  ORVEL_TRY_ASSIGN(auto rows,
                   (conn.query_rows<std::string, std::int64_t, std::uint64_t, std::optional<std::string>,
                                    std::optional<std::string>, std::optional<std::string>, std::string>(
                       "SELECT o.origin,o.j,o.term,o.state,w.reason,o.replacement,w.thread FROM write_origin o "
                       "JOIN write_job w ON w.j=o.local_j WHERE o.a=?1 AND o.local_j=?2",
                       account, local_j)));
  if (rows.empty()) return {};
  auto& [origin, j, term, state, reason, replacement, thread] = rows.front();
  if (!state) return {};
  const auto outcome = job_outcome(*state);
  if (!outcome) return Err(Error(Error::Invalid{"job outcome"}));
  ORVEL_TRY_ASSIGN(auto statement, conn.prepare(conversation_sql()));
  ORVEL_TRY_ASSIGN(auto snapshot, conversation(statement, account, thread));
  items.push_back(std::move(snapshot));
  items.emplace_back(Item::Outcome{std::move(origin), j, term, *outcome, std::move(reason), std::move(replacement)});
  return {};
}

}  // namespace orvel_store::repl
