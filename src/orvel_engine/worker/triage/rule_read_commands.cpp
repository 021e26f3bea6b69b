// ReadRule on the owner: the plain reading answers at once unless words stay
// unread and the agent server can be asked; then the reading job answers,
// with the merged reading only when the connection is still the one it
// started under.

#include "orvel_api/rules_read.hpp"
#include "orvel_core/task/runtime.hpp"
#include "orvel_engine/worker/agents/morvane.hpp"
#include "orvel_engine/worker/owner.hpp"
#include "orvel_engine/worker/triage/rule_reading.hpp"
#include "orvel_engine/worker/triage/triager.hpp"
#include "orvel_store/store.hpp"

namespace orvel_engine::worker {

using orvel_api::answer::Answer;
using orvel_core::Err;
using orvel_core::Result;

Result<std::optional<Answer>, Fault> Triager::read_rule_sentence(std::uint64_t request, std::string_view sentence) {
  auto plain = orvel_api::rules::read(sentence);
  const auto now = [&] { return std::optional<Answer>(Answer(Answer::RuleReading{std::move(plain)})); };
  if (plain.unread.empty()) return now();
  auto& open = needs_.agent_link();
  open.load(owner_.store());
  const bool paused = open.link.until_ms && *open.link.until_ms > orvel_core::time::now_ms();
  if (!open.link.active || paused || open.due > morvane::Clock::now() || !open.link.model) return now();
  auto model = morvane::parse_model(*open.link.model);
  if (!model || !needs_.ensure_client() || !open.http) return now();
  auto* rt = orvel_core::task::Runtime::current();
  if (!rt) return now();
  auto asked = autopilot::rule_request(sentence, *model);
  owner_.jobs().spawn(rt->executor(), autopilot::read_rule(open.http, *open.client, std::move(asked), std::move(plain),
                                                           request, open.generation->load()));
  return std::optional<Answer>();
}

void Triager::finish_rule_read(std::uint64_t request, std::uint64_t generation, orvel_api::rules::Reading plain,
                               std::optional<orvel_api::rules::Reading> merged) {
  // A connect or disconnect since the job started: its reading is not used.
  if (generation != needs_.agent_link().generation->load()) merged.reset();
  owner_.reply(request, Outcome(Answer(Answer::RuleReading{merged ? std::move(*merged) : std::move(plain)})));
}

}  // namespace orvel_engine::worker
