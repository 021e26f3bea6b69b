#pragma once

// Web links from mail: whether a link may be fetched or followed, whether it
// is a public HTTPS endpoint, and the key under which image links compare.
// Links are parsed as URLs (scheme and domain lower-cased, international
// domains in ASCII, default ports dropped, numeric hosts read as IPv4 the way
// browsers read them). Pure, never fails, any thread.

#include <optional>
#include <string>
#include <string_view>

#include "orvel_domain/hosts.hpp"

namespace orvel_domain {

// A link that may be fetched.
struct WebTarget {
  std::string url;          // the parsed link's serialisation, fragment included
  std::string host;         // trailing dots removed, ASCII lower case
  std::string registrable;  // the registrable domain of host

  bool operator==(const WebTarget&) const = default;
};

// The link when it may be fetched: at most 2048 bytes once trimmed, with no
// control, space, invisible or direction-changing character, https on the
// default port, no user or password, a domain host that is not local or
// internal by name and that has a registrable domain. None otherwise.
std::optional<WebTarget> web_target(std::string_view link);

// True when the link is https on the default port without user or password,
// to a public IP address or to a domain with a dot that is not local by name.
// Callers still check every address the name resolves to.
bool public_target(std::string_view link);

// The host of a link as a name resolver is to be asked for it, read as the
// links above are: a domain in ASCII lower case without its trailing dots,
// an IPv4 address in dotted form or an IPv6 address without brackets. None
// when the link does not parse or has no host.
std::optional<std::string> link_host(std::string_view link);

// The text with every percent-escape of a letter, digit, "-", ".", "_" or "~"
// decoded and every other escape in upper-case hex; a "%" that starts no
// escape is copied.
std::string percent_normal(std::string_view text);

// The comparison key of an http or https link: the parsed link without its
// fragment or the trailing dots of its host, with escapes normalised. None
// for any other scheme or a link that does not parse.
std::optional<std::string> url_key(std::string_view link);

// A link read as an absolute URL the way the functions above read it, of
// any scheme.
struct ParsedUrl {
  std::string url;     // the serialisation, fragment included
  std::string scheme;  // lower case
  std::string host;    // as serialised; empty when the URL has none
  std::string path;    // as serialised, percent-encoded
};
std::optional<ParsedUrl> parse_url(std::string_view link);

// Whether the last label of a domain (one trailing dot aside) is a number,
// decimal or "0x" and hex digits, so that the host is read as an IPv4
// address, as in "127.1" or "0x7f.0.0.1".
bool ends_in_number(std::string_view domain);

}  // namespace orvel_domain
