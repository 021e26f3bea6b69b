#pragma once

// Finding a provider's servers for an address: what the engine asks of the
// mail server discovery, which the mail provider supplies (tests give their
// own). The owner holds it as a shared handle; the discovery jobs hold
// copies of that handle on the task runtime, so both calls may run on any
// thread.

#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "orvel_api/provider.hpp"

namespace orvel_engine::worker {

class Discoverer {
 public:
  virtual ~Discoverer() = default;

  // Everything known about `address`: the built-in provider table, then
  // the network (with `public_only`, only hosts that resolve to public
  // addresses). Never fails: a discovery that got nowhere says so in its
  // `complete` and `reason`.
  virtual boost::asio::awaitable<orvel_api::provider::Discovery> discover(std::string address,
                                                                          bool public_only) = 0;
  // What the built-in provider table alone says about `address`; no network.
  virtual orvel_api::provider::Discovery offline(std::string_view address) const = 0;
};

}  // namespace orvel_engine::worker
