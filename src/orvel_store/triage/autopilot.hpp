#pragma once

// Records of the autopilot's rule store (rules.cpp): the runs of rules on
// mail with how to undo them, and the mail a rule may act on.

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "orvel_api/list.hpp"
#include "orvel_api/rules.hpp"
#include "orvel_api/rules_match.hpp"
#include "orvel_core/json/describe.hpp"

namespace orvel_store::autopilot {

// One undo step of a run: a queued mail action's write group, a local edit
// of the journal, or a snooze of the conversation.
struct RunOp {
  struct Mail {
    static constexpr std::string_view tag = "mail";
    std::int64_t op;
    bool operator==(const Mail&) const = default;
  };
  struct Local {
    static constexpr std::string_view tag = "local";
    std::int64_t op;
    bool operator==(const Local&) const = default;
  };
  struct Snooze {
    static constexpr std::string_view tag = "snooze";
    bool operator==(const Snooze&) const = default;
  };
  using Variant = std::variant<Mail, Local, Snooze>;
  Variant v;
  static constexpr orvel_core::json::SumOpts json_sum{orvel_core::json::Tagging::Internal, "kind"};

  RunOp() = default;
  template <class A>
    requires std::is_constructible_v<Variant, A&&>
  RunOp(A&& a) : v(std::forward<A>(a)) {}
  bool operator==(const RunOp&) const = default;
};
ORVEL_RECORD(RunOp::Mail, op)
ORVEL_RECORD(RunOp::Local, op)
ORVEL_SUM(RunOp)

// A run to record; `firing` 0 starts a firing of its own.
struct NewRun {
  std::string rule;
  std::string a;
  std::string conversation;
  std::string entry;
  std::string subject;
  std::string sender;
  std::vector<orvel_api::rules::Action> did;
  std::vector<RunOp> ops;
  std::int64_t at_ms = 0;
  std::int64_t firing = 0;
};

struct RunRow {
  std::int64_t seq = 0;
  std::string rule;
  orvel_api::list::Key key;
  std::string entry;
  std::string subject;
  std::string sender;
  std::int64_t at_ms = 0;
  std::vector<orvel_api::rules::Action> did;
  std::vector<RunOp> ops;
  bool undone = false;
  std::int64_t firing = 0;
};

struct RunGroup {
  std::int64_t firing = 0;
  std::vector<RunRow> runs;  // newest first
};

// One message a rule may act on, with what the rule's conditions test.
struct RuleMail {
  std::int64_t seq = 0;  // its arrival; 0 for mail of the inbox list
  std::string a;
  std::string entry;
  std::string conversation;
  std::int64_t date_ms = 0;
  orvel_api::rules::Facts facts;
};

}  // namespace orvel_store::autopilot
