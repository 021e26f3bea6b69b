#pragma once

// The measurements the engine session runs itself: launch, store and list
// latency, the sync estimate follower, the app's first seconds and the scale
// run. Each one runs the operations it names against the running engine and
// prints what it timed as key=value lines; none makes up a figure. They take
// a Link so that tests can script the engine; the session's forms at the end
// put the client behind one.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "orvel_api/list_page.hpp"
#include "orvel_api/profile.hpp"
#include "orvel_core/task/broadcast.hpp"
#include "orvelctl/engine_session.hpp"
#include "orvelctl/reading/view_commands.hpp"

namespace orvelctl::engine {

// "launch [--idle-s N]": times to ready, directory and first page, then
// optionally N seconds of idling with memory and event counts.
Outcome launch(Link& link, Words words, Instant start, const std::filesystem::path& profile);

// "eta-follow ACCOUNT [--secs N] [--unmetered-at S]": one line a second.
Outcome eta_follow(Link& link, Words words, Instant start);

// "perf [--preset LAYOUT] [--samples N] [--sync ACCOUNT]".
Outcome perf(Link& link, Words words, Instant start);

// "scale-measure [--pages N] [--long ID]"; `words` are those after the command word.
Outcome scale_measure(Link& link, Words words, Instant start);

// "app-launch [--subscribe-after-ms N] [--watch-s N]". `held` is the session's
// repair subscription; without one, `subscribe` makes one when it is due.
using RepairReceiver = orvel_core::task::BroadcastReceiver<orvel_api::profile::RepairProgress>;
Outcome app_launch(Link& link, Words words, Instant start, std::optional<RepairReceiver> held,
                   const std::function<RepairReceiver()>& subscribe);

// The session's forms, rows of its own-measurement table.
Outcome launch_measure(Client& client, Words words);
Outcome eta_follow_measure(Client& client, Words words);
Outcome perf_measure(Client& client, Words words);
Outcome scale_measure_run(Client& client, Words words);
Outcome app_launch_measure(Client& client, Words words);

namespace measure {

// Milliseconds from `from` to `to` as whole seconds plus the fraction.
double ms_between(Instant from, Instant to);
double ms_since(Instant from);
// `v` with exactly `digits` digits after the point.
std::string fixed(double v, int digits);
// The key of the page's first conversation row (a Thread row), if any.
std::optional<orvel_api::list::Key> first_thread(const orvel_api::list::ListPage& page);
// The resident memory, or "could not read process RSS".
orvel_core::Result<std::uint64_t, std::string> rss_kib();

}  // namespace measure

}  // namespace orvelctl::engine
