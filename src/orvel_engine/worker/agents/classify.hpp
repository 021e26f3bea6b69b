#pragma once

// The question the agent server is asked about each new message: the text
// that stands for the message, the decision request around it (its two
// fixed questions, whether the message needs the person today and what kind
// of message it is), and the reading of the server's answer rows into a
// verdict's kind, importance and confidence. Pure computation.

#include <optional>
#include <string>
#include <string_view>

#include "orvel_api/answer/morvane.hpp"
#include "orvel_store/triage/verdicts.hpp"

namespace orvel_engine::worker::morvane {

// The route of the decision request.
inline constexpr std::string_view kDecisionsRoute = "/api/experimental/generate/decisions";

// The kinds a message may be given, in the order they are offered.
inline constexpr std::string_view kKinds[] = {"person", "action", "update", "marketing", "pitch"};

// The text that stands for one message: its From, Subject, Direct and
// Unsubscribe lines, an empty line, then its text with the query of every
// web address cut off.
std::string input(const orvel_store::verdict::Letter& letter);

// The decision request about `text` to `model`, as compact JSON; none when
// it cannot be written (the text is not UTF-8).
std::optional<std::string> decision_request(const orvel_api::answer::MorvaneModel& model, std::string_view text);

// What an answer settles.
struct Classified {
  std::string kind;  // one of kKinds
  double important = 0;
  double confidence = 0;
  bool operator==(const Classified&) const = default;
};

// The verdict of a 2xx answer body; none when the body cannot be read or
// does not settle both questions with values from 0 to 1 and a known kind.
std::optional<Classified> answers(std::string_view body);

}  // namespace orvel_engine::worker::morvane
