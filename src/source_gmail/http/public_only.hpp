#pragma once

// Name resolution for the HTTP clients that must never reach a private or
// local address (mail-settings discovery, one-click unsubscribe): a name is
// admitted only when every address it resolves to is public, and the client
// then connects to those addresses only.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include "orvel_core/result.hpp"

namespace source_gmail::http {

using Addresses = std::vector<boost::asio::ip::address>;

// Why a name was not resolved; the text is for the failure's detail.
struct ResolveFailure {
  std::string text;
  bool operator==(const ResolveFailure&) const = default;
};

inline constexpr std::string_view kPrivateAddressRefusal = "refused: the name resolves to a private or local address";

// The HTTP client's hook for the names it connects to; called for every
// connection it opens. Any thread.
class Resolver {
 public:
  virtual ~Resolver() = default;
  virtual boost::asio::awaitable<orvel_core::Result<Addresses, ResolveFailure>> resolve(std::string host) = 0;
};

// The addresses when none is private or local (none at all is refused too),
// in their order; one refused address refuses the name.
orvel_core::Result<Addresses, ResolveFailure> only_public(Addresses found);

// The system resolver's addresses of `host` (port 443; every family).
// Blocks.
orvel_core::Result<Addresses, ResolveFailure> system_lookup(const std::string& host);

class PublicOnly : public Resolver {
 public:
  using Lookup = std::function<orvel_core::Result<Addresses, ResolveFailure>(const std::string& host)>;
  PublicOnly();                        // the system resolver
  explicit PublicOnly(Lookup lookup);  // a stand-in

  // Looks the name up on the current runtime's blocking pool and judges
  // what it found.
  boost::asio::awaitable<orvel_core::Result<Addresses, ResolveFailure>> resolve(std::string host) override;

 private:
  Lookup lookup_;
};

}  // namespace source_gmail::http
