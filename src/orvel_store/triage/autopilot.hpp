#pragma once

// Records of the autopilot's rule store (rules.cpp): the runs of rules on
// mail with how to undo them, and the mail a rule may act on.

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <optional>
#include <variant>
#include <vector>

#include "orvel_api/list.hpp"
#include "orvel_api/rules.hpp"
#include "orvel_api/rules_match.hpp"
#include "orvel_core/json/describe.hpp"
#include "orvel_core/json/tagged.hpp"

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

// A RunOp is read from its object, members in any order and others skipped,
// or from the pair [kind, op] ("snooze" taking null or nothing as its op).
template <class Src>
bool json_read(Src& s, RunOp& out) {
  namespace json = orvel_core::json;
  if (s.peek() != json::Peek::Array) return json::detail::read_internal(s, out);
  if (!s.begin_array()) return false;
  bool first = true;
  int r = s.next_element(first);
  if (r < 0) return false;
  if (r == 0) return s.fail("an undo step needs its kind");
  std::string kind;
  if (!json::read(s, kind)) return false;
  std::optional<std::int64_t> op;
  r = s.next_element(first);
  if (r < 0) return false;
  if (r > 0) {
    if (!json::read(s, op)) return false;
    r = s.next_element(first);
    if (r < 0) return false;
    if (r > 0) return s.fail("an undo step is a kind and an op");
  }
  if (kind == RunOp::Snooze::tag) {
    out = RunOp::Snooze{};
  } else if (kind == RunOp::Mail::tag || kind == RunOp::Local::tag) {
    if (!op) return s.fail("missing field `op`");
    if (kind == RunOp::Mail::tag) out = RunOp::Mail{*op};
    else out = RunOp::Local{*op};
  } else {
    return s.fail("unknown variant `" + kind + "`, expected one of `mail`, `local`, `snooze`");
  }
  return s.end_array();
}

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

// One result row of the run queries: seq, rule, account, conversation,
// message, subject, sender, at_ms, did, ops, undone, firing.
using RunColumns = std::tuple<std::int64_t, std::string, std::string, std::string, std::string, std::string,
                              std::string, std::int64_t, std::string, std::string, bool, std::int64_t>;
// A stored run; `did` or `ops` that do not read are empty.
RunRow run_row(RunColumns&& row);

// One result row of the mail queries: arrival seq, account, message,
// conversation, date_ms, sender name, sender address, the To and Cc
// addresses as a JSON array, subject, signal bits, attachment, bundle name,
// excerpt.
using MailColumns = std::tuple<std::int64_t, std::string, std::string, std::string, std::int64_t, std::string,
                               std::string, std::string, std::string, std::int64_t, bool, std::string, std::string>;
RuleMail rule_mail(MailColumns&& row);

}  // namespace orvel_store::autopilot
