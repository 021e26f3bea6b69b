// The stored messages a delivery check looks for, by Message-ID, entry id or
// subject; the mailbox roles and flags of one message; the conversation of
// an entry.

#include "orvel_store/reading/stored_messages.hpp"

#include "orvel_store/reading/reader_reads.hpp"
#include "orvel_text/ascii.hpp"
#include "orvel_text/space.hpp"

namespace orvel_store {

std::string identity::mid_key(std::string_view mid) {
  mid = orvel_text::trim_white_space(mid);
  while (!mid.empty() && mid.front() == '<') mid.remove_prefix(1);
  while (!mid.empty() && mid.back() == '>') mid.remove_suffix(1);
  return orvel_text::ascii_lower(mid);
}

Result<std::vector<identity::StoredByMid>> reading::ReaderReads::by_mid(std::string_view account,
                                                                       std::string_view mid) {
  const std::string key = identity::mid_key(mid);
  ORVEL_TRY_ASSIGN(auto rows,
                   (conn_.query_rows<std::string, std::string, std::string, std::optional<std::string>,
                                     std::string, std::string>(
                       "SELECT e.id,e.conversation,e.author,e.endpoint,h.refs,coalesce(h.subject,'') FROM "
                       "entries e JOIN compose_headers h ON (h.a,h.entry)=(e.a,e.id) WHERE e.a=?1 AND "
                       "lower(trim(h.mid,'<>'))=?2 ORDER BY e.date_ms",
                       account, key)));
  return stored_rows(account, rows);
}

Result<std::optional<std::pair<identity::StoredByMid, std::string>>> reading::ReaderReads::by_entry(
    std::string_view account, std::string_view entry) {
  using Found = std::optional<std::pair<identity::StoredByMid, std::string>>;
  ORVEL_TRY_ASSIGN(auto rows,
                   (conn_.query_rows<std::string, std::string, std::string, std::optional<std::string>,
                                     std::string, std::string, std::string>(
                       "SELECT e.id,e.conversation,e.author,e.endpoint,coalesce(h.refs,''),"
                       "coalesce(h.subject,''),coalesce(h.mid,'') FROM entries e LEFT JOIN compose_headers h "
                       "ON (h.a,h.entry)=(e.a,e.id) WHERE e.a=?1 AND e.id=?2",
                       account, entry)));
  if (rows.empty()) return Found{};
  auto& [id, conversation, author, endpoint, refs, subject, stored_mid] = rows.front();
  std::vector<identity::StoredRow> one;
  one.emplace_back(std::move(id), std::move(conversation), std::move(author), std::move(endpoint),
                   std::move(refs), std::move(subject));
  ORVEL_TRY_ASSIGN(auto built, stored_rows(account, one));
  return Found{std::pair{std::move(built.front()), std::move(stored_mid)}};
}

Result<std::vector<identity::StoredByMid>> reading::ReaderReads::stored_rows(
    std::string_view account, const std::vector<identity::StoredRow>& rows) {
  std::vector<identity::StoredByMid> out;
  out.reserve(rows.size());
  for (const auto& [id, conversation, author, endpoint, refs, subject] : rows) {
    identity::StoredByMid m{.id = id,
                            .conversation = conversation,
                            .author = author,
                            .endpoint = endpoint,
                            .refs = refs,
                            .subject = subject};
    ORVEL_TRY_ASSIGN(auto to, (conn_.query_rows<std::string, std::optional<std::string>>(
                                  "SELECT name,endpoint FROM recipients WHERE a=?1 AND entry=?2 AND "
                                  "role='to' ORDER BY ordinal",
                                  account, id)));
    for (auto& [name, address] : to) m.to.emplace_back(std::move(name), std::move(address));
    ORVEL_TRY_ASSIGN(m.roles, entry_roles(account, id));
    out.push_back(std::move(m));
  }
  return out;
}

Result<std::vector<identity::SubjectRow>> reading::ReaderReads::find_by_subject(std::string_view account,
                                                                                 std::string_view text) {
  ORVEL_TRY_ASSIGN(auto rows,
                   (conn_.query_rows<std::string, std::string, std::optional<std::string>,
                                     std::optional<std::string>, std::optional<std::string>, std::string>(
                       "SELECT e.id,e.conversation,e.endpoint,h.mid,h.refs,coalesce(h.subject,'') FROM "
                       "entries e JOIN compose_headers h ON (h.a,h.entry)=(e.a,e.id) WHERE e.a=?1 AND "
                       "instr(h.subject,?2)>0 ORDER BY e.date_ms",
                       account, text)));
  return rows;
}

Result<std::vector<std::string>> reading::ReaderReads::entry_roles(std::string_view account,
                                                                  std::string_view entry) {
  ORVEL_TRY_ASSIGN(auto rows, (conn_.query_rows<std::string>(
                                  "SELECT b.role FROM memberships m JOIN collections b ON "
                                  "(b.a,b.id)=(m.a,m.box) WHERE m.a=?1 AND m.entry=?2",
                                  account, entry)));
  std::vector<std::string> out;
  out.reserve(rows.size());
  for (auto& [role] : rows) out.push_back(std::move(role));
  return out;
}

Result<std::pair<bool, bool>> reading::ReaderReads::entry_flags(std::string_view account,
                                                               std::string_view entry) {
  ORVEL_TRY_ASSIGN(auto st, conn_.prepare("SELECT unread,starred FROM entries WHERE a=?1 AND id=?2"));
  ORVEL_TRY(st.bind_all(account, entry));
  ORVEL_TRY_ASSIGN(auto has, st.step());
  if (!has) return Err(no_row_error());
  ORVEL_TRY_ASSIGN(auto unread, st.column<bool>(0));
  ORVEL_TRY_ASSIGN(auto starred, st.column<bool>(1));
  return std::pair{unread, starred};
}

Result<std::optional<std::string>> reading::ReaderReads::entry_conversation(std::string_view account,
                                                                            std::string_view entry) {
  return conn_.query_optional<std::string>("SELECT conversation FROM entries WHERE a=?1 AND id=?2",
                                           account, entry);
}

}  // namespace orvel_store
