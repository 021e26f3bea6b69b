#pragma once

// What an account allows to be changed on its provider: the read and starred
// flags, the archive and trash destinations, the folders and labels mail may
// go to, and whether a Google account still needs a wider grant. Reads only,
// no transaction; any store.

#include <string_view>

#include "orvel_api/mail_box.hpp"
#include "orvel_store/store.hpp"

namespace orvel_store::owner_services {

// The account's write rights. A right that is not granted is left empty or
// false; only an unknown account, SQL errors and an unreadable peer catalog
// ("page data") fail.
Result<orvel_api::mail::WriteRights> write_rights(Store& store, std::string_view account);

// Whether the account's IMAP write-back is configured (it has a write_policy row).
Result<bool> policy_enabled(Store& store, std::string_view account);

}  // namespace orvel_store::owner_services
