#pragma once

// What the provider tables alone say about an address: a row turned into a
// discovery, the answer without any network, and the host-name test applied
// to hosts made from templates and to SRV targets. Pure; never fail; any
// thread.

#include <string>
#include <string_view>

#include "orvel_api/provider.hpp"
#include "source_gmail/discover/tables.hpp"

namespace source_gmail::discover {

using orvel_api::provider::Discovery;
using orvel_api::provider::DiscoverySource;
using orvel_api::provider::Kept;

// Why a discovery is partial or special.
inline constexpr Kept kInvalidAddress = "invalidAddress";
inline constexpr Kept kOffline = "offline";
inline constexpr Kept kTimeout = "timeout";
inline constexpr Kept kNotFound = "notFound";
inline constexpr Kept kAccountServer = "accountServer";
inline constexpr Kept kBridgeRequired = "bridgeRequired";
inline constexpr Kept kNoImap = "noImap";

// The discovery a row gives for `address` (already trimmed); host templates
// are filled with `domain`. Without `named` the provider's name and
// identifier are left out.
Discovery answer(std::string_view address, std::string_view domain, const ProviderRow& row, DiscoverySource source,
                 bool named);

// Whether the network may improve on a row: it has Google or password
// sign-in and an IMAP server and was taken from the public autoconfiguration
// database.
bool checked_online(const ProviderRow& row);

// The discovery of the built-in tables alone, for when the network is down.
Discovery offline(std::string_view address);
// The same over other tables.
Discovery offline(std::string_view address, const ProviderTables& tables);

// "localhost", or a dotted name of at most 253 bytes whose parts are 1 to 63
// of "a"-"z", "0"-"9" and "-", neither beginning nor ending with "-".
bool valid_host(std::string_view host);

}  // namespace source_gmail::discover
