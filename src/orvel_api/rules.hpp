#pragma once

// Autopilot rules: what a rule looks for in a mail and what it does, how a
// rule sentence was read, what a rule would match, and the rules with their
// recent firings.

#include <array>
#include <boost/describe.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "orvel_api/list.hpp"
#include "orvel_core/json/describe.hpp"

namespace orvel_api::rules {

// The kind of a mail, from its conversation's bundle.
enum class MailKind : uint8_t { Person, Receipt, Delivery, Newsletter, Notification, Promotion, Social };
BOOST_DESCRIBE_ENUM(MailKind, Person, Receipt, Delivery, Newsletter, Notification, Promotion, Social)

// One condition a mail must meet. Tagged by "is", content under "value".
struct Condition {
  struct From {
    static constexpr std::string_view tag = "from";
    std::string value;
    bool operator==(const From&) const = default;
  };
  struct To {
    static constexpr std::string_view tag = "to";
    std::string value;
    bool operator==(const To&) const = default;
  };
  struct Subject {
    static constexpr std::string_view tag = "subject";
    std::string value;
    bool operator==(const Subject&) const = default;
  };
  struct Words {
    static constexpr std::string_view tag = "words";
    std::string value;
    bool operator==(const Words&) const = default;
  };
  struct Kind {
    static constexpr std::string_view tag = "kind";
    MailKind value;
    bool operator==(const Kind&) const = default;
  };
  struct List {
    static constexpr std::string_view tag = "list";
    bool operator==(const List&) const = default;
  };
  struct Attachment {
    static constexpr std::string_view tag = "attachment";
    bool operator==(const Attachment&) const = default;
  };
  static constexpr orvel_core::json::SumOpts json_sum{orvel_core::json::Tagging::Adjacent, "is", "value"};
  using Variant = std::variant<From, To, Subject, Words, Kind, List, Attachment>;
  Variant v;

  Condition() = default;
  template <class A>
  requires std::is_constructible_v<Variant, A&&> Condition(A&& a) : v(std::forward<A>(a)) {}
  bool operator==(const Condition&) const = default;
};
ORVEL_SUM(Condition)

// What is done to a matching conversation. Tagged by "do", content under "value".
struct Action {
  struct Label {
    static constexpr std::string_view tag = "label";
    std::string value;
    bool operator==(const Label&) const = default;
  };
  struct Done {
    static constexpr std::string_view tag = "done";
    bool operator==(const Done&) const = default;
  };
  struct Star {
    static constexpr std::string_view tag = "star";
    bool operator==(const Star&) const = default;
  };
  struct Read {
    static constexpr std::string_view tag = "read";
    bool operator==(const Read&) const = default;
  };
  // Out of the inbox until the time the text names.
  struct Remind {
    static constexpr std::string_view tag = "remind";
    std::string value;
    bool operator==(const Remind&) const = default;
  };
  static constexpr orvel_core::json::SumOpts json_sum{orvel_core::json::Tagging::Adjacent, "do", "value"};
  using Variant = std::variant<Label, Done, Star, Read, Remind>;
  Variant v;

  Action() = default;
  template <class A>
  requires std::is_constructible_v<Variant, A&&> Action(A&& a) : v(std::forward<A>(a)) {}
  bool operator==(const Action&) const = default;
};
ORVEL_SUM(Action)

// How a rule sentence was read.
struct Reading {
  std::vector<Condition> when;
  std::vector<Action> then;
  std::vector<std::string> unread;  // pieces placed in no condition and no action
  bool operator==(const Reading&) const = default;
};
ORVEL_RECORD(Reading, when, then, unread)

// What a rule would match.
struct RuleMatches {
  std::vector<list::Key> keys;  // at most 50
  uint64_t total = 0;
  uint64_t scanned = 0;
  bool operator==(const RuleMatches&) const = default;
};
ORVEL_RECORD(RuleMatches, keys, total, scanned)

struct Rule {
  std::string id;
  std::string said;  // as the person wrote it
  std::vector<Condition> when;
  std::vector<Action> then;
  std::optional<std::string> account;  // none: every account
  bool on = false;
  int64_t revision = 0;
  int64_t changed_ms = 0;
  bool operator==(const Rule&) const = default;
};
ORVEL_RECORD(Rule, id, said, when, then, account, on, revision, changed_ms)

// One firing of a rule.
struct RuleRun {
  int64_t seq = 0;  // undone by this number
  std::string rule;
  list::Key key;
  std::string subject;
  std::string from;
  int64_t at_ms = 0;
  std::vector<Action> did;
  bool undone = false;
  bool undoable = false;
  uint64_t conversations = 0;
  static constexpr orvel_core::json::FieldOpts json_fields[] = {
      {"conversations", {}, orvel_core::json::Presence::Defaulted}};
  bool operator==(const RuleRun&) const = default;
};
ORVEL_RECORD(RuleRun, seq, rule, key, subject, from, at_ms, did, undone, undoable, conversations)

struct Autopilot {
  std::vector<Rule> rules;
  std::vector<RuleRun> runs;  // recent firings
  bool operator==(const Autopilot&) const = default;
};
ORVEL_RECORD(Autopilot, rules, runs)

}  // namespace orvel_api::rules

template <>
inline constexpr std::array<std::string_view, 7> orvel_core::json::enum_texts<orvel_api::rules::MailKind> = {
    "person", "receipt", "delivery", "newsletter", "notification", "promotion", "social"};
