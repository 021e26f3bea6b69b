#pragma once

// The sync commands run through the in-process engine: one account synced
// now (optionally to a page bound, optionally timed), or every real account
// of the profile, optionally measuring the inbox view while the syncs write.
// Each waits until its runs have ended and prints what they changed.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "orvel_api/answer/notice.hpp"
#include "orvelctl/engine_words.hpp"

namespace orvelctl::engine {

// `sync NAME --once`, `sync NAME --until-caught-up`, `sync NAME --once --pages N`.
Outcome sync_account(Call& call);
// `sync --all`, `sync --all --measure-view`.
Outcome sync_all(Call& call);

// What the syncs of `sync --all` changed, summed.
struct SyncTotals {
  std::uint64_t added = 0, removed = 0, flags = 0, pages = 0, max_commit_us = 0;
};

// The lines the sync commands print, each without its line feed: a synced
// account, the timing of one account's sync, and the all-accounts sums.
std::string account_line(std::string_view name, const orvel_api::answer::Delta& delta,
                         const std::optional<std::string_view>& paused);
std::string timed_line(double elapsed_ms, const orvel_api::answer::Delta& delta);
std::string all_accounts_line(std::size_t accounts, const SyncTotals& totals);

// NAME as the account line shows it: control and other unprintable
// characters escaped as in debug text, without the quotes.
std::string escaped_name(std::string_view name);
// An optional text in debug form: "None", or "Some(" the quoted text ")".
std::string debug_option(const std::optional<std::string_view>& text);
// How long a one-account sync keeps the engine running after its answer:
// ORVELCTL_LINGER_MS as a number of ms, at most 120000; none when unset or
// not a number.
std::optional<std::uint64_t> linger_ms(const char* value);

}  // namespace orvelctl::engine
