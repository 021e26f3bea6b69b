// Public addresses of mail servers: the system resolver on a blocking
// thread, and the refusals shared by every server the engine dials.

#include "orvel_engine/worker/accounts/resolver.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <optional>

#include "orvel_core/task/runtime.hpp"
#include "orvel_domain/hosts.hpp"

namespace orvel_engine::worker::network {

namespace asio = boost::asio;
using asio::ip::tcp;
using orvel_api::fault::Fault;
using orvel_core::Err;
using orvel_core::Result;

namespace {

Fault server_not_public(orvel_source::FailureKind kind) {
  orvel_source::ProviderFailure f;
  f.kind = kind;
  f.reason = orvel_domain::statics::Kept("serverNotPublic");
  f.domain = orvel_domain::statics::Kept("client");
  return Fault(Fault::Provider{std::move(f)});
}

// Every address the name resolves to; none when it does not resolve.
std::optional<Addresses> lookup_all(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || !found) return std::nullopt;
  Addresses out;
  for (addrinfo* a = found; a; a = a->ai_next) {
    tcp::endpoint e;
    if (a->ai_family == AF_INET || a->ai_family == AF_INET6) {
      std::memcpy(e.data(), a->ai_addr, a->ai_addrlen);
      e.port(port);
      if (std::find(out.begin(), out.end(), e) == out.end()) out.push_back(e);
    }
  }
  ::freeaddrinfo(found);
  return out;
}

class SystemResolver final : public Resolver {
 public:
  asio::awaitable<Result<Addresses, Fault>> public_addresses(std::string host, std::uint16_t port) const override {
    boost::system::error_code ec;
    auto literal = asio::ip::make_address(host, ec);
    Addresses found;
    if (!ec) {
      found.emplace_back(literal, port);
    } else {
      if (!orvel_core::task::Runtime::current()) co_return Err(Fault(Fault::Offline{}));
      std::optional<Addresses> resolved;
      // The lambda is named: g++ 12 mishandles a lambda temporary with
      // captures inside a co_await.
      auto lookup = [&host, port] { return lookup_all(host, port); };
      try {
        resolved = co_await orvel_core::task::spawn_blocking(lookup);
      } catch (const std::exception&) {
        resolved.reset();
      }
      if (!resolved) co_return Err(Fault(Fault::Offline{}));
      found = std::move(*resolved);
    }
    if (found.empty()) co_return Err(server_not_public(orvel_source::FailureKind::Permission));
    for (const auto& e : found)
      if (orvel_domain::refused_address(e.address()))
        co_return Err(server_not_public(orvel_source::FailureKind::Permission));
    co_return found;
  }
};

}  // namespace

std::shared_ptr<const Resolver> system_resolver() {
  static const std::shared_ptr<const Resolver> shared = std::make_shared<SystemResolver>();
  return shared;
}

asio::awaitable<Result<Addresses, Fault>> kept(const Resolver& resolver, std::string host, std::uint16_t port) {
  auto found = co_await resolver.public_addresses(std::move(host), port);
  if (!found) {
    if (const auto* p = std::get_if<Fault::Provider>(&found.error().v);
        p && p->value.reason.str() == "serverNotPublic")
      co_return Err(server_not_public(orvel_source::FailureKind::Unavailable));
  }
  co_return found;
}

asio::awaitable<Result<Addresses, Fault>> mail_server(std::shared_ptr<const Resolver> resolver,
                                                      const orvel_store::imap::ImapAccount& account) {
  if (!account.imap_public_only) co_return Addresses{};
  if (!resolver) co_return Err(Fault(Fault::Offline{}));
  co_return co_await kept(*resolver, account.host, account.port);
}

}  // namespace orvel_engine::worker::network
