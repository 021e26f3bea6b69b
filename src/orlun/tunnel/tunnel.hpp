#pragma once
// Temporary declaration while the supervisor is written elsewhere.
#include <chrono>
#include <cstdint>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include "orlun/api.hpp"
#include "orlun/error.hpp"
#include "orlun/identity.hpp"
#include "orlun/protocol/routes.hpp"
#include "orlun/tunnel/renewal.hpp"
#include "orlun/tunnel/status.hpp"
#include "orvel_core/result.hpp"
namespace orlun::tunnel {
std::chrono::milliseconds backoff(std::uint32_t attempt);
class Tunnel {
 public:
  static orvel_core::Result<Tunnel, error::Error> start(boost::asio::any_io_executor runtime, api::Api api,
      identity::Identity identity, protocol::routes::RouteMap routes, RenewalStorage storage);
  Tunnel(Tunnel&&) noexcept;
  Tunnel& operator=(Tunnel&&) noexcept;
  ~Tunnel();
  StatusReceiver status() const;
  OutcomeReceiver outcome() const;
  EventReceiver events() const;
  boost::asio::awaitable<orvel_core::Result<void, error::Error>> wait();
 private:
  Tunnel() = default;
  struct State;
  std::unique_ptr<State> s_;
};
}
