#pragma once

// One replicated item of a page: a change of one account that a follower
// takes over from the lead. It travels as a JSON object with exactly one
// member, named by the item's kind, whose value is the kind's fields (or, for
// a catalog, a setting row and a draft, the carried record itself).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "orvel_api/bytes.hpp"
#include "orvel_core/json/record.hpp"
#include "orvel_core/json/value.hpp"
#include "orvel_mail/draft.hpp"
#include "orvel_source/error.hpp"
#include "orvel_store/repl/catalog.hpp"
#include "orvel_store/repl/entry.hpp"

namespace orvel_store::repl {

// How the lead's copy of a handed write job ended. The first six are the
// write-back queue's final states; Returned: the lead gave the job back.
enum class Outcome : uint8_t { Applied, Satisfied, Conflict, Rejected, Gone, Canceled, Returned };
BOOST_DESCRIBE_ENUM(Outcome, Applied, Satisfied, Conflict, Rejected, Gone, Canceled, Returned)

// What became of a relayed send; the same words as the lead's `relay_origin`.
enum class SentState : uint8_t { Accepted, Unconfirmed, Rejected };
BOOST_DESCRIBE_ENUM(SentState, Accepted, Unconfirmed, Rejected)

// The replicated setting tables.
enum class ValueTable : uint8_t { Snoozes, ImageSender, Unsubscribed, DefaultFrom, RoleOverride, Pins, Outbox };
BOOST_DESCRIBE_ENUM(ValueTable, Snoozes, ImageSender, Unsubscribed, DefaultFrom, RoleOverride, Pins, Outbox)

}  // namespace orvel_store::repl

template <>
inline constexpr std::array<std::string_view, 7> orvel_core::json::enum_texts<orvel_store::repl::Outcome> = {
    "applied", "satisfied", "conflict", "rejected", "gone", "canceled", "returned"};
template <>
inline constexpr std::array<std::string_view, 3> orvel_core::json::enum_texts<orvel_store::repl::SentState> = {
    "accepted", "unconfirmed", "rejected"};
template <>
inline constexpr std::array<std::string_view, 7> orvel_core::json::enum_texts<orvel_store::repl::ValueTable> = {
    "snoozes", "image_sender", "unsubscribed", "default_from", "role_override", "pins", "outbox"};

namespace orvel_store::repl {

// One row of a replicated setting table. No page carries these yet; the
// appliers refuse them.
struct Value {
  ValueTable table = ValueTable::Snoozes;
  std::vector<std::string> key;  // what identifies the row within its table
  std::optional<orvel_core::json::Value> row;
  int64_t at_ms = 0;
  std::string server;  // the computer that made the change
  bool deleted = false;
  bool operator==(const Value&) const = default;
};
ORVEL_RECORD(Value, table, key, row, at_ms, server, deleted)

// One compose draft (the `compose_draft` row). No page carries these yet; the
// appliers refuse them.
struct DraftItem {
  std::string id;
  int64_t revision = 0;
  std::optional<orvel_mail::Draft> draft;
  int64_t at_ms = 0;
  std::string server;
  bool deleted = false;
  std::optional<int64_t> sent;
  bool operator==(const DraftItem&) const = default;
};
ORVEL_RECORD(DraftItem, id, revision, draft, at_ms, server, deleted, sent)

struct Item {
  // An entry of the account got a new id.
  struct Rebind {
    static constexpr std::string_view tag = "Rebind";
    std::string from;
    std::string to;
    bool operator==(const Rebind&) const = default;
  };
  // The whole current state of one conversation; none when it no longer
  // exists on the lead, which tells the follower to remove it.
  struct Conversation {
    static constexpr std::string_view tag = "Conversation";
    std::string id;
    std::optional<repl::Conversation> state;
    bool operator==(const Conversation&) const = default;
  };
  // The stored content of one part of one entry.
  struct Body {
    static constexpr std::string_view tag = "Body";
    std::string entry;
    std::string part;
    orvel_api::bytes::Bytes original;
    std::optional<std::string> readable;
    bool operator==(const Body&) const = default;
  };
  struct Catalog {
    static constexpr std::string_view tag = "Catalog";
    repl::Catalog value;
    bool operator==(const Catalog&) const = default;
  };
  // The lead's result for a write job a follower handed to it.
  struct Outcome {
    static constexpr std::string_view tag = "Outcome";
    std::string origin;  // the computer that handed the job
    int64_t j;           // the job's number there
    uint64_t term;       // the lead term it was handed under
    repl::Outcome state;
    std::optional<std::string> reason;
    std::optional<std::string> replacement;  // the entry's new id when the write gave it one
    bool operator==(const Outcome&) const = default;
  };
  struct Value {
    static constexpr std::string_view tag = "Value";
    repl::Value value;
    bool operator==(const Value&) const = default;
  };
  struct Draft {
    static constexpr std::string_view tag = "Draft";
    DraftItem value;
    bool operator==(const Draft&) const = default;
  };
  // The lead's result for a send a follower relayed to it.
  struct Sent {
    static constexpr std::string_view tag = "Sent";
    std::string origin;  // the computer that relayed it
    std::string mid;     // the key of its submission there
    SentState state;
    std::optional<orvel_source::SendFailure> failure;  // with Rejected
    bool operator==(const Sent&) const = default;
  };

  // In this order: the index is the kind's number.
  using Variant = std::variant<Rebind, Conversation, Body, Catalog, Outcome, Value, Draft, Sent>;
  Variant v;

  Item() = default;
  template <class A>
  requires std::is_constructible_v<Variant, A&&> Item(A&& a) : v(std::forward<A>(a)) {}

  bool operator==(const Item&) const = default;
};
ORVEL_SUM(Item)
ORVEL_RECORD(Item::Rebind, from, to)
ORVEL_RECORD(Item::Conversation, id, state)
ORVEL_RECORD(Item::Body, entry, part, original, readable)
ORVEL_RECORD(Item::Outcome, origin, j, term, state, reason, replacement)
ORVEL_RECORD(Item::Sent, origin, mid, state, failure)

}  // namespace orvel_store::repl
