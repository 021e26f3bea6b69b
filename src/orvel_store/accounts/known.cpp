// What the profile already holds of an IMAP account, read when its session
// opens so that the source need not fetch the flags of messages it has.

#include <sqlite3.h>

#include <string>
#include <string_view>

#include "orvel_store/accounts/account_book.hpp"
#include "orvel_store/column_view.hpp"
#include "orvel_text/ascii.hpp"

namespace orvel_store {

namespace {

// The account's message memberships; sent copies kept apart (":out:") are
// not the server's. The entries are walked first (CROSS JOIN keeps that
// order) through the index that holds their flags, so the wide entry rows
// are never read. Read as one query only where copies from another
// computer ask for their own order; every sync of the account starts with
// this read.
constexpr std::string_view kKnownMemberships =
    "SELECT m.box,e.id,e.unread,e.starred FROM entries e CROSS JOIN memberships m ON(m.a,m.entry)=(e.a,e.id) "
    "WHERE e.a=?1 AND e.id NOT LIKE '%:out:%'";

// The same rows read as two walks in entry order, each down one covering
// index and joined here: the flags of the entries, and their memberships.
// A join in SQL looks up every membership on its own. The entries left out
// are passed over here as the NOT LIKE of the one query would (any ASCII
// letter case): a LIKE on every row costs most of the walks' time. A
// membership of an entry left out finds no entry to join.
constexpr std::string_view kKnownFlags = "SELECT id,unread,starred FROM entries WHERE a=?1 ORDER BY id";
constexpr std::string_view kKnownBoxes = "SELECT entry,box FROM memberships WHERE a=?1 ORDER BY entry,box";

// Whether `id` holds `part` (which begins with ':') in any ASCII letter
// case, as LIKE '%part%' matches it.
bool holds(std::string_view id, std::string_view part) noexcept {
  for (std::size_t at = id.find(':'); at != std::string_view::npos && at + part.size() <= id.size();
       at = id.find(':', at + 1)) {
    if (orvel_text::ascii_iequals(id.substr(at, part.size()), part)) return true;
  }
  return false;
}

// An entry the account's memberships leave out: a sent copy kept apart, and
// with `gmail` one of Gmail's own entries.
bool left_out(std::string_view id, bool gmail) noexcept {
  return holds(id, ":out:") || (gmail && holds(id, ":gm:"));
}

using Member = std::tuple<std::string, std::string, bool, bool>;

// Column `i` of the current row as a view of SQLite's own text, valid until
// the statement moves on; a value of another kind fails as Statement::column
// would.
Result<std::string_view> text_at(const Statement& st, int i) {
  if (sqlite3_column_type(st.get(), i) != SQLITE_TEXT) {
    ORVEL_TRY(st.column<std::string>(i));
  }
  return column_view(st.get(), i);
}

// kKnownMemberships in its own order; with `gmail`, without Gmail's own
// entries. The two walks are stepped side by side, so only the rows kept
// are copied out.
Result<std::vector<Member>> walk_memberships(Connection& conn, std::string_view account, bool gmail) {
  ORVEL_TRY_ASSIGN(auto flags, conn.prepare(kKnownFlags));
  ORVEL_TRY(flags.bind_all(account));
  ORVEL_TRY_ASSIGN(auto boxes, conn.prepare(kKnownBoxes));
  ORVEL_TRY(boxes.bind_all(account));
  std::vector<Member> out;
  // The next entry kept, in entry order; false past the last.
  std::string_view id;
  const auto next_entry = [&]() -> Result<bool> {
    for (;;) {
      ORVEL_TRY_ASSIGN(bool row, flags.step());
      if (!row) return false;
      // A NULL id matches no LIKE, so the query would leave it out too.
      if (sqlite3_column_type(flags.get(), 0) == SQLITE_NULL) continue;
      ORVEL_TRY_ASSIGN(id, text_at(flags, 0));
      if (!left_out(id, gmail)) return true;
    }
  };
  ORVEL_TRY_ASSIGN(bool flag_row, next_entry());
  for (;;) {
    ORVEL_TRY_ASSIGN(bool box_row, boxes.step());
    if (!box_row || !flag_row) break;
    if (sqlite3_column_type(boxes.get(), 0) == SQLITE_NULL) continue;
    ORVEL_TRY_ASSIGN(auto entry, text_at(boxes, 0));
    while (flag_row && id < entry) {
      ORVEL_TRY_ASSIGN(flag_row, next_entry());
    }
    if (!flag_row) break;
    if (id != entry) continue;
    ORVEL_TRY_ASSIGN(auto box, text_at(boxes, 1));
    ORVEL_TRY_ASSIGN(bool unread, flags.column<bool>(1));
    ORVEL_TRY_ASSIGN(bool starred, flags.column<bool>(2));
    out.emplace_back(std::string(box), std::string(entry), unread, starred);
  }
  return out;
}

// Entries copied from another computer come in that computer's order.
constexpr std::string_view kKnownCopyOrder =
    " ORDER BY coalesce((SELECT ordinal FROM peer_entry_order WHERE (a,entry)=(e.a,e.id)),e.row_id),m.box";

}  // namespace

Result<std::vector<accounts::AccountBook::KnownRow>> accounts::AccountBook::known(std::string_view account) {
  Connection& conn = conn_;
  ORVEL_TRY_ASSIGN(auto copies, conn.has_object("repl_import"));
  ORVEL_TRY_ASSIGN(auto gmail_row, conn.query_optional<bool>(
                                       "SELECT instr(' '||upper(server_caps)||' ', ' X-GM-EXT-1 ')>0 "
                                       "FROM imap_accounts WHERE a=?1",
                                       account));
  const bool gmail = gmail_row.value_or(false);
  std::vector<Member> members;
  if (copies) {
    std::string sql(kKnownMemberships);
    sql += kKnownCopyOrder;
    // Gmail's messages are known by their locations instead.
    if (gmail) sql = "SELECT * FROM (" + sql + ") WHERE id NOT LIKE '%:gm:%'";
    ORVEL_TRY_ASSIGN(members, (conn.query_rows<std::string, std::string, bool, bool>(sql, account)));
  } else {
    ORVEL_TRY_ASSIGN(members, walk_memberships(conn, account, gmail));
  }
  std::vector<KnownRow> out;
  out.reserve(members.size());
  for (auto& [box, id, unread, starred] : members)
    out.emplace_back(std::move(box), std::move(id), unread, starred, std::nullopt);
  if (!gmail) return out;
  ORVEL_TRY_ASSIGN(auto located,
                   (conn.query_rows<std::string, std::string, bool, bool, std::string>(
                       "SELECT l.folder,l.location,e.unread,e.starred,l.entry FROM imap_location l "
                       "JOIN entries e ON (e.a,e.id)=(l.a,l.entry) WHERE l.a=?1",
                       account)));
  for (auto& [folder, location, unread, starred, entry] : located)
    out.emplace_back(std::move(folder), std::move(location), unread, starred, std::move(entry));
  return out;
}

}  // namespace orvel_store
