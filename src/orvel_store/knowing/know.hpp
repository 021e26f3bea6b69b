#pragma once

// The rows behind the answers over mail: the briefing's items, the passages a
// question is answered from, the waiting filter of the briefing and the
// full-text expression of one question term. Pure; any thread.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "orvel_api/list.hpp"

namespace orvel_store::know {

// One conversation of the briefing, described by its newest message.
struct Named {
  orvel_api::list::Key key;
  std::string address;              // the sender's address, empty when it has none
  std::string subject;              // the conversation's title
  std::optional<std::string> name;  // the sender's stored name, none when empty
  std::int64_t at_ms = 0;           // which time depends on the list holding it
  bool operator==(const Named&) const = default;
};

// A piece of a message that a question may be answered from.
struct Passage {
  std::string account;
  std::string conversation;
  std::string message;
  std::string address;  // the sender's address, empty when it has none
  std::optional<std::string> name;
  std::string text;
  std::int64_t date_ms = 0;
  bool operator==(const Passage&) const = default;
};

// The store's morning briefing: conversations with unread people's mail
// since the bound, today's invitations, snoozes coming back today and
// conversations the person waits in, each list with at most its own number
// of items.
struct Brief {
  std::vector<Named> overnight;  // newest first, at most 50
  std::uint64_t overnight_total = 0;
  std::vector<Named> today;  // at most 2
  std::vector<Named> back;   // at most 2
  std::vector<Named> waiting;  // at most 50
  std::uint64_t waiting_total = 0;
  bool operator==(const Brief&) const = default;
};

// The engine's doubt about a message of the briefing (account, message id,
// sender name, sender address, preview): true leaves it out, uncounted.
struct Doubt {
  std::function<bool(std::string_view, std::string_view, std::string_view, std::optional<std::string_view>,
                     std::string_view)>
      test;
};

// (account, conversation, time in ms), as Knowledge::waiting lists them.
using Waiting = std::tuple<std::string, std::string, std::int64_t>;

// The entries whose time is strictly before `bound_ms`, in their order.
std::vector<Waiting> before(std::vector<Waiting> waits, std::int64_t bound_ms);

// The full-text expression of one question term: a prefix search for one
// word of more than 3 characters, else the term's words as one phrase; none
// when the term has no letter or digit.
std::optional<std::string> term_expr(std::string_view term);

}  // namespace orvel_store::know
