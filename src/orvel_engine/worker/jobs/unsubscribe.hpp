#pragma once

// The one-click unsubscribe job: makes sure the message's signature covers
// its one-click offer and that the address leads to public hosts only, then
// posts the one-click request there and hands back the HTTP status as
// Done::OneClick. It works on moved-in values only and never touches the
// worker or the store; the routing records or refuses the status.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "orvel_api/fault.hpp"
#include "orvel_core/result.hpp"
#include "orvel_engine/worker/jobs/done.hpp"
#include "orvel_engine/worker/jobs/unsubscribe_post.hpp"
#include "orvel_engine/worker/mail/actions.hpp"
#include "orvel_engine/worker/sync/remote.hpp"

namespace orvel_engine::worker::unsubscribe {

struct OneClickJob {
  std::uint64_t request = 0;
  std::string account;
  std::string message;  // the message's entry id
  std::string address;  // the first https address of its List-Unsubscribe
  std::shared_ptr<SourceOpener> opener;
  Remote remote;
  std::filesystem::path profile;
  bool allow_loopback = false;  // a test profile's loopback list servers
  PostLimits limits;
};

boost::asio::awaitable<Done> one_click_job(OneClickJob job);

// Spawns the job for request `request` into the owner's jobs; the request is
// answered when it ends. The caller has checked the message's offer and the
// network; the account's provider handle failing is answered at once.
orvel_core::Result<void, orvel_api::fault::Fault> start_one_click(Owner& owner, MailActions::Needs& needs,
                                                                  std::uint64_t request, const std::string& account,
                                                                  const std::string& message,
                                                                  const std::string& address);

}  // namespace orvel_engine::worker::unsubscribe
