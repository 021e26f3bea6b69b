#pragma once

// Follow-up reminders: a conversation comes back when nobody has answered.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "orvel_api/list.hpp"
#include "orvel_core/json/describe.hpp"

namespace orvel_api::followup {

struct FollowUp {
  std::string a;
  std::optional<std::string> conversation;  // none while waiting on an unsent draft
  std::optional<std::string> draft;         // the draft it was set on
  int64_t after_ms = 0;  // a message from someone else after this counts as an answer
  int64_t until_ms = 0;
  int64_t at_ms = 0;
  std::string state;  // "waiting" or "returned"
  std::optional<int64_t> returned_ms;
  bool operator==(const FollowUp&) const = default;
};
ORVEL_RECORD(FollowUp, a, conversation, draft, after_ms, until_ms, at_ms, state, returned_ms)

// What a follow-up command names. Only ever read. Once a draft's message has
// gone out, its follow-up is named by the conversation alone.
struct FollowTarget {
  struct Conversation {
    static constexpr std::string_view tag = "Conversation";
    list::Key value;
    bool operator==(const Conversation&) const = default;
  };
  // A draft that has not gone out yet.
  struct Draft {
    static constexpr std::string_view tag = "Draft";
    std::string account;
    std::string id;
    bool operator==(const Draft&) const = default;
  };
  using Variant = std::variant<Conversation, Draft>;
  Variant v;

  FollowTarget() = default;
  template <class A>
    requires std::is_constructible_v<Variant, A&&>
  FollowTarget(A&& a) : v(std::forward<A>(a)) {}
  bool operator==(const FollowTarget&) const = default;
};
ORVEL_RECORD(FollowTarget::Draft, account, id)
ORVEL_SUM(FollowTarget)

}  // namespace orvel_api::followup
