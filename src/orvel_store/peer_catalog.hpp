#pragma once

// The catalog a peer sent for an account that is known here but signed in
// only elsewhere. Its readers take from it what they need.

#include <optional>
#include <string>
#include <string_view>

#include "orvel_store/store.hpp"

namespace orvel_store::repl {

// The catalog's JSON text, only when the local account has the catalog's
// kind and no Google or IMAP sign-in here; none on a profile that never held
// a copy.
Result<std::optional<std::string>> unsigned_catalog_text(Connection& conn, std::string_view account);

}  // namespace orvel_store::repl
