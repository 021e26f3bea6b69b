#pragma once

// One whole Gmail thread read with a single request and every message of it
// made into its parts, the bodies the thread answer carries not fetched again.
// Each message gets its parts or the failure that stopped it alone. The Gmail
// source holds the read permit and checks the account before it calls this.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "source_gmail/parts/fetch.hpp"
#include "source_gmail/parts/materialize.hpp"

namespace source_gmail::parts {

// The Gmail message id of one message and what became of it.
using ThreadOutcome = std::pair<std::string, Result<std::vector<FetchedPart>>>;

// The messages of thread `thread_id`, in answer order; `budget` is given
// afresh to each. A malformed thread id is Protocol, before any request.
boost::asio::awaitable<Result<std::vector<ThreadOutcome>>> materialize_thread(Fetch& fetch,
                                                                             std::string_view thread_id,
                                                                             std::uint64_t budget);
boost::asio::awaitable<Result<std::vector<ThreadOutcome>>> materialize_thread(
    std::shared_ptr<http::Api> api, std::string_view thread_id, std::uint64_t budget);

}  // namespace source_gmail::parts
