#pragma once

// Moving a Google account that is still configured by a client file onto a
// stored client without a new sign-in: the proof that the account's grant
// works through the stored client, and the owner's waiting AdoptClientNow
// requests. The proof's token request goes through a GrantProver, which
// connect_google_requests supplies (tests give their own). Secrets travel
// only in SecretText and vaults.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "orvel_api/fault.hpp"
#include "orvel_core/result.hpp"
#include "orvel_core/secret.hpp"

namespace source_gmail::http {
class Vault;  // http/api.hpp
}

namespace orvel_engine::worker::google {

// Obtains one access token for the grant that `grant` holds (a grant the
// endpoint rotates goes back into it) through the client whose configuration
// text is given; the token itself is dropped. The fault when the token
// endpoint refused or could not be reached.
using GrantProver = std::function<boost::asio::awaitable<orvel_core::Result<void, orvel_api::fault::Fault>>(
    orvel_core::SecretText client_text, std::shared_ptr<source_gmail::http::Vault> grant,
    std::optional<std::string> api_base)>;

// The word an answer carries for a held adoption's reason: one of the known
// reasons, else "adoptionHeld".
std::string_view held_reason(const std::optional<std::string>& reason);

// The owner's adoptions. Owner thread only.
struct Adoptions {
  GrantProver prover;  // none until connect_google_requests gives one
  std::map<std::string, std::uint64_t, std::less<>> requests;  // waiting AdoptClientNow, by account
};

}  // namespace orvel_engine::worker::google
