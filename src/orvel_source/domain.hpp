#pragma once

// Sender domain authentication: which registrable domain the account's own
// receiving server proved a message's sender to belong to, and whether a
// one-click unsubscribe offer is covered by a passing DKIM signature. Read
// from the Authentication-Results field, which anyone on the way can also
// write: only the topmost field is read, and only when the provider's trust
// test accepts the service that stamped it. Pure functions; any thread.

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "orvel_core/json/describe.hpp"

namespace orvel_source::domain {

inline constexpr std::size_t kReadChars = 8192;  // characters of a field that are read
inline constexpr std::size_t kMaxResults = 32;   // ';'-separated segments kept

// One Authentication-Results field.
struct AuthResults {
  // The first word of the field, ASCII letters lower-cased.
  std::string authserv_id;
  // Each result's words in field order, surrounding double quotes removed and
  // letter case kept: the method and outcome ("dkim=pass"), then properties
  // ("header.d=example.org"). Never empty; at most kMaxResults.
  std::vector<std::vector<std::string>> results;

  bool operator==(const AuthResults&) const = default;
};
ORVEL_RECORD(AuthResults, authserv_id, results)

// The provider's test of whether an authentication service identifier names
// its own receiving servers.
using Trust = std::function<bool(std::string_view authserv_id)>;

// One field value with its comments gone and control characters turned into
// spaces, reading at most kReadChars characters; none when it names no
// authentication service. Never fails otherwise; bytes that are not UTF-8
// read as U+FFFD.
std::optional<AuthResults> parse(std::string_view value);

// The host's registrable domain, the one comparison of domains used here.
std::optional<std::string> registrable(std::string_view host);

// The sender's registrable domain when a passing DMARC, DKIM or SPF result of
// the first Authentication-Results value (message order) proves it, in that
// order of preference; none otherwise.
std::optional<std::string> authenticated(std::span<const std::string_view> auth_results,
                                         std::string_view sender, const Trust& trusted);

// The signing domain (lower case, no trailing dot) of the first passing DKIM
// result of the first Authentication-Results value for which one of the
// DKIM-Signature values signs both List-Unsubscribe and List-Unsubscribe-Post;
// none otherwise.
std::optional<std::string> one_click_signed(std::span<const std::string_view> dkim_signatures,
                                            std::span<const std::string_view> auth_results,
                                            const Trust& trusted);

}  // namespace orvel_source::domain
