// Queued mail actions: the messages an action on a scope touches, the
// mapping of one action onto write jobs and patches, write groups, their
// cancellation and the bundles that tie one command's groups together.

#include "orvel_store/projection/read_model.hpp"
#include "orvel_store/writeback/write_groups.hpp"

#include <algorithm>
#include <set>

#include "orvel_core/time.hpp"
#include "orvel_store/projection/projection.hpp"
#include "orvel_store/writeback/write_back.hpp"

namespace orvel_store {

using orvel_api::mail::MailAction;
using orvel_api::mail::WriteRights;

namespace {

constexpr std::string_view kLiveJobs =
    "('queued','handed','sending','uncertain','waiting','accepted')";

bool listed(const std::vector<std::string>& list, std::string_view id) {
  return std::ranges::find(list, id) != list.end();
}

std::string box_field(std::string_view box) {
  return "box:" + std::string(box);
}

// The folder that holds a message of a folder account: its id without the
// last two ':' parts; empty when it has fewer.
std::string source_box(std::string_view id) {
  const auto last = id.rfind(':');
  if (last == std::string_view::npos || last == 0) return {};
  const auto second = id.rfind(':', last - 1);
  if (second == std::string_view::npos) return {};
  return std::string(id.substr(0, second));
}

// The account's single collection with `role`, when it accepts writes.
Result<std::optional<std::string>> role_box(Connection& conn, std::string_view account,
                                            std::string_view role, const WriteRights& rights) {
  ORVEL_TRY_ASSIGN(auto id,
                   conn.query_optional<std::string>(
                       "SELECT min(id) FROM collections WHERE a=?1 AND role=?2 HAVING count(*)=1",
                       account, role));
  if (id && !listed(rights.folders, *id)) id.reset();
  return id;
}

using orvel_domain::statics::Kept;

Error refused(Kept text) {
  return Error(Error::Invalid{text});
}

// What the action makes of one message.
struct Plan {
  enum class Kind { Jobs, Refused, Skip } kind = Kind::Jobs;
  Kept refusal;
  std::vector<std::pair<std::string, bool>> patches;  // in the order planned
  std::string verb;
  std::string dest;
  void add(std::string field, bool desired) { patches.emplace_back(std::move(field), desired); }
  void box(std::string_view id, bool desired) { add(box_field(id), desired); }
};

// The fixed boxes and modes of one call.
struct Frame {
  Connection& conn;
  std::string account;
  const WriteRights& rights;
  bool google = false;
  bool gmail_imap = false;
  std::string inbox;
  std::string trash;
  std::string spam;
  std::optional<std::string> junk_role;  // folder accounts' spam moves
  std::optional<std::string> inbox_role;

  bool label() const { return google || gmail_imap; }

  void clear_trash_and_spam(Plan& p) const {
    if (!trash.empty()) p.box(trash, false);
    if (!spam.empty()) p.box(spam, false);
  }

  // A Gmail IMAP message is in the archive collection exactly when it ends
  // in none of the role boxes that exist.
  Result<void> archive_rule(Plan& p, std::string_view entry) const {
    if (!gmail_imap || !rights.archive) return {};
    bool keep = true;
    for (std::string_view role : {"inbox", "junk", "trash", "drafts", "sent"}) {
      ORVEL_TRY_ASSIGN(auto rb, role_box(conn, account, role, rights));
      if (!rb) continue;
      const std::string field = box_field(*rb);
      auto planned = std::ranges::find(p.patches, field, &std::pair<std::string, bool>::first);
      bool member = false;
      if (planned != p.patches.end()) {
        member = planned->second;
      } else {
        ORVEL_TRY_ASSIGN(member, outbox::value(conn, account, entry, field, true));
      }
      keep = keep && !member;
    }
    p.box(*rights.archive, keep);
    return {};
  }

  Result<Plan> folder_move(std::string_view src, const std::optional<std::string>& target,
                           Kept missing) const {
    if (!target || !listed(rights.folders, *target)) return Err(refused(missing));
    if (!listed(rights.folders, src)) return Err(refused("source not writable"));
    Plan p;
    if (src == *target) {
      p.kind = Plan::Kind::Skip;
      return p;
    }
    p.box(src, false);
    p.box(*target, true);
    p.verb = "move";
    p.dest = *target;
    return p;
  }

  Result<Plan> plan(const MailAction& action, std::string_view entry, std::string_view src,
                    bool in_trash, bool in_spam) const {
    Plan p;
    auto refuse = [&](Kept text) {
      p.kind = Plan::Kind::Refused;
      p.refusal = text;
      return p;
    };
    if (auto* r = std::get_if<MailAction::Read>(&action.v)) {
      if (!rights.read) return Err(refused("action not available"));
      if (!label()) {
        auto f = std::ranges::find(rights.flag_folders, src, &orvel_source::WritableFolder::id);
        if (f == rights.flag_folders.end() || !f->read) return Err(refused("action not available"));
      }
      p.add("unread", !r->value);
      if (google) p.box(account + ":g:l:UNREAD", !r->value);
      p.verb = "flag";
      return p;
    }
    if (auto* s = std::get_if<MailAction::Star>(&action.v)) {
      if (!rights.star) return Err(refused("action not available"));
      if (!label()) {
        auto f = std::ranges::find(rights.flag_folders, src, &orvel_source::WritableFolder::id);
        if (f == rights.flag_folders.end() || !f->star) return Err(refused("action not available"));
      }
      p.add("starred", s->value);
      if (google) p.box(account + ":g:l:STARRED", s->value);
      p.verb = "flag";
      return p;
    }
    if (std::holds_alternative<MailAction::Archive>(action.v)) {
      if (!label()) return folder_move(src, rights.archive, "no archive folder");
      if (in_trash) return refuse("archive in trash");
      if (in_spam) return refuse("archive in spam");
      if (!rights.archive) return Err(refused("action not available"));
      p.box(inbox, false);
      ORVEL_TRY(archive_rule(p, entry));
      p.verb = "labels";
      return p;
    }
    if (std::holds_alternative<MailAction::Trash>(action.v)) {
      if (in_trash) return refuse("already in trash");
      if (!label()) return folder_move(src, rights.trash, "no trash folder");
      if (!rights.trash) return Err(refused("action not available"));
      p.box(trash, true);
      p.box(inbox, false);
      if (gmail_imap) {
        for (const auto& l : rights.labels) p.box(l, false);
        for (std::string_view role : {"flagged", "important"}) {
          ORVEL_TRY_ASSIGN(auto rb, role_box(conn, account, role, rights));
          if (rb) p.box(*rb, false);
        }
        if (in_spam) p.box(spam, false);
        ORVEL_TRY(archive_rule(p, entry));
        p.verb = "labels";
      } else if (in_spam) {
        p.box(spam, false);
        p.verb = "labels";
      } else {
        p.verb = "trash";
      }
      return p;
    }
    if (auto* s = std::get_if<MailAction::Spam>(&action.v)) {
      if (!label()) {
        if (s->value) return folder_move(src, junk_role, "no junk folder");
        return folder_move(src, inbox_role, "no inbox folder");
      }
      if (!rights.archive || spam.empty()) return Err(refused("action not available"));
      if (s->value) {
        p.box(spam, true);
        p.box(inbox, false);
        p.box(trash, false);
      } else {
        p.box(inbox, true);
        clear_trash_and_spam(p);
      }
      ORVEL_TRY(archive_rule(p, entry));
      p.verb = "labels";
      return p;
    }
    if (auto* l = std::get_if<MailAction::Label>(&action.v)) {
      if (label() && l->collection == inbox && rights.archive) {
        p.box(inbox, l->apply);
        if (l->apply) clear_trash_and_spam(p);
      } else {
        if (!listed(rights.labels, l->collection)) return Err(refused("action not available"));
        p.box(l->collection, l->apply);
      }
      ORVEL_TRY(archive_rule(p, entry));
      p.verb = "labels";
      return p;
    }
    const auto& m = std::get<MailAction::Move>(action.v);
    if (!label()) return folder_move(src, m.collection, "filing not available");
    if (m.collection == inbox && rights.archive) {
      p.box(inbox, true);
      clear_trash_and_spam(p);
    } else {
      if (!listed(rights.labels, m.collection) || !rights.archive)
        return Err(refused("action not available"));
      p.box(m.collection, true);
      p.box(inbox, false);
      clear_trash_and_spam(p);
    }
    ORVEL_TRY(archive_rule(p, entry));
    p.verb = "labels";
    return p;
  }
};

}  // namespace

namespace outbox {

Result<bool> value(Connection& conn, std::string_view account, std::string_view entry,
                   std::string_view field, bool pending) {
  if (pending) {
    std::string sql =
        "SELECT p.desired FROM write_job j JOIN write_group g ON g.id=j.op JOIN write_patch p ON "
        "p.j=j.j "
        "WHERE j.entry=?2 AND g.a=?1 AND p.field=?3 AND j.state IN ";
    sql += kLiveJobs;
    sql += " ORDER BY j.j DESC LIMIT 1";
    ORVEL_TRY_ASSIGN(auto newest, conn.query_optional<bool>(sql, account, entry, field));
    if (newest) return *newest;
  }
  if (field.starts_with("box:"))
    return conn.query_one<bool>(
        "SELECT EXISTS(SELECT 1 FROM memberships WHERE a=?1 AND entry=?2 AND box=?3)", account,
        entry, field.substr(4));
  if (field == "unread")
    return conn.query_one<bool>("SELECT unread FROM entries WHERE a=?1 AND id=?2", account, entry);
  if (field == "starred")
    return conn.query_one<bool>("SELECT starred FROM entries WHERE a=?1 AND id=?2", account, entry);
  return Err(refused("unknown field"));
}

Result<std::int64_t> insert(Connection& conn, std::int64_t op, std::string_view entry,
                            std::string_view thread, std::string_view verb, std::string_view dest,
                            std::optional<std::int64_t> inverse,
                            std::optional<std::int64_t> wait_for,
                            const std::vector<FieldPatch>& patches) {
  const std::string_view state = wait_for ? "waiting" : "queued";
  ORVEL_TRY_ASSIGN(auto job,
                   conn.query_one<std::int64_t>(
                       "INSERT INTO write_job(op,entry,thread,verb,dest,state,inverse,wait_for) "
                       "VALUES(?1,?2,?3,?4,?5,?6,?7,?8) RETURNING j",
                       op, entry, thread, verb, dest, state, inverse, wait_for));
  for (const auto& [field, before, desired] : patches)
    ORVEL_TRY(
        conn.execute("INSERT INTO write_patch VALUES(?1,?2,?3,?4)", job, field, before, desired));
  return job;
}

Result<void> dirty(Connection& conn, std::string_view account, std::string_view conversation) {
  return done(
      conn.execute("INSERT OR IGNORE INTO projection_dirty VALUES(?1,?2)", account, conversation));
}

Result<Queued> queue_into(Connection& conn, std::int64_t op, std::string_view account,
                          std::string_view conversation, const std::vector<std::string>& given,
                          const MailAction& action, const WriteRights& rights, bool google) {
  const std::string own(account);
  Frame f{conn, own, rights, google};
  const std::string gm = own + ":gm:";
  f.gmail_imap =
      !google && !given.empty() &&
      std::ranges::all_of(given, [&](const std::string& id) { return id.starts_with(gm); });
  f.inbox = rights.archive_from.value_or(own + ":g:l:INBOX");
  if (f.gmail_imap) {
    f.trash = rights.trash.value_or("");
    ORVEL_TRY_ASSIGN(auto junk, role_box(conn, account, "junk", rights));
    f.spam = junk.value_or("");
  } else {
    f.trash = own + ":g:l:TRASH";
    f.spam = own + ":g:l:SPAM";
  }
  if (!google && std::holds_alternative<MailAction::Spam>(action.v)) {
    ORVEL_TRY_ASSIGN(f.junk_role, role_box(conn, account, "junk", rights));
    ORVEL_TRY_ASSIGN(f.inbox_role, role_box(conn, account, "inbox", rights));
  }

  std::vector<std::string> entries = given;
  if (std::holds_alternative<MailAction::Archive>(action.v) && !f.gmail_imap &&
      rights.archive_from) {
    const auto all_in = [&](std::string_view box) {
      return !given.empty() && std::ranges::all_of(given, [&](const std::string& id) {
        return source_box(id) == box;
      });
    };
    if (rights.trash && all_in(*rights.trash)) return Queued{Kept("archive in trash"), 0};
    ORVEL_TRY_ASSIGN(auto junk, role_box(conn, account, "junk", rights));
    if (junk && all_in(*junk)) return Queued{Kept("archive in spam"), 0};
    ORVEL_TRY_ASSIGN(auto st,
                     conn.prepare("SELECT id FROM entries WHERE a=?1 AND conversation=?2 AND "
                                  "substr(id,1,length(?3)+1)=?3||':' ORDER BY id"));
    ORVEL_TRY(st.bind_all(account, conversation, *rights.archive_from));
    ORVEL_TRY_ASSIGN(auto rows, st.rows<std::string>());
    entries.clear();
    const std::string field = box_field(*rights.archive_from);
    for (auto& [id] : rows) {
      ORVEL_TRY_ASSIGN(auto in, outbox::value(conn, account, id, field, true));
      if (in) entries.push_back(std::move(id));
    }
  }

  Queued out;
  for (const auto& entry : entries) {
    if (entry.find(":out:") != std::string::npos) return Err(refused("pending server binding"));
    ORVEL_TRY_ASSIGN(auto owner,
                     conn.query_one<std::string>(
                         "SELECT conversation FROM entries WHERE a=?1 AND id=?2", account, entry));
    if (owner != conversation) return Err(refused("stale member"));
    const std::string src = source_box(entry);
    bool in_trash = false;
    bool in_spam = false;
    if (f.label()) {
      ORVEL_TRY_ASSIGN(in_trash, outbox::value(conn, account, entry, box_field(f.trash), true));
      ORVEL_TRY_ASSIGN(in_spam, outbox::value(conn, account, entry, box_field(f.spam), true));
    } else {
      in_trash = rights.trash && *rights.trash == src;
    }
    ORVEL_TRY_ASSIGN(auto plan, f.plan(action, entry, src, in_trash, in_spam));
    if (plan.kind == Plan::Kind::Refused) {
      out.refusal = plan.refusal;
      continue;
    }
    if (plan.kind == Plan::Kind::Skip) continue;
    std::vector<FieldPatch> kept;
    for (auto& [field, desired] : plan.patches) {
      ORVEL_TRY_ASSIGN(auto now, outbox::value(conn, account, entry, field, true));
      if (now != desired) kept.emplace_back(std::move(field), now, desired);
    }
    if (kept.empty()) continue;
    if (plan.verb == "move" && kept.size() != 2) return Err(refused("overlapping move"));
    ORVEL_TRY(outbox::insert(conn, op, entry, conversation, plan.verb, plan.dest, std::nullopt,
                             std::nullopt, kept));
    ++out.jobs;
  }
  return out;
}

}  // namespace outbox

// ---- the messages an action on a scope touches ----

Result<std::vector<std::string>> writeback::WriteBack::scope_accounts(std::string_view scope) {
  ORVEL_TRY_ASSIGN(auto rows,
                   conn_.query_rows<std::string>(
                       "SELECT DISTINCT x.a FROM scope_slot x JOIN accounts ac ON ac.id=x.a WHERE "
                       "x.scope=?1 AND ac.kind IN ('google','imap') ORDER BY x.a",
                       scope));
  std::vector<std::string> out;
  for (auto& [a] : rows) out.push_back(std::move(a));
  return out;
}

Result<std::string> writeback::WriteBack::targets_sql_for(std::string_view account) {
  std::string live = "SELECT EXISTS(SELECT 1 FROM write_job WHERE state IN ";
  live += kLiveJobs;
  live += ")";
  ORVEL_TRY_ASSIGN(auto jobs, conn_.query_one<bool>(live));
  ORVEL_TRY_ASSIGN(auto ops,
                   conn_.query_one<bool>(
                       "SELECT EXISTS(SELECT 1 FROM ops WHERE a=?1 AND state='queued')", account));
  constexpr std::string_view kStored =
      "SELECT m.a,m.entry,m.box FROM d CROSS JOIN memberships m ON (m.a,m.entry)=(d.a,d.id)";
  constexpr std::string_view kPend =
      "pend AS MATERIALIZED(SELECT p.a,p.entry,p.box,p.desired,row_number() OVER(PARTITION BY "
      "p.a,p.entry,p.box "
      "ORDER BY p.op DESC) n FROM patches p JOIN ops o ON o.a=p.a AND o.id=p.op WHERE "
      "o.state='queued')";
  const std::string pended = std::string(kStored) +
                             " WHERE NOT EXISTS(SELECT 1 FROM pend p WHERE "
                             "(p.a,p.entry,p.box)=(m.a,m.entry,m.box)) UNION ALL SELECT "
                             "p.a,p.entry,p.box FROM pend p WHERE p.n=1 AND p.desired=1 AND "
                             "(p.a,p.entry) IN (SELECT a,id FROM d)";
  std::string wl =
      "wl AS MATERIALIZED(SELECT a,entry,field,desired FROM (SELECT "
      "g.a,j.entry,p.field,p.desired,row_number() "
      "OVER(PARTITION BY g.a,j.entry,p.field ORDER BY j.j DESC) n FROM d CROSS JOIN write_job j ON "
      "j.entry=d.id "
      "JOIN write_group g ON g.id=j.op AND g.a=d.a JOIN write_patch p ON p.j=j.j WHERE j.state IN ";
  wl += kLiveJobs;
  wl += " AND p.field LIKE 'box:%') WHERE n=1)";
  constexpr std::string_view kWritten =
      " UNION ALL SELECT a,entry,substr(field,5) FROM wl WHERE desired";

  std::string edge;
  if (!jobs && !ops) {
    edge = "edge AS MATERIALIZED(" + std::string(kStored) + ")";
  } else if (!jobs) {
    edge = std::string(kPend) + ",\nedge AS MATERIALIZED(" + pended + ")";
  } else if (!ops) {
    edge = wl + ",\nedge AS MATERIALIZED(" + std::string(kStored) +
           " WHERE NOT EXISTS(SELECT 1 FROM wl l WHERE "
           "(l.a,l.entry,l.field)=(m.a,m.entry,'box:'||m.box))" +
           std::string(kWritten) + ")";
  } else {
    edge = std::string(kPend) + ",\neff AS MATERIALIZED(" + pended + "),\n" + wl +
           ",\nedge AS MATERIALIZED(SELECT e.a,e.entry,e.box FROM eff e WHERE NOT EXISTS(SELECT 1 "
           "FROM wl l WHERE "
           "(l.a,l.entry,l.field)=(e.a,e.entry,'box:'||e.box))" +
           std::string(kWritten) + ")";
  }
  const std::string starred =
      jobs ? "coalesce(" + projection::write_latest_expr("e.a", "e.id", "'starred'") + ",e.starred)"
           : std::string("e.starred");

  std::string sql =
      "WITH d AS MATERIALIZED(SELECT e.a,e.id,e.conversation,e.starred FROM entries e WHERE e.a=?2 "
      "AND "
      "e.conversation=?3),\n";
  sql += edge;
  sql +=
      "\nSELECT e.id FROM d e WHERE EXISTS(SELECT 1 FROM scope_slot x "
      "WHERE(x.scope,x.a,x.id)=(?1,e.a,e.conversation)) "
      "AND (EXISTS(SELECT 1 FROM edge m JOIN collections b ON (b.a,b.id)=(m.a,m.box) WHERE m.a=e.a "
      "AND m.entry=e.id "
      "AND (m.box=?1 OR (?1='@inboxes' AND b.role='inbox') OR (?1 IN "
      "('@sent','@drafts','@junk','@trash') AND "
      "b.role=substr(?1,2)))) OR ((?1='@live' OR ?1='@starred' AND ";
  sql += starred;
  sql +=
      " OR EXISTS(SELECT 1 FROM collections b JOIN accounts a ON a.id=b.a WHERE b.a=?2 AND b.id=?1 "
      "AND "
      "b.role='all' AND a.filing='labels')) AND NOT EXISTS(SELECT 1 FROM edge m JOIN collections b "
      "ON "
      "(b.a,b.id)=(m.a,m.box) WHERE m.a=e.a AND m.entry=e.id AND (b.role IN ('junk','trash') OR "
      "b.id=(SELECT trash "
      "FROM write_policy p WHERE p.a=b.a))))) ORDER BY e.id";
  return sql;
}

namespace {

Result<std::vector<std::string>> run_targets(Statement& st, std::string_view scope,
                                             std::string_view account,
                                             std::string_view conversation) {
  ORVEL_TRY(st.bind_all(scope, account, conversation));
  ORVEL_TRY_ASSIGN(auto rows, st.rows<std::string>());
  std::vector<std::string> out;
  out.reserve(rows.size());
  for (auto& [id] : rows) out.push_back(std::move(id));
  return out;
}

}  // namespace

Result<std::vector<std::string>> writeback::WriteBack::scoped_targets(std::string_view scope,
                                                       std::string_view account,
                                                       std::string_view conversation) {
  ORVEL_TRY_ASSIGN(auto sql, targets_sql_for(account));
  ORVEL_TRY_ASSIGN(auto st, conn_.prepare(sql));
  return run_targets(st, scope, account, conversation);
}

Result<std::vector<std::pair<std::string, std::vector<std::string>>>> writeback::WriteBack::scoped_targets_all(
    std::string_view scope, std::string_view account) {
  ORVEL_TRY_ASSIGN(auto resolved, store_.read_model().list_scope(
                                      scope, orvel_core::time::LocalClock::now().now_ms));
  std::vector<std::string> conversations;
  {
    ORVEL_TRY_ASSIGN(auto st, conn_.prepare("SELECT id FROM " + resolved.slots("?3", "") +
                                            " WHERE a=?2 ORDER BY date DESC,id"));
    ORVEL_TRY(st.bind_all(scope, account, resolved.since));
    ORVEL_TRY_ASSIGN(auto rows, st.rows<std::string>());
    for (auto& [id] : rows) conversations.push_back(std::move(id));
  }
  ORVEL_TRY_ASSIGN(auto sql, targets_sql_for(account));
  std::vector<outbox::ConversationTargets> out;
  for (auto& c : conversations) {
    // Leased from the cache each time: a returned statement comes back reset.
    ORVEL_TRY_ASSIGN(auto st, conn_.prepare(sql));
    ORVEL_TRY_ASSIGN(auto ids, run_targets(st, scope, account, c));
    if (!ids.empty()) out.emplace_back(std::move(c), std::move(ids));
  }
  return out;
}

// ---- write groups ----

Result<bool> writeback::WriteBack::google_for_queue(std::string_view account) {
  ORVEL_TRY_ASSIGN(
      auto signed_in,
      conn_.query_one<bool>("SELECT EXISTS(SELECT 1 FROM google_accounts WHERE a=?1)", account));
  if (signed_in) return true;
  // An account signed in only on another computer: what its catalog says.
  ORVEL_TRY_ASSIGN(auto copies, conn_.has_object("peer_catalog"));
  if (!copies) return false;
  return conn_.query_one<bool>(
      "SELECT EXISTS(SELECT 1 FROM peer_catalog c JOIN accounts ac ON ac.id=c.a WHERE c.a=?1 AND "
      "ac.kind=c.data->>'kind' AND c.data->>'kind'='google')",
      account);
}

Result<std::optional<std::int64_t>> writeback::WriteBack::queue_mail(std::string_view account,
                                                      std::string_view conversation,
                                                      const std::vector<std::string>& entries,
                                                      const MailAction& action,
                                                      std::int64_t now_ms) {
  ORVEL_TRY_ASSIGN(auto set,
                   queue_mail_set(account, {{std::string(conversation), entries}}, action, now_ms));
  if (!set) return std::optional<std::int64_t>{};
  return std::optional<std::int64_t>{set->first};
}

Result<std::optional<std::pair<std::int64_t, std::size_t>>> writeback::WriteBack::queue_mail_set(
    std::string_view account, const std::vector<outbox::ConversationTargets>& sets,
    const MailAction& action, std::int64_t now_ms) {
  using Answer = std::optional<std::pair<std::int64_t, std::size_t>>;
  ORVEL_TRY_ASSIGN(auto rights, write_rights(account));
  ORVEL_TRY_ASSIGN(auto google, google_for_queue(account));
  ORVEL_TRY_ASSIGN(auto tx, Transaction::begin(conn_));
  ORVEL_TRY_ASSIGN(auto group, conn_.query_one<std::int64_t>(
                                   "INSERT INTO write_group(a,created) VALUES(?1,?2) RETURNING id",
                                   account, now_ms));
  std::int64_t jobs = 0;
  std::size_t refused_sets = 0;
  std::optional<Kept> first_refusal;
  for (const auto& [conversation, ids] : sets) {
    ORVEL_TRY_ASSIGN(auto queued, outbox::queue_into(conn_, group, account, conversation, ids,
                                                     action, rights, google));
    if (queued.jobs > 0) {
      ORVEL_TRY(outbox::dirty(conn_, account, conversation));
      jobs += queued.jobs;
    } else if (queued.refusal) {
      ++refused_sets;
      if (!first_refusal) first_refusal = queued.refusal;
    }
  }
  // Dropping the transaction takes the empty group back.
  if (jobs == 0) {
    if (first_refusal) return Err(refused(*first_refusal));
    return Answer{};
  }
  ORVEL_TRY(store_.read_model().publish_inner({.bump = true, .index = true}));
  ORVEL_TRY(tx.commit());
  return Answer{std::pair{group, refused_sets}};
}

Result<void> writeback::WriteBack::cancel_queued_group(std::int64_t group) {
  ORVEL_TRY_ASSIGN(auto tx, Transaction::begin(conn_));
  ORVEL_TRY_ASSIGN(
      auto touched,
      (conn_.query_rows<std::string, std::string>(
          "SELECT DISTINCT g.a,j.thread FROM write_job j JOIN write_group g ON g.id=j.op "
          "WHERE j.op=?1",
          group)));
  ORVEL_TRY(
      conn_.execute("UPDATE write_job SET state='canceled' WHERE op=?1 AND state='queued'", group));
  ORVEL_TRY(conn_.execute("UPDATE write_group SET undone=1 WHERE id=?1", group));
  for (const auto& [a, thread] : touched) ORVEL_TRY(outbox::dirty(conn_, a, thread));
  ORVEL_TRY(store_.read_model().publish_inner({.bump = true, .index = true}));
  return tx.commit();
}

Result<void> writeback::WriteBack::bundle(const std::vector<std::int64_t>& groups) {
  ORVEL_TRY_ASSIGN(auto tx, Transaction::begin(conn_));
  ORVEL_TRY(conn_.batch(
      "CREATE TABLE IF NOT EXISTS write_bundle(op INTEGER PRIMARY KEY,lead INTEGER NOT NULL)"));
  for (const auto group : groups)
    ORVEL_TRY(
        conn_.execute("INSERT OR REPLACE INTO write_bundle VALUES(?1,?2)", group, groups.front()));
  return tx.commit();
}

Result<std::vector<std::int64_t>> writeback::WriteBack::bundled(std::int64_t lead) {
  ORVEL_TRY_ASSIGN(auto exists, conn_.has_object("write_bundle"));
  std::vector<std::int64_t> out;
  if (exists) {
    ORVEL_TRY_ASSIGN(auto rows, conn_.query_rows<std::int64_t>(
                                    "SELECT op FROM write_bundle WHERE lead=?1 ORDER BY op", lead));
    for (auto [op] : rows) out.push_back(op);
  }
  if (out.empty()) out.push_back(lead);
  return out;
}

}  // namespace orvel_store
