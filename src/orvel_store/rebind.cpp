// A message that got a new id on its server (an IMAP move gives it one) keeps
// everything stored about it under that new id.

#include <algorithm>
#include <string>
#include <vector>

#include "orvel_store/outbox.hpp"

namespace orvel_store::outbox {

namespace rebind_detail {

// Tables that name a message by (a, entry) and are always rewritten, before
// the ones found through their foreign keys.
constexpr std::string_view kFirst[] = {"parts", "invites", "memberships", "recipients",
                                       "imap_snippet"};
// Tables that keep a message id without a foreign key to follow.
constexpr std::string_view kAfter[] = {"mail_verdict",    "server_attachment", "peer_label_due",
                                       "peer_label_seen", "label_due",         "label_seen"};

// Table names come from the schema itself; quoting keeps any of them one
// identifier.
std::string quoted(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

Result<void> rewrite(Connection& conn, std::string_view table, std::string_view account,
                     std::string_view old_id, std::string_view new_id) {
  return done(conn.execute("UPDATE " + quoted(table) + " SET entry=?3 WHERE a=?1 AND entry=?2",
                           account, old_id, new_id));
}

}  // namespace rebind_detail

Result<void> move_draft_links(Connection& conn, std::string_view account, std::string_view old_id,
                              std::string_view new_id) {
  ORVEL_TRY(conn.execute("UPDATE draft_continues SET entry=?3 WHERE a=?1 AND entry=?2", account, old_id, new_id));
  return done(conn.execute(
      "UPDATE draft_remote SET entry=?3,server=CASE WHEN server=?2 THEN ?3 ELSE server END WHERE "
      "a=?1 AND entry=?2",
      account, old_id, new_id));
}

Result<void> forget_loose_rows(Connection& conn, std::string_view account, std::string_view entry) {
  for (std::string_view table : rebind_detail::kAfter)
    ORVEL_TRY(conn.execute("DELETE FROM " + rebind_detail::quoted(table) + " WHERE a=?1 AND entry=?2", account,
                           entry));
  return {};
}

Result<void> rebind(Connection& conn, std::string_view account, std::string_view old_id,
                    std::string_view new_id) {
  using namespace rebind_detail;
  // Between the steps below references name an id that no longer exists.
  ORVEL_TRY(conn.execute("PRAGMA defer_foreign_keys=ON"));
  ORVEL_TRY(conn.execute("UPDATE entries SET id=?3 WHERE a=?1 AND id=?2", account, old_id, new_id));

  std::vector<std::string> tables(std::begin(kFirst), std::end(kFirst));
  // Tables whose key cascades on update follow the new id by themselves.
  ORVEL_TRY_ASSIGN(
      auto referring,
      conn.query_rows<std::string>(
          "SELECT DISTINCT m.name FROM sqlite_master m, pragma_foreign_key_list(m.name) f "
          "WHERE m.type='table' AND f.\"table\"='entries' AND f.\"from\"='entry' AND "
          "upper(f.on_update)!='CASCADE'"));
  for (auto& [name] : referring)
    if (std::ranges::find(tables, name) == tables.end()) tables.push_back(std::move(name));

  for (const auto& table : tables) ORVEL_TRY(rewrite(conn, table, account, old_id, new_id));
  for (std::string_view table : kAfter) ORVEL_TRY(rewrite(conn, table, account, old_id, new_id));
  ORVEL_TRY(move_draft_links(conn, account, old_id, new_id));
  return done(
      conn.execute("UPDATE write_job SET entry=?3 WHERE op IN (SELECT id FROM write_group WHERE "
                   "a=?1) AND entry=?2",
                   account, old_id, new_id));
}

}  // namespace orvel_store::outbox
