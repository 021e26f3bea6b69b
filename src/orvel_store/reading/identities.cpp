// The reader's reads of the accounts: the ones lists show, their local
// drafts, the person's own addresses and name on each, and the own address
// a message arrived at.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "orvel_api/mail_box.hpp"
#include "orvel_core/json/json.hpp"
#include "orvel_store/projection/cards.hpp"
#include "orvel_store/reading/reader_reads.hpp"
#include "orvel_text/ascii.hpp"

namespace orvel_store {

Result<std::vector<orvel_api::mail::AccountInfo>> reading::ReaderReads::shown_accounts() {
  ORVEL_TRY_ASSIGN(auto rows,
                   (conn_.query_rows<std::string, std::string, std::string, std::string,
                                     std::optional<std::string>, double, std::string>(
                       "SELECT id,name,kind,identity_name,endpoint,hue,filing FROM accounts WHERE "
                       "kind!='synthetic' OR NOT EXISTS(SELECT 1 FROM accounts WHERE "
                       "kind!='synthetic') ORDER BY rowid")));
  std::vector<orvel_api::mail::AccountInfo> out;
  for (auto& [id, name, kind, owner, address, hue, filing] : rows)
    out.push_back({std::move(id), std::move(name), std::move(kind), std::move(owner),
                   std::move(address), static_cast<float>(hue), std::move(filing)});
  return out;
}

Result<std::vector<std::pair<std::string, std::uint64_t>>>
reading::ReaderReads::local_draft_counts() {
  std::vector<std::pair<std::string, std::uint64_t>> out;
  ORVEL_TRY_ASSIGN(const SchemaFacts* schema, store_.schema_facts());
  if (!schema->compose_draft) return out;
  const bool continues = schema->draft_continues;
  // A draft that continues a message in a drafts mailbox is that message,
  // which the mailbox already counts.
  const std::string sql =
      continues
          ? "SELECT d.a,count(*) FROM compose_draft d WHERE NOT EXISTS(SELECT 1 FROM "
            "draft_continues k CROSS JOIN memberships m ON (m.a,m.entry)=(k.a,k.entry) CROSS JOIN "
            "collections b ON (b.a,b.id)=(m.a,m.box) WHERE k.id=d.id AND b.role='drafts') GROUP "
            "BY d.a"
          : "SELECT a,count(*) FROM compose_draft GROUP BY a";
  ORVEL_TRY_ASSIGN(auto rows, (conn_.query_rows<std::optional<std::string>, std::uint64_t>(sql)));
  for (auto& [a, n] : rows)
    if (a) out.emplace_back(std::move(*a), n);
  return out;
}

Result<std::vector<std::string>> reading::ReaderReads::own_addresses(std::string_view account) {
  std::vector<std::string> out;
  ORVEL_TRY_ASSIGN(const SchemaFacts* schema, store_.schema_facts());
  if (schema->send_as) {
    ORVEL_TRY_ASSIGN(auto rows, (conn_.query_rows<std::string>(
                                    "SELECT address FROM send_as WHERE a=?1 ORDER BY rowid", account)));
    for (auto& [a] : rows) out.push_back(std::move(a));
  }
  ORVEL_TRY_ASSIGN(auto endpoint,
                   conn_.query_optional<std::optional<std::string>>(
                       "SELECT endpoint FROM accounts WHERE id=?1", account));
  if (endpoint && *endpoint) out.push_back(std::move(**endpoint));
  ORVEL_TRY_ASSIGN(auto user, conn_.query_optional<std::string>(
                                  "SELECT username FROM imap_accounts WHERE a=?1", account));
  if (user && user->find('@') != std::string::npos) out.push_back(std::move(*user));
  return out;
}

Result<std::pair<std::string, std::string>> reading::ReaderReads::identity(
    std::string_view account) {
  ORVEL_TRY_ASSIGN(auto rows,
                   (conn_.query_rows<std::string, std::string>(
                       "SELECT identity_name,endpoint FROM accounts WHERE id=?1 AND endpoint IS "
                       "NOT NULL",
                       account)));
  if (rows.empty()) return Err(Error::Invalid{"account address required"});
  auto& [name, endpoint] = rows.front();
  return std::pair{std::move(name), std::move(endpoint)};
}

Result<std::optional<std::string>> reading::ReaderReads::arrived_at(std::string_view account,
                                                                    std::string_view entry) {
  ORVEL_TRY_ASSIGN(auto own, own_addresses(account));
  // An account without an address still has its send-as addresses.
  std::optional<std::string> self;
  if (auto id = identity(account)) self = std::move(id->second);
  return arrived_at_with(account, entry, own, self);
}

Result<std::optional<std::string>> reading::ReaderReads::arrived_at_with(
    std::string_view account, std::string_view entry, const std::vector<std::string>& own,
    const std::optional<std::string>& self) {
  using Address = std::optional<std::string>;
  // Without own addresses a message arrived at none of them.
  if (own.empty()) return Address{};
  Address author;
  std::optional<std::string> delivery_text;
  {
    ORVEL_TRY_ASSIGN(auto st, conn_.prepare("SELECT e.endpoint,h.delivery_addresses FROM entries e LEFT JOIN "
                                            "compose_headers h ON (h.a,h.entry)=(e.a,e.id) WHERE e.a=?1 AND "
                                            "e.id=?2"));
    ORVEL_TRY(st.bind_all(account, entry));
    ORVEL_TRY_ASSIGN(auto has, st.step());
    if (!has) return Address{};
    ORVEL_TRY_ASSIGN(author, st.column<Address>(0));
    ORVEL_TRY_ASSIGN(delivery_text, st.column<std::optional<std::string>>(1));
  }
  // The person's own message arrived nowhere.
  if (author)
    for (const auto& a : own)
      if (orvel_text::ascii_iequals(a, *author)) return Address{};
  std::vector<std::string> delivery;
  if (delivery_text) {
    if (auto list = orvel_core::json::from_text<std::vector<std::string>>(*delivery_text))
      delivery = std::move(*list);
  }
  std::vector<std::string> lists[2];
  const char* roles[2] = {"to", "cc"};
  for (int i = 0; i < 2; ++i) {
    ORVEL_TRY_ASSIGN(auto rows, (conn_.query_rows<std::string>(
                                    "SELECT endpoint FROM recipients WHERE a=?1 AND entry=?2 AND role=?3 "
                                    "AND endpoint IS NOT NULL ORDER BY ordinal",
                                    account, entry, roles[i])));
    for (auto& [address] : rows) lists[i].push_back(std::move(address));
  }
  return projection::arrival(own, self, delivery, lists[0], lists[1]);
}

}  // namespace orvel_store
