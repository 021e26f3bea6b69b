#pragma once

// Recent inbox mail grouped by sender, so that whole senders can be kept, let
// in or kept out at once; and the decision a person records about a sender.

#include <array>
#include <boost/describe.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "orvel_api/mail.hpp"
#include "orvel_core/json/describe.hpp"

namespace orvel_api::answer {

// One sender's recent inbox conversations of one account.
struct SenderGroup {
  std::string account;                     // the account whose inbox was grouped
  std::string sender;                      // the address, trimmed, lower case
  std::string name;                        // display name on the newest message, else the address
  std::vector<std::string> conversations;  // newest first (equal dates by id)
  uint32_t unread = 0;                     // how many of them are unread
  int64_t latest_ms = 0;                   // date of the newest conversation
  std::string subject;                     // title of the newest conversation
  // (message id, its conversation id, its unsubscribe means) of the first of
  // the group's messages that offers a way out.
  std::optional<std::tuple<std::string, std::string, mail::Unsubscribe>> unsubscribe;
  bool operator==(const SenderGroup&) const = default;
};
ORVEL_RECORD(SenderGroup, account, sender, name, conversations, unread, latest_ms, subject,
             unsubscribe)

// What a person decided about a sender. Stored as its JSON text.
enum class SenderChoiceKind : uint8_t {
  Keep,  // wanted: left out of the sender groups from then on
  Yes,   // let in: the screener's held conversations go back to the inbox
  No,    // turned away: released from the screener, not back to the inbox
};
BOOST_DESCRIBE_ENUM(SenderChoiceKind, Keep, Yes, No)

}  // namespace orvel_api::answer

template <>
inline constexpr std::array<std::string_view, 3>
    orvel_core::json::enum_texts<orvel_api::answer::SenderChoiceKind> = {"keep", "yes", "no"};
