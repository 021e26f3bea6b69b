#include "orvel_server/guard/credentials.hpp"

#include "orvel_api/bytes.hpp"
#include "orvel_server/guard/authority.hpp"
#include "orvel_text/ascii.hpp"
#include "orvel_text/utf8.hpp"

namespace orvel_server::guard {

std::optional<Credentials> parse_authorization(std::string_view value) {
  auto space = value.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  auto scheme = value.substr(0, space);
  auto rest = trim_blanks(value.substr(space + 1));
  if (rest.empty()) return std::nullopt;
  if (orvel_text::ascii_iequals(scheme, "bearer")) return Bearer{std::string(rest)};
  if (!orvel_text::ascii_iequals(scheme, "basic")) return std::nullopt;
  auto bytes = orvel_api::bytes::decode(rest);
  if (!bytes) return std::nullopt;
  std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  if (!orvel_text::valid_utf8(text)) return std::nullopt;
  auto colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  return Basic{std::string(text.substr(0, colon)), std::string(text.substr(colon + 1))};
}

}  // namespace orvel_server::guard
