#pragma once

// What the owner writes when a sync task reports a fresh discovery of an
// account (AccountBook::forget_folders, update_caps, save_aliases,
// account_mailboxes), and the alias writer they share with the Google store.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "orvel_source/account_records.hpp"
#include "orvel_store/store.hpp"

namespace orvel_store {

namespace google {
// Replaces the account's send-as aliases (and their signatures) with
// `aliases`, stamps the refresh with `now_ms` and notes the addresses as
// seen. Runs inside the caller's open transaction on `conn`; two aliases
// whose addresses differ only in ASCII case fail it.
Result<void> replace_aliases(Connection& conn, std::string_view account,
                             const std::vector<orvel_source::SendAs>& aliases, std::int64_t now_ms);
}  // namespace google

}  // namespace orvel_store
