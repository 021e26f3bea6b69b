#include "orvelctl/mail/triage_commands.hpp"

#include <chrono>
#include <ostream>
#include <string>

#include "orvel_api/command/compose.hpp"
#include "orvel_api/command/reading.hpp"
#include "orvel_core/json/json.hpp"
#include "orvelctl/engine_client.hpp"
#include "orvelctl/usage.hpp"

namespace orvelctl::engine {

namespace cmd = orvel_api::command;
using orvel_api::answer::Answer;
using orvel_api::answer::Event;
using orvel_api::answer::SenderChoiceKind;
using orvel_api::fault::Fault;
using orvel_api::reader::UnsubscribeHow;
using orvel_core::Err;
using orvel_core::json::debug_text;

namespace {

Outcome triage_usage() {
  return Err(std::string(kUsage));
}

// What the unsubscribe request came to: an answer, or the debug text of why
// there is none.
orvel_core::Result<Answer, std::string> ask_keeping_fault(Link& link, cmd::Command command) {
  const auto limit = request_limit(command);
  auto id = link.submit(std::move(command));
  if (!id) return Err(debug_text(id.error()));
  // Fixed at submission, as for every other request.
  const Instant deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto event = link.next(deadline);
    if (!event) return Err(debug_text(std::string("engine request timed out")));
    if (auto* reply = std::get_if<Event::Reply>(&event->v); reply && reply->id == *id) {
      if (!reply->result) return Err(debug_text(reply->result.error()));
      return std::move(*reply->result);
    }
    if (event->is_stopped()) return Err(debug_text(Fault(Fault::Closed{})));
  }
}

}  // namespace

Outcome senders(Link& link, Words words) {
  if (words.size() != 1) return triage_usage();
  const auto started = std::chrono::steady_clock::now();
  ORVEL_TRY_ASSIGN(auto reply, link.ask_id(cmd::SenderGroups{}));
  const auto* groups = std::get_if<Answer::SenderGroups>(&reply.second.v);
  if (groups == nullptr) {
    link.out() << "senders=" << orvel_api::answer::debug_text(reply.second) << '\n';
    return {};
  }
  for (const auto& g : groups->value)
    link.out() << g.account << ' ' << g.sender << " conversations=" << g.conversations.size()
               << " unread=" << g.unread
               << " unsubscribe=" << (g.unsubscribe.has_value() ? "true" : "false")
               << " name=" << debug_text(g.name) << '\n';
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - started)
                      .count();
  link.out() << "groups=" << groups->value.size() << " ms=" << ms << '\n';
  return {};
}

Outcome screened(Link& link, Words words) {
  if (words.size() != 1) return triage_usage();
  ORVEL_TRY_ASSIGN(auto reply, link.ask_id(cmd::ScreenedSenders{}));
  const auto* held = std::get_if<Answer::Screened>(&reply.second.v);
  if (held == nullptr) {
    link.out() << "screened=" << orvel_api::answer::debug_text(reply.second) << '\n';
    return {};
  }
  for (const auto& g : held->senders)
    link.out() << g.account << ' ' << g.sender << " conversations=" << g.conversations.size()
               << " name=" << debug_text(g.name) << '\n';
  link.out() << "screener=" << (held->on ? "on" : "off") << " senders=" << held->senders.size()
             << '\n';
  return {};
}

Outcome screener(Link& link, Words words) {
  if (words.size() != 2) return triage_usage();
  if (words[1] != "on" && words[1] != "off") return Err(std::string("screener on|off"));
  // The line echoes the request; the answer is not read.
  ORVEL_TRY(link.ask_id(cmd::Screener{words[1] == "on"}));
  link.out() << "screener=" << words[1] << '\n';
  return {};
}

Outcome sender(Link& link, Words words) {
  if (words.size() != 4) return triage_usage();
  std::optional<SenderChoiceKind> choice;
  if (words[3] == "keep") choice = SenderChoiceKind::Keep;
  else if (words[3] == "yes") choice = SenderChoiceKind::Yes;
  else if (words[3] == "no") choice = SenderChoiceKind::No;
  else if (words[3] != "none") return Err(std::string("sender ACCOUNT ADDRESS keep|yes|no|none"));
  ORVEL_TRY(link.ask_id(cmd::SenderChoice{words[1], words[2], choice}));
  link.out() << "sender=" << words[2] << " choice=" << debug_text(choice) << '\n';
  return {};
}

Outcome unsubscribe(Link& link, Words words) {
  if (words.size() != 5) return triage_usage();
  UnsubscribeHow how;
  if (words[4] == "one-click") how = UnsubscribeHow::OneClick;
  else if (words[4] == "mail") how = UnsubscribeHow::Mail;
  else if (words[4] == "agent") how = UnsubscribeHow::Agent;
  else return Err(std::string("unsubscribe ACCOUNT THREAD MESSAGE one-click|mail|agent"));
  auto answer = ask_keeping_fault(
      link, cmd::Unsubscribe{orvel_api::list::Key(words[1], words[2]), words[3], how});
  // A refused unsubscribe is reported, not failed.
  if (!answer) {
    link.out() << "unsubscribe refused=" << answer.error() << '\n';
    return {};
  }
  if (const auto* sent = std::get_if<Answer::Submission>(&answer->v)) {
    std::optional<std::string> waiting;
    if (sent->value.waiting) waiting = std::string(sent->value.waiting->reason);
    link.out() << "unsubscribe=mail action_id=" << sent->value.id << " state=" << sent->value.state
               << " waiting=" << debug_text(waiting) << '\n';
    return {};
  }
  link.out() << "unsubscribe=" << orvel_api::answer::debug_text(*answer) << '\n';
  return {};
}

}  // namespace orvelctl::engine
