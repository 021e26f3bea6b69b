#include "source_gmail/one_click.hpp"

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <exception>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "orvel_core/task/runtime.hpp"
#include "orvel_domain/hosts.hpp"
#include "orvel_domain/web.hpp"
#include "orvel_source/reasons.hpp"
#include "orvel_text/space.hpp"
#include "source_gmail/http/public_only.hpp"
#include "source_gmail/one_click_lookup.hpp"

namespace source_gmail::http {
namespace {

namespace asio = boost::asio;
namespace urls = boost::urls;
using orvel_source::FailureKind;
using orvel_source::ProviderFailure;
using orvel_source::SourceError;

using GateResult = orvel_core::Result<GatePass, SourceError>;

#ifdef ORVEL_DEV_BUILD
constexpr bool kLoopbackTargets = true;
#else
constexpr bool kLoopbackTargets = false;
#endif

SourceError refusal() {
  return SourceError::Provider{orvel_source::client_failure(FailureKind::Permission, "unsubscribeTarget")};
}

// The parts of the address the gate goes on with.
struct Target {
  std::string host;      // what the resolver is asked: a name in ASCII, an address literal,
                         // or empty
  bool https = false;
  bool credentials = false;  // any user info, even an empty one
  bool loopback_host = false;
};

bool is_loopback(const asio::ip::address& a) {
  if (a.is_v4()) return a.to_v4().is_loopback();
  const asio::ip::address_v6 v6 = a.to_v6();
  if (v6.is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, v6).is_loopback();
  return v6.is_loopback();
}

// None when the text is not an absolute URL with a usable host text.
std::optional<Target> parse_target(std::string_view text) {
  try {
    auto parsed = urls::parse_uri(text);
    if (!parsed) return std::nullopt;
    const urls::url_view& u = *parsed;
    Target t;
    t.https = u.scheme_id() == urls::scheme::https;
    t.credentials = u.has_userinfo();
    // The host as public_target reads it (Boost.URL alone takes the host
    // "127.0.0.1.example.com" for a loopback address and a path).
    t.host = orvel_domain::link_host(text).value_or("");
    boost::system::error_code ec;
    asio::ip::address literal = asio::ip::make_address(t.host, ec);
    t.loopback_host = ec ? t.host == "localhost" : is_loopback(literal);
    return t;
  } catch (const std::exception&) {
    return std::nullopt;  // Boost.URL throws on allocation and size limits
  }
}

asio::awaitable<GateResult> lookup(std::string host, bool loopback, PublicOnly::Lookup resolve) {
  orvel_core::task::Runtime* rt = orvel_core::task::Runtime::current();
  if (!rt) co_return orvel_core::Err(SourceError::Offline{});  // no pool to run the lookup on
  std::optional<orvel_core::Result<http::Addresses, http::ResolveFailure>> found;
  // A named job, not a lambda temporary in the call: with g++ 12 the string
  // captured by a temporary passed to the coroutine kept pointing into this
  // frame (AddressSanitizer caught the bad free on the pool thread).
  // The URL's own port plays no part: only port 443 gets this far on the
  // public path.
  auto job = [host = std::move(host), resolve = std::move(resolve)] { return resolve(host); };
  try {
    found = co_await orvel_core::task::spawn_blocking(rt->blocking_pool(), std::move(job));
  } catch (const std::exception&) {
    found.reset();
  }
  if (!found) co_return orvel_core::Err(SourceError::Offline{});
  if (!*found) co_return orvel_core::Err(SourceError::NotSent{});
  // A name without addresses passes: there is nothing private to reach, and
  // whoever posts to it has nothing to connect to.
  GatePass pass{loopback, {}};
  for (const auto& a : **found) {
    bool refused = loopback ? !is_loopback(a) : orvel_domain::refused_address(a);
    if (refused) co_return orvel_core::Err(refusal());  // one is enough
    if (std::find(pass.addresses.begin(), pass.addresses.end(), a) == pass.addresses.end()) {
      pass.addresses.push_back(a);
    }
  }
  co_return GateResult(std::move(pass));
}

}  // namespace

asio::awaitable<GateResult> one_click_gate(std::string url, bool allow_loopback, bool reserved) {
  (void)reserved;
  return one_click_gate(std::move(url), allow_loopback, PublicOnly::Lookup(&http::system_lookup));
}

asio::awaitable<GateResult> one_click_gate(std::string url, bool allow_loopback, PublicOnly::Lookup resolve) {
  const std::string_view text = orvel_text::trim_white_space(url);
  // The name resolved is the host public_target judged.
  if (orvel_domain::public_target(text)) {
    std::optional<std::string> host = orvel_domain::link_host(text);
    if (!host) co_return orvel_core::Err(refusal());
    co_return co_await lookup(std::move(*host), false, std::move(resolve));
  }
  std::optional<Target> target = parse_target(text);
  if (!target) co_return orvel_core::Err(refusal());
  // Test servers listen on loopback at a port of their own, so the port is
  // free here; nothing else about the address is.
  if (kLoopbackTargets && allow_loopback && target->https && !target->credentials &&
      target->loopback_host) {
    co_return co_await lookup(std::move(target->host), true, std::move(resolve));
  }
  co_return orvel_core::Err(refusal());
}

}  // namespace source_gmail::http
