#include "source_gmail/http/public_only.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <exception>
#include <optional>
#include <utility>

#include "orvel_core/task/runtime.hpp"
#include "orvel_domain/hosts.hpp"

namespace source_gmail::http {

namespace asio = boost::asio;

orvel_core::Result<Addresses, ResolveFailure> only_public(Addresses found) {
  if (found.empty()) return orvel_core::Err(ResolveFailure{std::string(kPrivateAddressRefusal)});
  for (const auto& a : found)
    if (orvel_domain::refused_address(a)) return orvel_core::Err(ResolveFailure{std::string(kPrivateAddressRefusal)});
  return found;
}

orvel_core::Result<Addresses, ResolveFailure> system_lookup(const std::string& host) {
  asio::io_context ctx;
  asio::ip::tcp::resolver resolver(ctx);
  boost::system::error_code ec;
  // Every address the name has, not only those of the families this machine
  // can reach now: each one is judged. The port is a placeholder.
  auto results = resolver.resolve(host, "443", asio::ip::tcp::resolver::numeric_service, ec);
  if (ec) return orvel_core::Err(ResolveFailure{ec.message()});
  Addresses out;
  for (const auto& entry : results) out.push_back(entry.endpoint().address());
  return out;
}

PublicOnly::PublicOnly() : lookup_(&system_lookup) {}

PublicOnly::PublicOnly(Lookup lookup) : lookup_(std::move(lookup)) {}

asio::awaitable<orvel_core::Result<Addresses, ResolveFailure>> PublicOnly::resolve(std::string host) {
  orvel_core::task::Runtime* rt = orvel_core::task::Runtime::current();
  if (!rt) co_return orvel_core::Err(ResolveFailure{"no blocking threads to resolve on"});
  std::optional<orvel_core::Result<Addresses, ResolveFailure>> found;
  std::optional<std::string> failure;
  // A named job: the name must live in the job itself, not in this frame.
  auto job = [lookup = lookup_, host = std::move(host)] { return lookup(host); };
  try {
    found.emplace(co_await orvel_core::task::spawn_blocking(rt->blocking_pool(), std::move(job)));
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (failure) {
    // The caller's own cancellation goes on up; a pool that refused the work
    // or a job that threw is the lookup's failure.
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) throw boost::system::system_error(asio::error::operation_aborted);
    co_return orvel_core::Err(ResolveFailure{std::move(*failure)});
  }
  if (!*found) co_return orvel_core::Err(std::move(*found).error());
  co_return only_public(std::move(**found));
}

}  // namespace source_gmail::http
