#pragma once

// What an Authorization header value carries: a bearer token, or a user name
// and password of HTTP Basic.

#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace orvel_server::guard {

struct Bearer {
  std::string token;
  bool operator==(const Bearer&) const = default;
};
struct Basic {
  std::string user;
  std::string password;
  bool operator==(const Basic&) const = default;
};
using Credentials = std::variant<Bearer, Basic>;

// None for any other scheme and for credentials that do not read.
std::optional<Credentials> parse_authorization(std::string_view value);

}  // namespace orvel_server::guard
