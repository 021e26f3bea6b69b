#pragma once

// The policy bits an IMAP account keeps in `imap_accounts.public_only`, read
// one at a time by the engine's sending side.

#include <cstdint>
#include <string_view>

#include "orvel_store/store.hpp"

namespace orvel_store {

// The bit of `public_only` that `set_receive_only` sets.
inline constexpr std::int64_t kReceiveOnlyBit = 4;

// Whether the account was set up to receive mail only; false when there is
// no such IMAP account.
Result<bool> receive_only(Store& store, std::string_view account);

}  // namespace orvel_store
