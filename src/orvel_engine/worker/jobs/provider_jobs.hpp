#pragma once

// The bodies of the small provider jobs that engine commands start: each
// opens the account's source, makes one call, and hands back one Done value
// with the values it was given. They work on moved-in values only and never
// touch the worker or the store. The command handling spawns them.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "orvel_api/accounts_google.hpp"
#include "orvel_core/task/oneshot.hpp"
#include "orvel_engine/worker/accounts/discover.hpp"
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

// What a discovery job is given.
struct DiscoveryCall {
  std::shared_ptr<Discoverer> discoverer;
  std::uint64_t request = 0;
  std::string address;
  bool public_only = false;
};

// The servers of an address (Discover): Done::Answered with Discovered. A
// discovery that finds Google leaves its address as the Google sign-in hint.
boost::asio::awaitable<Done> discover_job(DiscoveryCall call);
// The same for setting up an account (DiscoverAccount): Done::Answered with
// DiscoveredAccount, carrying `fits` when the provider is Google and no
// clients otherwise.
boost::asio::awaitable<Done> discover_account_job(DiscoveryCall call,
                                                  std::vector<orvel_api::accounts::ClientFit> fits);

}  // namespace orvel_engine::worker
