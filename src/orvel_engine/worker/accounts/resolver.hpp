#pragma once

// The one way the engine finds the addresses of a mail server it may only
// reach on the public internet: the IMAP session of a public-only account
// and an outgoing server tried for an outside asker both ask it. The
// worker holds one (with its IMAP providers); tests give their own.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "orvel_api/fault.hpp"
#include "orvel_core/result.hpp"
#include "orvel_store/accounts/account_keys.hpp"

namespace orvel_engine::worker::network {

using Addresses = std::vector<boost::asio::ip::tcp::endpoint>;

class Resolver {
 public:
  virtual ~Resolver() = default;
  // Every address `host` stands for at `port`, all of them public. An IP
  // address stands for itself; a name that does not resolve is Offline; no
  // address, or any private, loopback, link-local or otherwise refused one,
  // is the Provider fault "serverNotPublic" (domain "client", kind
  // Permission).
  virtual boost::asio::awaitable<orvel_core::Result<Addresses, orvel_api::fault::Fault>> public_addresses(
      std::string host, std::uint16_t port) const = 0;
};

// The system's resolver, asked on a blocking thread of the task runtime
// (Offline outside one). One shared instance.
std::shared_ptr<const Resolver> system_resolver();

// public_addresses for a server already stored: its "serverNotPublic" is
// of kind Unavailable, the server having been public when it was added.
boost::asio::awaitable<orvel_core::Result<Addresses, orvel_api::fault::Fault>> kept(const Resolver& resolver,
                                                                                  std::string host,
                                                                                  std::uint16_t port);

// For a public-only account, kept(host, port), the addresses its session is
// pinned to (Offline without a resolver); none for any other account, whose
// host is resolved when connecting.
boost::asio::awaitable<orvel_core::Result<Addresses, orvel_api::fault::Fault>> mail_server(
    std::shared_ptr<const Resolver> resolver, const orvel_store::imap::ImapAccount& account);

}  // namespace orvel_engine::worker::network
