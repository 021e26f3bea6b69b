#pragma once

// The bodies of the small provider jobs that engine commands start: each
// opens the account's source, makes one call, and hands back one Done value
// with the values it was given. They work on moved-in values only and never
// touch the worker or the store. The command handling spawns them.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "orvel_core/task/oneshot.hpp"
#include "orvel_engine/worker/jobs/done.hpp"
#include "orvel_engine/worker/sync/remote.hpp"

namespace orvel_engine::worker {

// What every one-call job is given.
struct ProviderCall {
  std::shared_ptr<SourceOpener> opener;
  Remote remote;
  std::filesystem::path profile;
  std::uint64_t request = 0;
  std::string account;
  std::uint64_t generation = 0;
};

// The account's send-as identities (RefreshIdentities): Done::SendAs.
boost::asio::awaitable<Done> send_as_job(ProviderCall call);
// The sending account's identities before a send check: Done::SendAsForCheck.
boost::asio::awaitable<Done> send_as_for_check_job(ProviderCall call);
// The headers of the message a reply or forward begins from: Done::ComposeHeaders.
boost::asio::awaitable<Done> compose_headers_job(ProviderCall call, std::string parent);
// Waits for the internal body request of a draft being continued: Done::DraftAfterBody,
// Closed when the request is dropped unanswered.
boost::asio::awaitable<Done> draft_after_body_job(std::uint64_t request, std::string account, std::string draft,
                                                  orvel_core::task::OneshotReceiver<Outcome> body);

}  // namespace orvel_engine::worker
