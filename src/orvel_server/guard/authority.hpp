#pragma once

// The host and port a request names, as the guard reads them from the Host
// header, a forwarded host or an absolute request target.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvel_server::guard {

struct Authority {
  std::string host;  // ASCII lower case
  std::optional<std::uint16_t> port;

  // None for anything but a plain name or IPv4 text with an optional port.
  static std::optional<Authority> parse(std::string_view text);
  std::string text() const;
  bool operator==(const Authority&) const = default;
};

// Every byte between 0x21 and 0x7E.
bool visible_ascii(std::string_view s);
// Every byte between 0x20 and 0x7E, or a tab: a header value people can read.
bool header_text(std::string_view s);

// `s` without the ASCII white space at either end.
std::string_view trim_blanks(std::string_view s);

// The name of the session cookie for a host whose accepted authority text is
// `authority`.
std::string cookie_name(std::string_view authority, bool secure);

}  // namespace orvel_server::guard
