#pragma once

// The hand-made single-message threads of the demonstration mailbox, each one
// a kind of mail the application treats specially: sign-in codes and links,
// bookings carrying structured data, an invoice, an impostor, a phishing
// attempt and a newsletter with wrapped links and a tracking pixel. Dated
// relative to the clock, so the codes are always fresh and the trips ahead.
// Pure; any thread.

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "orvel_core/model.hpp"
#include "orvel_core/time.hpp"

namespace orvel_core::data::cards {

struct Card {
  std::string account;  // account key
  std::string subject;
  model::Address from;
  model::Body body;
  int64_t date = 0;  // ms since the epoch
  bool unread = false;
  model::Category category = model::Category::People;
};

model::Address addr(std::string_view name, std::string_view email);

// The ten card threads, in card order, one message each, addressed to
// `owner` at the account's address. A card whose account is not among
// `accounts` is dropped without calling `next_id`.
std::vector<model::Thread> threads(const time::LocalClock& clock,
                                   std::span<const model::Account> accounts, std::string_view owner,
                                   const std::function<model::ThreadId()>& next_id);

}  // namespace orvel_core::data::cards
