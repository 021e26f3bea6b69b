// Public addresses of mail servers: the system resolver on a blocking
// thread, and the refusals shared by every server the engine dials.

#include "orvel_engine/worker/accounts/resolver.hpp"

#include <algorithm>
#include <exception>
#include <optional>

#include "orvel_api/fault_client.hpp"
#include "orvel_core/task/runtime.hpp"
#include "source_gmail/http/public_only.hpp"

namespace orvel_engine::worker::network {

namespace asio = boost::asio;
using asio::ip::tcp;
using orvel_api::fault::Fault;
using orvel_core::Err;
using orvel_core::Result;

namespace {

Fault server_not_public(orvel_source::FailureKind kind) {
  return orvel_api::fault::client_fault(kind, orvel_source::reasons::kServerNotPublic);
}

class SystemResolver final : public Resolver {
 public:
  asio::awaitable<Result<Addresses, Fault>> public_addresses(std::string host, std::uint16_t port) const override {
    boost::system::error_code ec;
    auto literal = asio::ip::make_address(host, ec);
    source_gmail::http::Addresses found;
    if (!ec) {
      found.push_back(literal);
    } else {
      if (!orvel_core::task::Runtime::current()) co_return Err(Fault(Fault::Offline{}));
      std::optional<source_gmail::http::Addresses> resolved;
      // The lambda is named: g++ 12 mishandles a lambda temporary with
      // captures inside a co_await.
      // By value: the look-up may outlive this frame when the job is aborted.
      auto lookup = [host]() -> std::optional<source_gmail::http::Addresses> {
        auto got = source_gmail::http::system_lookup(host);
        if (!got) return std::nullopt;
        return std::move(*got);
      };
      try {
        resolved = co_await orvel_core::task::spawn_blocking(lookup);
      } catch (const std::exception&) {
        resolved.reset();
      }
      if (!resolved) co_return Err(Fault(Fault::Offline{}));
      found = std::move(*resolved);
    }
    auto admitted = source_gmail::http::only_public(std::move(found));
    if (!admitted) co_return Err(server_not_public(orvel_source::FailureKind::Permission));
    Addresses out;
    for (const auto& a : *admitted) {
      tcp::endpoint e(a, port);
      if (std::find(out.begin(), out.end(), e) == out.end()) out.push_back(e);
    }
    co_return out;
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
        p && p->value.reason == orvel_source::reasons::kServerNotPublic)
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
