#include "orvel_store/sending/stored_copies.hpp"

#include <tuple>

#include "orvel_core/json/json.hpp"
#include "orvel_store/store.hpp"

namespace orvel_store {

namespace {

bool blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

Result<std::vector<std::string>> entry_roles_in(Connection& conn, std::string_view account, std::string_view entry) {
  ORVEL_TRY_ASSIGN(auto rows, conn.query_rows<std::string>(
                                  "SELECT k.role FROM memberships m JOIN collections k ON (k.a,k.id)=(m.a,m.box) "
                                  "WHERE m.a=?1 AND m.entry=?2 ORDER BY k.id",
                                  account, entry));
  std::vector<std::string> out;
  for (auto& [role] : rows) out.push_back(std::move(role));
  return out;
}

// The columns every read below selects, in this order.
constexpr std::string_view kCopy =
    "SELECT e.id,e.conversation,e.author,e.endpoint,coalesce(h.refs,'[]'),coalesce(h.subject,''),"
    "coalesce(h.mid,'') FROM entries e LEFT JOIN compose_headers h ON (h.a,h.entry)=(e.a,e.id) ";

using CopyRow = std::tuple<std::string, std::string, std::string, std::optional<std::string>, std::string,
                           std::string, std::string>;

Result<std::vector<CopyRow>> copy_rows(Connection& conn, std::string_view where, std::string_view account,
                                       std::string_view value) {
  std::string sql(kCopy);
  sql += where;
  return conn.query_rows<std::string, std::string, std::string, std::optional<std::string>, std::string,
                         std::string, std::string>(sql, account, value);
}

// The copy of one row, with its recipients and roles; the row's stored
// Message-ID goes to `mid`.
Result<StoredByMid> copy_of(Connection& conn, std::string_view account, CopyRow row, std::string* mid) {
  auto& [entry, conversation, author, endpoint, refs, subject, stored_mid] = row;
  StoredByMid c;
  c.entry = std::move(entry);
  c.conversation = std::move(conversation);
  c.author = std::move(author);
  c.endpoint = std::move(endpoint);
  c.subject = std::move(subject);
  if (auto list = orvel_core::json::from_text<std::vector<std::string>>(refs)) {
    for (const auto& r : *list) {
      if (!c.refs.empty()) c.refs += ' ';
      c.refs += r;
    }
  }
  if (mid != nullptr) *mid = std::move(stored_mid);
  ORVEL_TRY_ASSIGN(auto to, (conn.query_rows<std::string, std::optional<std::string>>(
                                "SELECT name,endpoint FROM recipients WHERE a=?1 AND entry=?2 AND role='to' "
                                "ORDER BY ordinal",
                                account, c.entry)));
  for (auto& [name, address] : to) c.to.emplace_back(std::move(name), std::move(address));
  ORVEL_TRY_ASSIGN(c.roles, entry_roles_in(conn, account, c.entry));
  return c;
}

}  // namespace

std::string loose_mid(std::string_view mid) {
  while (!mid.empty() && blank(mid.front())) mid.remove_prefix(1);
  while (!mid.empty() && blank(mid.back())) mid.remove_suffix(1);
  while (!mid.empty() && (mid.front() == '<' || mid.front() == '>')) mid.remove_prefix(1);
  while (!mid.empty() && (mid.back() == '<' || mid.back() == '>')) mid.remove_suffix(1);
  std::string out(mid);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

Result<std::vector<StoredByMid>> by_mid(Store& store, std::string_view account, std::string_view mid) {
  auto& conn = store.connection();
  // SQLite's lower() folds ASCII letters only, as the match wants.
  ORVEL_TRY_ASSIGN(auto rows, copy_rows(conn,
                                        "WHERE e.a=?1 AND h.mid IS NOT NULL AND "
                                        "lower(trim(trim(h.mid,' '||char(9,10,13,12,11)),'<>'))=?2 "
                                        "ORDER BY e.date_ms,e.row_id",
                                        account, loose_mid(mid)));
  std::vector<StoredByMid> out;
  for (auto& row : rows) {
    ORVEL_TRY_ASSIGN(auto c, copy_of(conn, account, std::move(row), nullptr));
    out.push_back(std::move(c));
  }
  return out;
}

Result<std::optional<std::pair<StoredByMid, std::string>>> by_entry(Store& store, std::string_view account,
                                                                    std::string_view entry) {
  auto& conn = store.connection();
  ORVEL_TRY_ASSIGN(auto rows, copy_rows(conn, "WHERE e.a=?1 AND e.id=?2", account, entry));
  if (rows.empty()) return std::optional<std::pair<StoredByMid, std::string>>();
  std::string mid;
  ORVEL_TRY_ASSIGN(auto c, copy_of(conn, account, std::move(rows.front()), &mid));
  return std::optional<std::pair<StoredByMid, std::string>>(std::pair(std::move(c), std::move(mid)));
}

Result<std::vector<std::string>> entry_roles(Store& store, std::string_view account, std::string_view entry) {
  return entry_roles_in(store.connection(), account, entry);
}

Result<std::vector<StoredByMid>> find_by_subject(Store& store, std::string_view account, std::string_view text) {
  auto& conn = store.connection();
  ORVEL_TRY_ASSIGN(auto rows, copy_rows(conn, "WHERE e.a=?1 AND instr(coalesce(h.subject,''),?2)>0 "
                                              "ORDER BY e.date_ms,e.row_id",
                                        account, text));
  std::vector<StoredByMid> out;
  for (auto& row : rows) {
    ORVEL_TRY_ASSIGN(auto c, copy_of(conn, account, std::move(row), nullptr));
    out.push_back(std::move(c));
  }
  return out;
}

Result<std::optional<std::string>> entry_conversation(Store& store, std::string_view account,
                                                      std::string_view entry) {
  return store.connection().query_optional<std::string>("SELECT conversation FROM entries WHERE a=?1 AND id=?2",
                                                         account, entry);
}

}  // namespace orvel_store
