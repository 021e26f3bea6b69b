// Edits of mail that has no provider to write to (the demonstration
// mailbox): applied to the message rows at once and journaled, each edit one
// action that can be undone as a whole.

#include <algorithm>
#include <set>

#include "orvel_api/mail_action.hpp"
#include "orvel_store/projection/read_model.hpp"
#include "orvel_store/writeback/write_back.hpp"

namespace orvel_store {

namespace {

using orvel_api::mail::Edit;

namespace journal {

Error unknown_field() {
  return Error(Error::Invalid{"unknown field"});
}

Result<bool> value(Connection& conn, std::string_view a, std::string_view entry,
                   std::string_view field) {
  if (field.starts_with("box:"))
    return conn.query_one<bool>(
        "SELECT EXISTS(SELECT 1 FROM memberships WHERE a=?1 AND entry=?2 AND box=?3)", a, entry,
        field.substr(4));
  if (field == "unread")
    return conn.query_one<bool>("SELECT unread FROM entries WHERE a=?1 AND id=?2", a, entry);
  if (field == "starred")
    return conn.query_one<bool>("SELECT starred FROM entries WHERE a=?1 AND id=?2", a, entry);
  return Err(unknown_field());
}

Result<void> assign(Connection& conn, std::string_view a, std::string_view entry,
                    std::string_view field, bool v) {
  if (field.starts_with("box:")) {
    if (v)
      return done(conn.execute("INSERT OR IGNORE INTO memberships VALUES(?1,?2,?3)", a, entry,
                               field.substr(4)));
    return done(conn.execute("DELETE FROM memberships WHERE a=?1 AND entry=?2 AND box=?3", a, entry,
                             field.substr(4)));
  }
  if (field == "unread")
    return done(conn.execute("UPDATE entries SET unread=?3 WHERE a=?1 AND id=?2", a, entry, v));
  if (field == "starred")
    return done(conn.execute("UPDATE entries SET starred=?3 WHERE a=?1 AND id=?2", a, entry, v));
  return Err(unknown_field());
}

// Sets the field and journals it, only when its value really changes.
Result<void> patch(Connection& conn, std::int64_t op, std::string_view a, std::string_view entry,
                   std::string_view field, bool v) {
  ORVEL_TRY_ASSIGN(auto before, value(conn, a, entry, field));
  if (before == v) return {};
  ORVEL_TRY(conn.execute("INSERT INTO local_fields VALUES(?1,?2,?3,?4,?5,?6)", op, a, entry, field,
                         before, v));
  return assign(conn, a, entry, field, v);
}

// Archive and trash: the memberships to leave and the one to join.
Result<void> file(Connection& conn, std::int64_t op, std::string_view a, std::string_view entry,
                  std::string_view filing, std::string_view scope, bool trash) {
  const bool folders = filing == "folders";
  std::optional<std::string> dest;
  if (trash || folders) {
    ORVEL_TRY_ASSIGN(
        dest, conn.query_optional<std::string>(
                  "SELECT min(id) FROM collections WHERE a=?1 AND role=?2 HAVING count(*)=1", a,
                  trash ? "trash" : "archive"));
    if (!dest) return Err(Error(Error::Invalid{"no filing destination"}));
  }
  ORVEL_TRY_ASSIGN(
      auto boxes,
      (conn.query_rows<std::string, std::string>(
          "SELECT b.id,b.role FROM effective m JOIN collections b ON (b.a,b.id)=(m.a,m.box) "
          "WHERE m.a=?1 AND m.entry=?2",
          a, entry)));
  for (const auto& [box, role] : boxes) {
    if (dest && box == *dest) continue;
    bool leave = false;
    if (trash)
      leave = true;
    else if (folders)
      leave = box == scope || scope.starts_with('@') || role == "inbox";
    else
      leave = role == "inbox";
    if (leave) ORVEL_TRY(patch(conn, op, a, entry, "box:" + box, false));
  }
  if (dest) ORVEL_TRY(patch(conn, op, a, entry, "box:" + *dest, true));
  return {};
}

}  // namespace journal

}  // namespace

Result<std::optional<std::int64_t>> writeback::WriteBack::local_edit(
    const std::vector<std::pair<std::string, std::string>>& targets, std::string_view scope,
    const Edit& edit) {
  ORVEL_TRY_ASSIGN(auto tx, Transaction::begin(conn_));
  ORVEL_TRY_ASSIGN(auto op, conn_.query_one<std::int64_t>(
                                "INSERT INTO local_actions DEFAULT VALUES RETURNING id"));
  for (const auto& [a, entry] : targets) {
    ORVEL_TRY_ASSIGN(auto account,
                     (conn_.query_one<std::string>("SELECT kind FROM accounts WHERE id=?1", a)));
    if (account != "synthetic") return Err(Error(Error::Invalid{"read-only account"}));
    ORVEL_TRY_ASSIGN(auto filing,
                     conn_.query_one<std::string>("SELECT filing FROM accounts WHERE id=?1", a));
    if (auto* r = std::get_if<Edit::Read>(&edit.v)) {
      ORVEL_TRY(journal::patch(conn_, op, a, entry, "unread", !r->value));
    } else if (auto* s = std::get_if<Edit::Star>(&edit.v)) {
      ORVEL_TRY(journal::patch(conn_, op, a, entry, "starred", s->value));
    } else {
      ORVEL_TRY(journal::file(conn_, op, a, entry, filing, scope,
                              std::holds_alternative<Edit::Trash>(edit.v)));
    }
  }
  ORVEL_TRY_ASSIGN(auto changed, conn_.query_one<bool>(
                                     "SELECT EXISTS(SELECT 1 FROM local_fields WHERE op=?1)", op));
  // Dropping the transaction takes the empty action back.
  if (!changed) return std::optional<std::int64_t>{};
  // The search index follows the local read, star and filing changes.
  if (store_.projection()) ORVEL_TRY(store_.read_model().publish_inner({.index = true}));
  ORVEL_TRY(tx.commit());
  return std::optional<std::int64_t>{op};
}

Result<std::vector<std::pair<std::string, std::string>>> writeback::WriteBack::local_undo(std::int64_t action) {
  ORVEL_TRY_ASSIGN(auto tx, Transaction::begin(conn_));
  ORVEL_TRY_ASSIGN(
      auto marked,
      conn_.execute("UPDATE local_actions SET undone=1 WHERE id=?1 AND NOT undone", action));
  if (marked != 1) return Err(Error(Error::Invalid{"unknown or already undone action"}));
  ORVEL_TRY_ASSIGN(
      auto fields,
      (conn_.query_rows<std::string, std::string, std::string, bool, bool>(
          "SELECT a,entry,field,before_value,after_value FROM local_fields WHERE op=?1", action)));
  std::set<std::pair<std::string, std::string>> touched;
  for (const auto& [a, entry, field, before, after] : fields) {
    ORVEL_TRY_ASSIGN(
        auto newer,
        conn_.query_one<bool>(
            "SELECT EXISTS(SELECT 1 FROM local_fields f JOIN local_actions l ON l.id=f.op "
            "WHERE f.a=?1 AND f.entry=?2 AND f.field=?3 AND f.op>?4 AND NOT l.undone)",
            a, entry, field, action));
    ORVEL_TRY_ASSIGN(auto now, journal::value(conn_, a, entry, field));
    if (newer || now != after) return Err(Error(Error::Invalid{"newer change prevents undo"}));
    ORVEL_TRY_ASSIGN(auto conversation,
                     conn_.query_one<std::string>(
                         "SELECT conversation FROM entries WHERE a=?1 AND id=?2", a, entry));
    ORVEL_TRY(journal::assign(conn_, a, entry, field, before));
    touched.emplace(a, std::move(conversation));
  }
  // The search index follows the local read, star and filing changes.
  if (store_.projection()) ORVEL_TRY(store_.read_model().publish_inner({.index = true}));
  ORVEL_TRY(tx.commit());
  return std::vector<std::pair<std::string, std::string>>(touched.begin(), touched.end());
}

}  // namespace orvel_store
