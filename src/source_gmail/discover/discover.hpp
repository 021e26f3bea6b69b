#pragma once

// Mail server discovery: the IMAP and SMTP settings of an address from the
// provider tables, the domain's SRV records (RFC 6186), three
// autoconfiguration documents and its MX records, or guessed from the
// domain. Never fails: every outcome is a Discovery whose `complete` and
// `reason` say how far it can be trusted. Each call builds its own resolver
// and HTTP clients and keeps nothing; dropping it cancels every lookup.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "orvel_api/provider.hpp"
#include "orvel_core/result.hpp"
#include "source_gmail/discover/dns/resolver.hpp"
#include "source_gmail/discover/fail.hpp"
#include "source_gmail/discover/tables.hpp"

namespace source_gmail::discover {

using orvel_api::provider::Discovery;

// Each of the eight lookups of a run.
inline constexpr std::chrono::milliseconds kLookupLimit{1900};


// What a discovery run asks; a part left empty is the program's own. Tests
// put stand-ins in their place. A download abandoned at its limit may still
// be running after the run has ended: it must own what it uses.
struct Sources {
  const ProviderTables* tables = &ProviderTables::built_in();
  // The origin (scheme and host, no trailing "/") of the public
  // autoconfiguration database. Empty: no database is configured, and its
  // download counts as one that had no answer.
  std::string database_origin;
  // A new resolver for the run.
  std::function<std::shared_ptr<dns::Resolver>()> resolver;
  // One document download.
  std::function<boost::asio::awaitable<orvel_core::Result<std::string, Fail>>(std::string url, bool public_only)>
      fetch;
};

// The program's own sources: the built-in tables, the system's name servers
// and HTTPS downloads.
Sources system_sources();

// With `public_only`, the documents are fetched from public targets only.
// Runs its lookups as tasks on the calling coroutine's executor; needs a
// current task runtime for its blocking work.
boost::asio::awaitable<Discovery> discover(std::string address, bool public_only);
boost::asio::awaitable<Discovery> discover(std::string address, bool public_only, Sources sources);

// The application/x-www-form-urlencoded form of a text.
std::string form_encoded(std::string_view text);

}  // namespace source_gmail::discover
