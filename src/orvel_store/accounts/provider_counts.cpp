// The provider's mailbox counts kept until a pass settles them. The table is
// made with the identity facts (schema/identity_schema.cpp).

#include "orvel_store/accounts/provider_counts.hpp"

#include "orvel_core/json/json.hpp"
#include "orvel_store/accounts/account_book.hpp"
#include "orvel_store/accounts/account_reads.hpp"

namespace orvel_store {

Result<std::vector<ProviderCount>> accounts::AccountBook::provider_counts(std::string_view account) {
  ORVEL_TRY_ASSIGN(auto rows, (conn_.query_rows<std::string, std::uint64_t, std::uint64_t, bool>(
                                  "SELECT box,total,unread,conversations FROM provider_count WHERE a=?1", account)));
  std::vector<ProviderCount> out;
  out.reserve(rows.size());
  for (auto& [box, total, unread, conversations] : rows)
    out.push_back(ProviderCount{std::move(box), total, unread, conversations});
  return out;
}

Result<void> accounts::AccountBook::forget_provider_count(std::string_view account, std::string_view place) {
  ORVEL_TRY(conn_.execute("DELETE FROM provider_count WHERE a=?1 AND box=?2", account, place));
  return {};
}

}  // namespace orvel_store
