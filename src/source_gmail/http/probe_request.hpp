#pragma once

// The single requests of the quota probe, shared by the client's own probe
// run and by the engine's probe job: one GET of a message's metadata with a
// bearer token, outside the account's admission and budget.

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "orvel_core/secret.hpp"
#include "source_gmail/http/api.hpp"
#include "source_gmail/http/probe.hpp"

namespace source_gmail::http {

// One probe request of `url` on `client`: never retried, the answer only
// counted. A request that gets no HTTP answer gives status 0, "transport".
boost::asio::awaitable<ProbeAnswer> probe_once(std::shared_ptr<HttpClient> client, std::string url,
                                               orvel_core::SecretText token);

// The query of the newest-message listing, and that of a probe request.
Query newest_listing_query();
Query probe_message_query();

}  // namespace source_gmail::http
