// The reader's reads of the accounts: the ones lists show, their local
// drafts, the person's own addresses and name on each, and the own address
// a message arrived at.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "orvel_api/mail_box.hpp"
#include "orvel_store/projection/cards.hpp"
#include "orvel_store/reading/reader_reads.hpp"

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
  ORVEL_TRY_ASSIGN(auto one, projection::arrivals(store_, account, {std::string(entry)}));
  return std::move(one.front());
}

}  // namespace orvel_store
