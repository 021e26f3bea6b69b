#pragma once

// A rule sentence read by the agent server when the plain reader left words
// over: the decision request of six fixed questions (kind, sender, label,
// and whether the rule archives, stars or marks read) offering only words of
// the sentence, the job that sends it, and the merge of confident answers
// into the plain reading where it has nothing of that sort. Every failure
// ends in no merged reading; nothing is logged.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "orvel_api/answer/morvane.hpp"
#include "orvel_api/rules.hpp"
#include "orvel_core/json/value.hpp"
#include "orvel_engine/worker/agents/morvane.hpp"
#include "orvel_engine/worker/jobs/done.hpp"

namespace orvel_engine::worker::autopilot {

inline constexpr std::string_view kDecisionsRoute = "/api/experimental/generate/decisions";

// The words a sender or a label answer may name, in the order found.
struct Offered {
  std::vector<std::string> senders;  // at most 8
  std::vector<std::string> labels;   // at most 30: quoted phrases, then capitalised words
};
Offered offered_words(std::string_view sentence);

// The decision request for `sentence` with the chosen model.
orvel_core::json::Value rule_request(std::string_view sentence, const orvel_api::answer::MorvaneModel& model);

// `plain` with what the confident answers add; none when they add nothing
// or are not one per question.
std::optional<orvel_api::rules::Reading> merge_rule(const orvel_api::rules::Reading& plain,
                                                    const orvel_core::json::Value& request,
                                                    orvel_core::json::Elements answers);

// Sends `request` through `call` and hands back the plain and merged readings
// for `id`, with the connection generation it started under.
boost::asio::awaitable<Done> read_rule(morvane::HttpCall call, morvane::Client client,
                                       orvel_core::json::Value request, orvel_api::rules::Reading plain,
                                       std::uint64_t id, std::uint64_t generation);

}  // namespace orvel_engine::worker::autopilot
