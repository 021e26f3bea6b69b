// The owner's arms of Discover and DiscoverAccount: what is known about an
// address someone sets up. Offline, the built-in provider table answers at
// once; otherwise a discovery job does (jobs/provider_jobs.cpp).
// DiscoverAccount also names the stored Google clients that could sign the
// address in, the build's own client first for a remote asker.

#include <boost/mp11/algorithm.hpp>

#include "orvel_core/task/runtime.hpp"
#include "orvel_engine/worker/accounts/accounts.hpp"
#include "orvel_engine/worker/jobs/provider_jobs.hpp"
#include "orvel_engine/worker/network/connectivity.hpp"
#include "orvel_engine/worker/owner.hpp"

namespace orvel_engine::worker {

namespace cmd = orvel_api::command;
using orvel_api::accounts::ClientFit;
using orvel_api::answer::Answer;
using orvel_api::provider::Discovery;
using orvel_api::provider::ProviderKind;
using orvel_core::Err;
using orvel_core::Result;

namespace discover_detail {

using Armed = Result<std::optional<Answer>, Fault>;

template <class K>
constexpr std::size_t discover_kind = boost::mp11::mp_find<cmd::Command::Variant, K>::value;

// The built-in table's answer, marked as incomplete for want of a network.
Discovery offline_discovery(const Discoverer& discoverer, std::string_view address) {
  Discovery d = discoverer.offline(address);
  d.complete = false;
  d.reason = orvel_domain::statics::Kept("offline");
  return d;
}

// The build's own Google client as a fit.
ClientFit built_in_fit() {
  ClientFit fit;
  fit.client.id = "builtin:google";
  fit.client.name = "Tovra";
  return fit;
}

}  // namespace discover_detail

Result<std::optional<Answer>, Fault> Accounts::discover_command(std::uint64_t id, cmd::Command& command,
                                                                bool public_only) {
  using discover_detail::Armed;
  // Without the mail server discovery nothing can be found out.
  if (!account_setup.discoverer) return Err(Fault(Fault::Invalid{}));
  const bool offline = needs_.connectivity().network() == orvel_api::accounts::NetworkPath::Offline;
  // The job answers `id` later.
  auto started = [&](boost::asio::awaitable<Done> job) -> Armed {
    auto* rt = orvel_core::task::Runtime::current();
    if (!rt) return Err(Fault(Fault::Closed{}));
    owner_.jobs().spawn(rt->executor(), std::move(job));
    return Armed(std::optional<Answer>());
  };
  auto& v = command.v;
  if (auto* c = std::get_if<cmd::Discover>(&v)) {
    if (offline)
      return Armed(std::optional<Answer>(
          Answer(Answer::Discovered{discover_detail::offline_discovery(*account_setup.discoverer, c->address)})));
    DiscoveryCall call{account_setup.discoverer, id, std::move(c->address), public_only};
    return started(discover_job(std::move(call)));
  }
  if (auto* c = std::get_if<cmd::DiscoverAccount>(&v)) {
    auto fits = client_fits(c->address);
    if (public_only && account_setup.google_built_in) fits.insert(fits.begin(), discover_detail::built_in_fit());
    if (offline) {
      Discovery d = discover_detail::offline_discovery(*account_setup.discoverer, c->address);
      if (d.provider != ProviderKind::Google) fits.clear();
      return Armed(std::optional<Answer>(Answer(Answer::DiscoveredAccount{std::move(d), std::move(fits)})));
    }
    DiscoveryCall call{account_setup.discoverer, id, std::move(c->address), public_only};
    return started(discover_account_job(std::move(call), std::move(fits)));
  }
  return Err(Fault(Fault::Invalid{}));
}

}  // namespace orvel_engine::worker
