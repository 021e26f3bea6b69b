#pragma once

// The two steps of an OAuth sign-in that the engine shows its clients: the
// provider's page must be opened in a browser, and the code has come back and
// the sign-in is being finished. Plain values, only ever written as JSON.

#include <cstdint>
#include <string>

#include <boost/describe/enum.hpp>

#include "orvel_core/json/describe.hpp"

namespace orvel_api::accounts {

// How the provider's redirect comes back to the engine.
enum class CompletionMode : uint8_t {
  Loopback,  // to the engine's own loopback listener
  Paste,     // the person pastes the redirected URL into the client
};
BOOST_DESCRIBE_ENUM(CompletionMode, Loopback, Paste)

struct Authorization {
  uint64_t request = 0;  // the command that started the sign-in
  std::string url;       // the provider's page with all its query parameters
  CompletionMode mode = CompletionMode::Loopback;
  bool operator==(const Authorization&) const = default;
};
ORVEL_RECORD(Authorization, request, url, mode)

// The authorization code has arrived and is being exchanged for tokens.
enum class SignInStage : uint8_t { Finishing };
BOOST_DESCRIBE_ENUM(SignInStage, Finishing)

// There is only one stage; its text does not depend on the value held.
template <class W>
void json_write(W& w, SignInStage) {
  w.string("Finishing");
}

struct SignInProgress {
  uint64_t request = 0;  // the command that started the sign-in
  SignInStage stage = SignInStage::Finishing;
  bool operator==(const SignInProgress&) const = default;
};
ORVEL_RECORD(SignInProgress, request, stage)

}  // namespace orvel_api::accounts
