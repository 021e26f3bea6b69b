// What the profile already holds of an IMAP account, read when its session
// opens so that the source need not fetch the flags of messages it has.

#include <string>

#include "orvel_store/accounts/account_book.hpp"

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
// A join in SQL looks up every membership on its own.
constexpr std::string_view kKnownFlags =
    "SELECT id,unread,starred FROM entries WHERE a=?1 AND id NOT LIKE '%:out:%' AND (?2 OR id NOT LIKE '%:gm:%') "
    "ORDER BY id";
constexpr std::string_view kKnownBoxes =
    "SELECT entry,box FROM memberships WHERE a=?1 AND entry NOT LIKE '%:out:%' ORDER BY entry,box";

using Member = std::tuple<std::string, std::string, bool, bool>;

// kKnownMemberships in its own order; with `gmail`, without Gmail's own
// entries.
Result<std::vector<Member>> walk_memberships(Connection& conn, std::string_view account, bool gmail) {
  ORVEL_TRY_ASSIGN(auto flags, (conn.query_rows<std::string, bool, bool>(kKnownFlags, account, !gmail)));
  ORVEL_TRY_ASSIGN(auto boxes, (conn.query_rows<std::string, std::string>(kKnownBoxes, account)));
  std::vector<Member> out;
  out.reserve(boxes.size());
  std::size_t e = 0;
  for (auto& [entry, box] : boxes) {
    while (e < flags.size() && std::get<0>(flags[e]) < entry) ++e;
    if (e == flags.size()) break;
    auto& [id, unread, starred] = flags[e];
    if (id != entry) continue;
    out.emplace_back(std::move(box), std::move(entry), unread, starred);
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
