#pragma once

// Conversations as the lists show them: the card, the people in it, the
// person the row is about, its mailboxes and the warnings worked out on the
// spot (an impostor note, the facts of a sign-in mail). Built on the calling
// query thread from its read snapshot; writes nothing.

#include <cstdint>
#include <string_view>
#include <vector>

#include "orvel_api/fault.hpp"
#include "orvel_api/list.hpp"
#include "orvel_api/list_summary.hpp"
#include "orvel_api/mail_card.hpp"
#include "orvel_core/result.hpp"
#include "orvel_engine/list/rows.hpp"
#include "orvel_store/projection/page_addresses.hpp"
#include "orvel_store/store.hpp"

namespace orvel_engine::list {

// At most this many keys are summarised per call; the rest are ignored.
inline constexpr std::size_t kMaxSummaryKeys = 500;
// At most this many people are shown per conversation.
inline constexpr std::size_t kMaxPeople = 8;

// The summaries of the conversations `keys` as the list `scope` shows them,
// in the order of their cards; keys the scope does not hold are left out.
// Invalid when a conversation has no addresses; the first fault ends the call.
orvel_core::Result<std::vector<orvel_api::list::Summary>, Fault> summaries(
    orvel_store::Store& store, std::string_view scope, const std::vector<orvel_api::list::Key>& keys);

// One summary of `card` at `now_ms`. `outgoing` is set for the lists of sent
// mail and drafts, which show whom the mail went to and never show it unread.
orvel_core::Result<orvel_api::list::Summary, Fault> summary_in(
    orvel_store::Store& store, orvel_api::mail::Card card, std::int64_t now_ms, bool fresh,
    orvel_store::projection::Addresses addresses, const Owners& owners, bool outgoing);

// The summaries of a page of cards, each with its fresh flag, in page order:
// one read of the page's addresses and one clock reading for all. Invalid
// when a conversation has no addresses.
orvel_core::Result<std::vector<orvel_api::list::Summary>, Fault> page_summaries(
    orvel_store::Store& store, orvel_store::projection::Page page, const Owners& owners);

// Whether the text speaks of a code or a password ("code", "password" or
// "otp" anywhere, ASCII letters compared without case).
bool says_code(std::string_view text);

// Whether mail dated `date_ms` is recent enough at `now_ms` for the impostor
// check: from 7,199,999 ms old to 3,900,000 ms in the future.
constexpr bool impostor_window(std::int64_t now_ms, std::int64_t date_ms) {
  std::int64_t age = 0;
  return !__builtin_sub_overflow(now_ms, date_ms, &age) && age >= -3900000 && age <= 7199999;
}

// Whether mail dated `date_ms` is recent enough at `now_ms` for its sign-in
// facts: under an hour old and at most five minutes in the future.
constexpr bool signin_window(std::int64_t now_ms, std::int64_t date_ms) {
  std::int64_t age = 0;
  return !__builtin_sub_overflow(now_ms, date_ms, &age) && age >= -300000 && age <= 3599999;
}

}  // namespace orvel_engine::list
