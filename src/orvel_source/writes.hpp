#pragma once

// The write-back records: the operation `apply` carries out on the server,
// its per-message results, the probe of what the server now holds, and where
// a moved message went.

#include <boost/describe.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "orvel_core/json/describe.hpp"

namespace orvel_source {

// A message an operation or probe names.
struct Target {
  std::string id;                   // entry id
  std::optional<std::string> hint;  // the provider's own, when it has one
  bool operator==(const Target&) const = default;
};
ORVEL_RECORD(Target, id, hint)

// A message entering or leaving a collection. Valid only when the flags differ.
struct MembershipChange {
  std::string entry;     // the target's entry id
  std::string box;       // collection id
  bool prior = false;    // lay in the collection before
  bool desired = false;  // should lie there after
  bool operator==(const MembershipChange&) const = default;
};
ORVEL_RECORD(MembershipChange, entry, box, prior, desired)

// What an operation does. The order of the kinds is fixed.
struct Action {
  struct Read {  // the message is read (the opposite of the desired unread state)
    static constexpr std::string_view tag = "Read";
    bool value;
    bool operator==(const Read&) const = default;
  };
  struct Star {
    static constexpr std::string_view tag = "Star";
    bool value;
    bool operator==(const Star&) const = default;
  };
  struct AddLabel {  // the label's collection id
    static constexpr std::string_view tag = "AddLabel";
    std::string value;
    bool operator==(const AddLabel&) const = default;
  };
  struct RemoveLabel {
    static constexpr std::string_view tag = "RemoveLabel";
    std::string value;
    bool operator==(const RemoveLabel&) const = default;
  };
  struct Move {  // collection ids
    static constexpr std::string_view tag = "Move";
    std::string from;
    std::string to;
    bool operator==(const Move&) const = default;
  };
  struct Archive {
    static constexpr std::string_view tag = "Archive";
    bool operator==(const Archive&) const = default;
  };
  struct Restore {  // also an untrash
    static constexpr std::string_view tag = "Restore";
    bool operator==(const Restore&) const = default;
  };
  struct Trash {
    static constexpr std::string_view tag = "Trash";
    bool operator==(const Trash&) const = default;
  };
  using Variant = std::variant<Read, Star, AddLabel, RemoveLabel, Move, Archive, Restore, Trash>;
  Variant v;

  Action() = default;
  template <class A>
  requires std::is_constructible_v<Variant, A&&> Action(A&& a) : v(std::forward<A>(a)) {}
  bool operator==(const Action&) const = default;
};
ORVEL_SUM(Action)
ORVEL_RECORD(Action::Move, from, to)

// The argument of apply.
struct BoundOperation {
  std::string id;  // a queued write's number in decimal, "-" first when negative
  std::vector<Target> targets;
  std::vector<MembershipChange> changes;
  Action action;
  bool operator==(const BoundOperation&) const = default;
};
ORVEL_RECORD(BoundOperation, id, targets, changes, action)

// How an operation ended for one target. The numbering is fixed; the engine
// records 2 and 4 alike as conflicts.
enum class Outcome : uint8_t {
  Applied,
  Satisfied,  // the message was already as desired
  Conflict,
  Gone,      // no such message
  Rejected,  // the provider refused the change for this message
  Uncertain,
  CopiedUnconfirmed,  // a copy was made whose result could not be confirmed
};
BOOST_DESCRIBE_ENUM(Outcome, Applied, Satisfied, Conflict, Gone, Rejected, Uncertain,
                    CopiedUnconfirmed)

struct TargetResult {
  std::string id;                          // the target's entry id
  std::optional<std::string> replacement;  // the message's new entry id, when it got one
  Outcome outcome = Outcome::Applied;
  bool operator==(const TargetResult&) const = default;
};
ORVEL_RECORD(TargetResult, id, replacement, outcome)

// The answer of apply: one result per target, in target order.
using ApplyReport = std::vector<TargetResult>;

// The argument of probe.
struct ProbeRequest {
  std::vector<Target> targets;
  std::optional<std::string> options;  // the engine leaves it absent; providers ignore it
  bool operator==(const ProbeRequest&) const = default;
};
ORVEL_RECORD(ProbeRequest, targets, options)

// Where a moved message is now, as locate_move finds it.
struct MoveFate {
  struct Unmoved {  // still where it was: the move did not happen
    static constexpr std::string_view tag = "Unmoved";
    bool operator==(const Unmoved&) const = default;
  };
  struct Moved {  // its new entry id
    static constexpr std::string_view tag = "Moved";
    std::string value;
    bool operator==(const Moved&) const = default;
  };
  struct Undetermined {
    static constexpr std::string_view tag = "Undetermined";
    bool operator==(const Undetermined&) const = default;
  };
  using Variant = std::variant<Unmoved, Moved, Undetermined>;
  Variant v;

  MoveFate() = default;
  template <class A>
  requires std::is_constructible_v<Variant, A&&> MoveFate(A&& a) : v(std::forward<A>(a)) {}
  bool operator==(const MoveFate&) const = default;
};
ORVEL_SUM(MoveFate)

// A message whose move to some folder may have happened, with the witness
// taken for it before the move.
struct WitnessedMove {
  std::string entry;
  std::string witness;
  bool operator==(const WitnessedMove&) const = default;
};

}  // namespace orvel_source
