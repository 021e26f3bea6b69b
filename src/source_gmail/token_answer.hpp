#pragma once

// Judging the answers of Google's token endpoint: the code exchange of a
// sign-in and every refresh of an access token. Tokens stay in SecretText;
// debug forms show "[secret]" in their place.

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/describe.hpp>

#include "orvel_core/json/describe.hpp"
#include "orvel_core/json/source.hpp"
#include "orvel_core/result.hpp"
#include "orvel_core/secret.hpp"
#include "orvel_source/error.hpp"

namespace source_gmail::oauth {

using Instant = std::chrono::steady_clock::time_point;

// An access token and when to stop using it (monotonic clock).
struct Access {
  orvel_core::SecretText token;
  Instant expires_at;
};
// The monotonic point has no text of its own: shown as seconds from now.
void json_debug(std::string& out, const Access& a);

// What a usable token answer grants.
struct TokenAnswer {
  Access access;
  std::optional<orvel_core::SecretText> refresh_token;  // set when Google rotated it
  bool modify = false;                                  // modify access to the mailbox
};
ORVEL_RECORD(TokenAnswer, access, refresh_token, modify)

// A broken OAuth client registration, as a token endpoint's error names it.
enum class ClientIssue : uint8_t { RedirectMismatch, NotFound, Deleted, Disabled, Invalid };
BOOST_DESCRIBE_ENUM(ClientIssue, RedirectMismatch, NotFound, Deleted, Disabled, Invalid)

// The issue for an answer's "error" and "error_description" texts, or none.
std::optional<ClientIssue> client_error(std::string_view error, std::string_view description);

// Reads Google's token answer: `status` and `body` as received (the body
// stays the caller's), `want_modify` when the caller needs modify access,
// `is_refresh` for the answer to a refresh-token request. Refusals are
// Protocol, Authorization (sign in again) or Provider failures.
orvel_core::Result<TokenAnswer, orvel_source::SourceError> token_answer(uint16_t status,
                                                                        std::span<const std::byte> body,
                                                                        bool want_modify, bool is_refresh);

// "expires_in" of a token answer: a non-negative integer, or a string of
// digits with an optional "+" and white space around; null reads as absent
// (through std::optional).
struct Seconds {
  uint64_t value = 0;
};
bool seconds_text(std::string_view text, uint64_t& out);

template <class Src>
bool seconds(Src& s, uint64_t& out) {
  using orvel_core::json::Number;
  using orvel_core::json::Peek;
  const Peek pk = s.peek();
  if (pk == Peek::Number) {
    Number n;
    if (!s.number(n)) return false;
    if (n.kind != Number::Kind::Unsigned) return s.custom("expires_in is not a count of seconds");
    out = n.u;
    return true;
  }
  if (pk == Peek::String) {
    std::string_view v;
    if (!s.string(v)) return false;
    if (!seconds_text(v, out)) return s.custom("expires_in is not a count of seconds");
    return true;
  }
  if (pk == Peek::Eof) return s.eof_value();
  return s.invalid_type("seconds");
}

template <class Src>
bool json_read(Src& s, Seconds& out) {
  return seconds(s, out.value);
}
void json_debug(std::string& out, const Seconds& s);

// The JSON object of a successful token answer; other members are ignored.
struct Tokens {
  std::optional<orvel_core::SecretText> access_token;
  std::optional<orvel_core::SecretText> refresh_token;
  std::optional<Seconds> expires_in;
  std::optional<std::string> scope;
  std::optional<std::string> token_type;
};
ORVEL_RECORD(Tokens, access_token, refresh_token, expires_in, scope, token_type)

}  // namespace source_gmail::oauth
