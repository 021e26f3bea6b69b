#pragma once

// The outbound proxy settings of the bridge, read once from the environment
// (ALL_PROXY, HTTP_PROXY, HTTPS_PROXY and NO_PROXY, each upper case first,
// and no proxy at all under REQUEST_METHOD), and the choice of a proxy for
// one connection. Shared read-only between copies. A proxy's credentials
// never appear in a debug text or an error.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace orlun::http_proxy {

// One proxy: where it is and how it is signed in to.
struct Proxy {
  struct None {};
  // The value of the proxy-authorization header, "Basic " and the Base64 of
  // "user:password".
  struct Basic {
    std::string value;
  };
  // A SOCKS proxy's user and password.
  struct Socks {
    std::string user;
    std::string password;
  };

  std::string scheme;  // http, https, socks4, socks4a, socks5 or socks5h
  std::string host;    // as in a URI: an IPv6 address in brackets
  std::optional<std::uint16_t> port;
  std::variant<None, Basic, Socks> authorization;

  // "{scheme}://{host}[:{port}]/", without credentials.
  std::string uri() const;
  bool socks() const { return scheme.starts_with("socks"); }
};

// A proxy text read as the environment gives it; none when it is empty or
// does not read as a proxy URL.
std::optional<Proxy> parse_proxy(std::string_view text);

class Proxies {
 public:
  // No proxy for anything.
  Proxies();
  static Proxies from_env();

  // The proxy for a connection to host and port; `secure` when it will carry
  // TLS.
  std::optional<Proxy> intercept(std::string_view host, std::uint16_t port, bool secure) const;

  struct Matcher;

 private:
  explicit Proxies(std::shared_ptr<const Matcher> m) : m_(std::move(m)) {}
  std::shared_ptr<const Matcher> m_;
};

// "host:port", with the host in brackets when it holds a colon.
std::string authority(std::string_view host, std::uint16_t port);

}  // namespace orlun::http_proxy
