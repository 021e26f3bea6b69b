// Recording the watcher event feed: new mail (unless it is the person's own
// or filed as sent or a draft) and finished submissions. The changes of an
// account's sync trouble are recorded by the owner's upkeep
// (upkeep/owner_services.cpp).

#include "orvel_store/watcher.hpp"

#include <string>

#include "orvel_store/store.hpp"

namespace orvel_store {

namespace watcher {

namespace {

// A condition on the arrival row `v`: its message counts as new mail.
// `identities`: the send-as table exists.
std::string incoming(std::string_view v, bool identities) {
  const std::string a = std::string(v) + ".a";
  const std::string entry = std::string(v) + ".entry";
  return "NOT EXISTS(SELECT 1 FROM memberships m JOIN collections b ON (b.a,b.id)=(m.a,m.box) WHERE m.a=" + a +
         " AND m.entry=" + entry +
         " AND b.role IN ('sent','drafts')) AND NOT EXISTS(SELECT 1 FROM entries e WHERE e.a=" + a +
         " AND e.id=" + entry +
         " AND lower(e.endpoint) IN (" +
         (identities ? "SELECT lower(address) FROM send_as WHERE a=" + a + " AND address IS NOT NULL UNION ALL " : "") +
         "SELECT lower(endpoint) FROM accounts WHERE id=" + a +
         " AND endpoint IS NOT NULL UNION ALL SELECT lower(username) FROM imap_accounts WHERE a=" + a + "))";
}

constexpr std::string_view kSentKind = "CASE state WHEN 'accepted' THEN 'message.sent' ELSE 'send.failed' END";

}  // namespace

Result<void> record_events(Connection& conn, bool fill) {
  ORVEL_TRY_ASSIGN(const bool identities, conn.has_object("send_as"));
  if (fill) {
    ORVEL_TRY(conn.batch("INSERT OR IGNORE INTO watcher_event(a,kind,at_ms,entry,conversation) SELECT "
                         "v.a,'message.new',v.at_ms,v.entry,v.conversation FROM arrival v WHERE " +
                         incoming("v", identities) + " ORDER BY v.seq;"));
    ORVEL_TRY(conn.batch("INSERT INTO watcher_event(a,kind,at_ms,entry,conversation,operation,detail) SELECT a," +
                         std::string(kSentKind) +
                         ",due,coalesce(remote_entry,local_entry),thread,id,failure FROM submission WHERE state IN "
                         "('accepted','rejected') AND a IS NOT NULL ORDER BY id;"));
  }
  std::string sql =
      "CREATE TRIGGER IF NOT EXISTS watcher_incoming AFTER INSERT ON arrival WHEN " + incoming("NEW", identities) +
      " BEGIN INSERT OR IGNORE INTO watcher_event(a,kind,at_ms,entry,conversation) "
      "VALUES(NEW.a,'message.new',NEW.at_ms,NEW.entry,NEW.conversation); END;";
  sql += "CREATE TRIGGER IF NOT EXISTS watcher_send AFTER UPDATE OF state ON submission WHEN NEW.state IN "
         "('accepted','rejected') AND OLD.state IS NOT NEW.state AND NEW.a IS NOT NULL BEGIN INSERT INTO "
         "watcher_event(a,kind,entry,conversation,operation,detail) VALUES(NEW.a,CASE NEW.state WHEN 'accepted' "
         "THEN 'message.sent' ELSE 'send.failed' END,coalesce(NEW.remote_entry,NEW.local_entry),NEW.thread,NEW.id,"
         "NEW.failure); END;";
  return conn.batch(sql);
}

}  // namespace watcher

}  // namespace orvel_store
