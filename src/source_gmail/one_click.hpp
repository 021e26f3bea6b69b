#pragma once

// The one-click unsubscribe gate: whether an unsubscribe address taken from a
// message may be contacted at all. Only an https address on the default port,
// without user name or password, whose host is public by name or literal and
// whose every resolved address is public passes. The gate sends nothing to
// the address and hands back the addresses it vetted: whoever posts to it
// connects to those only, never to a fresh lookup of the name, which could
// answer otherwise by then. No state is kept between calls.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <string>
#include <vector>

#include "orvel_core/result.hpp"
#include "orvel_source/error.hpp"

namespace source_gmail::http {

// An admitted target: whether as a loopback test target, and the addresses
// its host resolved to, each one vetted (never empty, no repeats, in the
// resolver's order).
struct GatePass {
  bool loopback = false;
  std::vector<boost::asio::ip::address> addresses;

  bool operator==(const GatePass&) const = default;
};

// Judges `url` (surrounding white space ignored). The name lookup runs on the
// blocking pool of the current task runtime (orvel_core::task::Runtime); the
// calling task only waits for it, and a caller that abandons the gate leaves
// the lookup to finish on its thread.
//
// Success: the pass, marked loopback when the address was admitted as a
// loopback test target, not when admitted as a public address. Loopback
// test targets
// (https on any port to "localhost" or a loopback literal, resolving to
// loopback addresses only) are admitted only when `allow_loopback` is set and
// the program is a development build; a release build refuses them like any
// other non-public target. `reserved` is accepted for the callers' sake
// (they pass false) and changes nothing.
//
// Failures: a refused target is SourceError::Provider with the failure
// {Permission, no status, "unsubscribeTarget", "client", no retry}; a failed
// lookup is NotSent; a lookup that did not run to its end is Offline.
boost::asio::awaitable<orvel_core::Result<GatePass, orvel_source::SourceError>> one_click_gate(
    std::string url, bool allow_loopback, bool reserved);

}  // namespace source_gmail::http
