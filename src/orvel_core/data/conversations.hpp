#pragma once

// The scripted person-to-person conversations of the demonstration mailbox:
// a constant table of 44 conversations, and the routine that turns one of
// them into a model thread placed in time before the clock's now. Pure apart
// from the random state it is lent; any thread.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "orvel_core/model.hpp"
#include "orvel_core/time.hpp"

namespace orvel_core::data::conversations {

// An attached file: its name and size in KiB.
struct File {
  std::string_view name;
  uint64_t kib = 0;
};

// A calendar invitation, placed relative to the clock's local today.
struct Meeting {
  std::string_view title;
  std::string_view location;
  int64_t day = 0;       // days after today
  uint64_t minutes = 0;  // duration
  uint32_t hour = 0;     // local start time
  uint32_t minute = 0;
};

// One scripted message. People are named by cast key; "me" is the owner.
struct Msg {
  std::string_view from;
  std::optional<std::span<const std::string_view>> to;  // none: everyone in the conversation
  std::span<const std::string_view> cc;
  std::string_view body;  // empty when `html` is given
  std::optional<std::string_view> html;
  std::span<const File> files;
  std::optional<Meeting> invite;
};

// One scripted conversation.
struct Conv {
  std::string_view account;  // account key
  std::string_view subject;
  std::optional<std::string_view> folder;  // none: the inbox
  std::span<const std::string_view> labels;
  std::span<const Msg> messages;                // oldest first
  double hours_ago = 0;                         // age of the last message
  std::optional<std::span<const double>> gaps;  // hours between messages, aligned with the end
  bool unread = false;
  bool starred = false;
  bool late = false;  // built after the automated mail and the cards
};

extern const std::array<Conv, 44> THREADS;

}  // namespace orvel_core::data::conversations

namespace orvel_core::data {

// The thread of `conv` in `account` (the account `conv.account` names), with
// the id `id`, its last message `hours_ago` before the clock's now. Without
// `gaps` the earlier messages are spaced by draws on `state`, one per
// message; with them the state is left alone.
model::Thread script_thread(const model::Account& account, const conversations::Conv& conv,
                            model::ThreadId id, const time::LocalClock& clock, uint32_t& state);

}  // namespace orvel_core::data
