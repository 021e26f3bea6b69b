// What the profile already holds of an IMAP account, read when its session
// opens so that the source need not fetch the flags of messages it has.

#include <string>

#include "orvel_store/store.hpp"

namespace orvel_store {

namespace {

// The account's message memberships; sent copies kept apart (":out:") are
// not the server's. The entries are walked first (CROSS JOIN keeps that
// order) through the index that holds their flags, so the wide entry rows
// are never read: every sync of the account starts with this read.
constexpr std::string_view kKnownMemberships =
    "SELECT m.box,e.id,e.unread,e.starred FROM entries e CROSS JOIN memberships m ON(m.a,m.entry)=(e.a,e.id) "
    "WHERE e.a=?1 AND e.id NOT LIKE '%:out:%'";

// Entries copied from another computer come in that computer's order.
constexpr std::string_view kKnownCopyOrder =
    " ORDER BY coalesce((SELECT ordinal FROM peer_entry_order WHERE (a,entry)=(e.a,e.id)),e.row_id),m.box";

}  // namespace

Result<std::vector<Store::KnownRow>> Store::known(std::string_view account) {
  Connection& conn = conn_;
  std::string sql(kKnownMemberships);
  ORVEL_TRY_ASSIGN(auto copies, conn.has_object("repl_import"));
  if (copies) sql += kKnownCopyOrder;
  ORVEL_TRY_ASSIGN(auto gmail_row, conn.query_optional<bool>(
                                       "SELECT instr(' '||upper(server_caps)||' ', ' X-GM-EXT-1 ')>0 "
                                       "FROM imap_accounts WHERE a=?1",
                                       account));
  const bool gmail = gmail_row.value_or(false);
  // Gmail's messages are known by their locations instead.
  if (gmail) sql = "SELECT * FROM (" + sql + ") WHERE id NOT LIKE '%:gm:%'";
  ORVEL_TRY_ASSIGN(auto members, (conn.query_rows<std::string, std::string, bool, bool>(sql, account)));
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
