#pragma once

// The stub resolver of mail server discovery: MX and SRV questions asked of
// the name servers of the system's resolver file over UDP, with a fall-back
// to TCP for truncated answers. No cache, no EDNS, no search list. One per
// discovery run: the name-server list is read by the first query that needs
// it and kept for the resolver's life. Several queries may run at once.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include "orvel_core/result.hpp"
#include "orvel_core/task/sync.hpp"
#include "source_gmail/discover/dns/wire.hpp"
#include "source_gmail/discover/fail.hpp"

namespace source_gmail::discover::dns {

inline constexpr std::uint16_t kNameServerPort = 53;
// For all servers of one query together.
inline constexpr std::chrono::milliseconds kQueryBudget{1650};

class Resolver {
 public:
  using Servers = std::vector<boost::asio::ip::udp::endpoint>;

  // The servers of /etc/resolv.conf (port 53), read on the blocking pool of
  // the current runtime when the first query needs them.
  Resolver();
  // These servers (any port) instead of the system's list.
  explicit Resolver(Servers servers);
  Resolver(const Resolver&) = delete;
  Resolver& operator=(const Resolver&) = delete;

  // The records of `type` for `name` in answer order (possibly none), or why
  // there are none. Each server is asked once, with an equal share of the
  // budget still left.
  boost::asio::awaitable<orvel_core::Result<std::vector<Record>, Fail>> query(std::string name, std::uint16_t type);

 private:
  boost::asio::awaitable<const Servers*> servers();

  orvel_core::task::OnceCell<Servers> servers_;
};

}  // namespace source_gmail::discover::dns
