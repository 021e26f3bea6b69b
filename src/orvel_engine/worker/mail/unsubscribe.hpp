#pragma once

// Leaving a mailing list: what the Unsubscribe command hands to the
// one-click request job, which sends the list's RFC 8058 POST.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "orvel_engine/worker/jobs/done.hpp"
#include "orvel_engine/worker/sync/remote.hpp"

namespace orvel_engine::worker {

struct OneClickCall {
  std::uint64_t request = 0;
  std::string account;
  std::string message;
  std::string address;  // the first https address of the message's offer
  Remote remote;        // kind Gmail: the account's Gmail client; otherwise none is used
  bool fixture = false;  // a test profile
  std::shared_ptr<SourceOpener> opener;
  std::filesystem::path profile;
};

// The one-click request; ends with Done::OneClick for `call.request`.
boost::asio::awaitable<Done> one_click_job(OneClickCall call);

}  // namespace orvel_engine::worker
