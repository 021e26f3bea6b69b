#pragma once

// The machine-sent mail of the demonstration mailbox: receipts and
// statements, parcel notices, newsletters, work notifications, promotions and
// social network notices. Content comes from fixed catalogues and from the
// generator's seeded sequence, so the same state, clock and scale always give
// the same threads; the state is left where the next producer continues.
// Pure apart from the state lent to it; any thread.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orvel_core/model.hpp"
#include "orvel_core/time.hpp"

namespace orvel_core::data::automated {

// One automated message, before the generation gives it an id and a time.
struct AutoMessage {
  model::Body body;
  model::Address from;
  std::vector<std::pair<std::string, uint64_t>> files;  // file name, size in KiB
};

// One automated thread.
struct AutoThread {
  std::string subject;
  std::vector<AutoMessage> messages;  // oldest first; never empty
  std::vector<std::string> labels;    // extra label keys; empty as made here
  std::string account;                // "personal", "work", "family" or "studio"
  std::optional<std::string> folder;  // none lets the generation choose
  model::Category category = model::Category::Receipts;
};

// Senders that appear in more than one section, one name per role.
// The site host: receipts for the studio's plan, and deploy notices.
inline constexpr std::string_view SITE_HOST = "Pagewright";
inline constexpr std::string_view SITE_HOST_SLUG = "pagewright";

// All automated threads for `scale` (0 counts as 1): 207 per unit, in six
// sections: receipts and statements, deliveries, newsletters, work
// notifications, promotions, social. Advances `state` by every draw made.
std::vector<AutoThread> automated(uint32_t& state, const time::LocalClock& clock, uint64_t scale);

// The newsletter section: 36 × scale issues appended to `out`.
void newsletters(std::vector<AutoThread>& out, uint32_t& state, const time::LocalClock& clock,
                 uint64_t scale);

// The work-notification section: 63 × scale threads appended to `out`.
// Reads no clock.
void notifications(std::vector<AutoThread>& out, uint32_t& state, uint64_t scale);

// A thread of one message from `from`, without files, labels or folder.
AutoThread one(std::string_view account, model::Category category, std::string_view subject,
               model::Address from, model::Body body);

model::Address addr(std::string_view name, std::string_view email);

// The model messages of `thread` with id `id`, addressed to `owner`, message
// k dated times[k]. `times` must hold a time for every message.
std::vector<model::Message> messages(const AutoThread& thread, const model::ThreadId& id,
                                     const model::Address& owner, std::span<const int64_t> times);

}  // namespace orvel_core::data::automated
