#pragma once

// Checking a Google OAuth client against Google's token endpoint before it is
// stored: the candidate made of what the person gave, the form the check
// posts, the reading of Google's refusal, and the owner's checks in flight.
// The request itself goes through a ClientChecker, which the OAuth client
// side supplies (tests give their own). Client secrets travel only in
// SecretText and are wiped wherever they are dropped; no error or log line
// carries one.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "orvel_api/accounts_input.hpp"
#include "orvel_api/fault.hpp"
#include "orvel_api/provider.hpp"
#include "orvel_core/result.hpp"
#include "orvel_core/secret.hpp"

namespace orvel_engine::worker::google {

// A client being checked or added.
struct Candidate {
  std::string client_id;
  orvel_core::SecretText text;  // its configuration text
  std::string project;          // empty when the identifier names none
  std::string hint;
};

// The short recognisable form of a client identifier:
// project "-" first four bytes "…" last four bytes of the rest.
std::string client_hint(std::string_view client_id);

// The candidate of a downloaded client file or of an identifier and secret,
// or what is wrong with them.
orvel_core::Result<Candidate, orvel_api::provider::ClientProblem> candidate(
    const orvel_api::accounts::GoogleClientSource& source);

// The host a Google credential is kept under: a test profile talks only to a
// test origin and a normal one only to Google; Invalid otherwise.
orvel_core::Result<std::string, orvel_api::fault::Fault> credential_host(std::optional<std::string_view> api_base,
                                                                          bool fixture);

// What Google's `error` and `error_description` say about the client; none
// for any other error (a fake code refused as such means the client is fine).
std::optional<orvel_api::provider::ClientProblem> client_error(std::string_view error, std::string_view description);

// The problem read from the token endpoint's answer body; a body that is not
// a JSON object with those texts counts as no problem.
std::optional<orvel_api::provider::ClientProblem> token_refusal(std::string_view body);

// The form body of the check: a made-up authorization code that Google
// refuses, with the client's identifier, secret and redirect.
orvel_core::SecretText check_form(std::string_view client_id, std::string_view secret, std::string_view redirect);

// Posts `form` to `token_url` (15 s timeout, no redirects) and gives at most
// 8192 bytes of the answer body whatever its status; a fault when no answer
// came.
using ClientChecker = std::function<boost::asio::awaitable<orvel_core::Result<std::string, orvel_api::fault::Fault>>(
    std::string token_url, orvel_core::SecretText form)>;

// The check job's work: the candidate's text parsed, the form posted, the
// answer read. A fault when the text or the API base is unusable or Google
// could not be asked.
boost::asio::awaitable<orvel_core::Result<std::optional<orvel_api::provider::ClientProblem>, orvel_api::fault::Fault>>
check_client(ClientChecker checker, orvel_core::SecretText text, std::optional<std::string> api_base);

// The client problem code a Provider fault carries ("clientInvalid",
// "clientDeleted", "clientRemoved", "clientDisabled", "clientNotFound");
// none for any other fault.
std::optional<std::string_view> client_trouble(const orvel_api::fault::Fault& fault);

// The name and domain a client is to be added with.
struct ClientAdd {
  std::string name;
  std::optional<std::string> domain;
};

// One check waiting for its job.
struct ClientCheckWait {
  std::optional<ClientAdd> add;  // none: only checked
  Candidate candidate;
  std::string host;
};

// The owner's client checks. Owner thread only.
struct ClientChecks {
  // The token request; none until connect_google_requests gives one.
  ClientChecker checker;
  std::map<std::uint64_t, ClientCheckWait> waits;  // by request id
};

}  // namespace orvel_engine::worker::google
