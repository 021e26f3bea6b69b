// What a sync run asks of the profile to choose how fast it pulls.

#include <cstdint>
#include <string_view>

#include "orvel_store/accounts/account_book.hpp"

namespace orvel_store {

Result<std::int64_t> accounts::AccountBook::visible_inbox_count(std::string_view account) {
  return conn_.query_one<std::int64_t>(
      "SELECT count(*) FROM (SELECT 1 FROM scope_slot WHERE a=?1 AND scope='@inboxes' LIMIT 20)", account);
}

Result<bool> accounts::AccountBook::any_label_due(std::string_view account) {
  ORVEL_TRY_ASSIGN(auto table, conn_.query_one<bool>("SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE name='label_due')"));
  if (!table) return false;
  return conn_.query_one<bool>("SELECT EXISTS(SELECT 1 FROM label_due WHERE a=?1)", account);
}

}  // namespace orvel_store
