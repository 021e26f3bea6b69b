#include "orvel_store/imap_policy.hpp"

namespace orvel_store {

Result<bool> receive_only(Store& store, std::string_view account) {
  ORVEL_TRY_ASSIGN(auto bits, store.connection().query_optional<std::int64_t>(
                                  "SELECT coalesce(public_only,0)&?2 FROM imap_accounts WHERE a=?1", account,
                                  kReceiveOnlyBit));
  return bits.value_or(0) != 0;
}

}  // namespace orvel_store
