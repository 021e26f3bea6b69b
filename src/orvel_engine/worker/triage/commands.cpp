// The arms of the triage commands: each hands the command's fields to its
// operation and answers with what that returns.

#include "orvel_engine/worker/owner.hpp"
#include "orvel_engine/worker/triage/triager.hpp"
#include "orvel_store/error.hpp"
#include "orvel_store/store.hpp"
#include "orvel_store/triage/triage.hpp"

namespace orvel_engine::worker {

namespace cmd = orvel_api::command;
using orvel_api::answer::Answer;
using orvel_core::Err;
using orvel_core::Result;

namespace {

using Arm = Result<std::optional<Answer>, Fault>;

Arm answered(Outcome outcome) {
  if (!outcome) return Err(std::move(outcome).error());
  return Arm(std::optional<Answer>(std::move(*outcome)));
}

}  // namespace

Result<std::optional<Answer>, Fault> Triager::triage_command(std::uint64_t id, cmd::Command& command) {
  auto& v = command.v;
  if (auto* c = std::get_if<cmd::Snooze>(&v)) {
    ORVEL_TRY(snooze(id, c->key, c->until_ms));
    return Arm(std::nullopt);
  }
  if (auto* c = std::get_if<cmd::Unsnooze>(&v)) return answered(unsnooze(c->value));
  if (auto* c = std::get_if<cmd::Snoozes>(&v)) {
    auto list = owner_.store().triage().snoozes(c->value ? std::optional<std::string_view>(*c->value) : std::nullopt);
    if (!list) return Err(orvel_store::to_fault(list.error()));
    return Arm(Answer(Answer::Snoozes{std::move(*list)}));
  }
  if (auto* c = std::get_if<cmd::FollowUp>(&v)) return answered(follow_up(c->target, c->until_ms));
  if (auto* c = std::get_if<cmd::Unfollow>(&v)) return answered(unfollow(c->value));
  if (auto* c = std::get_if<cmd::FollowUps>(&v)) return answered(follow_ups(c->value));
  if (auto* c = std::get_if<cmd::Mute>(&v)) return answered(mute(c->key, c->on));
  if (auto* c = std::get_if<cmd::Block>(&v)) return answered(block(c->address, c->name, c->on, c->from));
  if (std::holds_alternative<cmd::Quiet>(v)) return answered(quiet_list());
  if (auto* c = std::get_if<cmd::SenderChoice>(&v)) return answered(sender_choice(c->account, c->sender, c->choice));
  if (auto* c = std::get_if<cmd::Screener>(&v)) return answered(screener_set(c->on));
  return Err(Fault(Fault::Invalid{}));
}

}  // namespace orvel_engine::worker
