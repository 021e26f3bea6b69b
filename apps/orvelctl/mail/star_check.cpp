#include "orvelctl/mail/star_check.hpp"

#include <ostream>
#include <string>

#include "orvel_api/command/accounts.hpp"
#include "orvel_api/command/command.hpp"
#include "orvel_api/command/reading.hpp"
#include "orvelctl/engine_words.hpp"

namespace orvelctl::engine::google {

namespace cmd = orvel_api::command;
using orvel_api::answer::Answer;
using orvel_core::Err;

namespace {

const char* yes(bool b) { return b ? "true" : "false"; }

// The local and Gmail's star of the message, both expected to be `starred`.
Outcome compare(Link& link, const std::string& account, const std::string& message, std::string_view label,
                bool starred) {
  ORVEL_TRY_ASSIGN(auto reply, link.ask_id(cmd::CompareGoogleStar{account, message}));
  const auto* star = std::get_if<Answer::GoogleStar>(&reply.second.v);
  if (star == nullptr) return Err(std::string("invalid star comparison"));
  link.out() << "state=" << label << " local_starred=" << yes(star->local) << " server_starred=" << yes(star->server)
             << " match=" << yes(star->local == star->server) << '\n';
  if (star->local != starred || star->server != starred)
    return Err(std::string("star state did not match the expected value"));
  return {};
}

// The action's one job, applied.
Outcome receipt(Link& link, std::int64_t action) {
  ORVEL_TRY_ASSIGN(auto reply, link.ask_id(cmd::MailReceipt{action}));
  const auto* jobs = std::get_if<Answer::MailReceipt>(&reply.second.v);
  if (jobs == nullptr) return Err(std::string("invalid receipt"));
  if (jobs->value.size() != 1) return Err(std::string("unexpected target count"));
  const auto& state = jobs->value.front().state;
  link.out() << "action_id=" << action << " state=" << state << '\n';
  if (state != "applied") return Err(std::string("action not applied"));
  return {};
}

}  // namespace

Outcome star_check(Link& link, std::string_view account_word, std::string_view message_word) {
  const std::string account(account_word);
  const std::string message(message_word);
  ORVEL_TRY(compare(link, account, message, "before", false));
  ORVEL_TRY_ASSIGN(auto starred, link.ask_id(cmd::StarGoogleMessage{account, message}));
  const auto* action = std::get_if<Answer::Action>(&starred.second.v);
  if (action == nullptr) return Err(std::string("message not changed"));
  const std::int64_t id = action->value;
  link.out() << "action_id=" << id << " state=queued\n";

  auto star_phase = [&]() -> Outcome {
    ORVEL_TRY(link.ask_id(cmd::SyncPages{account, 1}));
    ORVEL_TRY(receipt(link, id));
    return compare(link, account, message, "after-star", true);
  };
  const Outcome starring = star_phase();

  // The undo is tried whenever the star was taken, whatever the checks said.
  auto undo_phase = [&]() -> Outcome {
    ORVEL_TRY_ASSIGN(auto undone, link.ask_id(cmd::UndoMail{id}));
    if (const auto* undo = std::get_if<Answer::Action>(&undone.second.v)) {
      const std::int64_t back = undo->value;
      link.out() << "action_id=" << back << " state=undo-requested\n";
      ORVEL_TRY(link.ask_id(cmd::SyncPages{account, 1}));
      ORVEL_TRY(receipt(link, back));
      return compare(link, account, message, "after-undo", false);
    }
    if (std::holds_alternative<Answer::Undone>(undone.second.v)) {
      link.out() << "action_id=" << id << " state=no-compensation\n";
      return {};
    }
    return Err(std::string("invalid undo receipt"));
  };
  const Outcome undoing = undo_phase();
  if (!undoing) return undoing;
  return starring;
}

Outcome star_check_call(Call& call) {
  ClientLink link(call.client);
  return star_check(link, call.words[2], call.words[3]);
}

}  // namespace orvelctl::engine::google
