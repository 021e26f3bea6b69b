#include "orvelctl/mail/sending.hpp"

#include <algorithm>
#include <iostream>
#include <ostream>
#include <vector>

#include "orvelctl/engine_client.hpp"
#include "orvelctl/engine_words.hpp"
#include "orvelctl/mail/checks_words.hpp"
#include "orvelctl/mail/draft_words.hpp"
#include "orvelctl/mail/send_words.hpp"

namespace orvelctl::engine::sending {

namespace {

namespace cmd = orvel_api::command;
using orvel_api::answer::Answer;
using orvel_api::answer::Event;
using orvel_api::fault::Fault;
using orvel_core::Err;
using orvel_core::json::debug_text;

using Handler = Outcome (*)(Desk&, Words);

enum class Count { Exactly, AtLeast };
constexpr auto Exactly = Count::Exactly;
constexpr auto AtLeast = Count::AtLeast;
constexpr bool kFixture = true;

// One shape of a mail word: its fixed words ("*" stands for any one word),
// how many words it takes (the word itself included), whether only a fixture
// profile may use it, and its handler.
struct Row {
  std::vector<std::string_view> words;
  Count count;
  std::size_t n;
  Handler handler;
  bool fixture_only = false;

  bool matches(Words w) const {
    if (count == Count::Exactly ? w.size() != n : w.size() < n) return false;
    for (std::size_t i = 0; i < words.size(); ++i)
      if (words[i] != "*" && (i >= w.size() || w[i] != words[i])) return false;
    return true;
  }
};

const std::vector<Row>& table() {
  static const std::vector<Row> rows = {
      // drafts and their attachments
      {{"compose", "*"}, AtLeast, 2, compose},
      {{"draft-save", "*", "*"}, AtLeast, 3, draft_save},
      {{"draft-show", "*"}, Exactly, 2, draft_show},
      {{"draft-show", "*", "--recipients"}, Exactly, 3, draft_show},
      {{"draft-show", "*", "--parts"}, Exactly, 3, draft_show},
      {{"draft-show", "*", "--files"}, Exactly, 3, draft_show},
      {{"draft-show", "*", "--files", "--wait"}, Exactly, 4, draft_show},
      {{"draft-list", "*"}, Exactly, 2, draft_list},
      {{"draft-rows", "*"}, Exactly, 2, draft_rows},
      {{"draft-discard", "*", "*"}, Exactly, 3, draft_discard},
      {{"draft-undo-discard", "*", "*"}, Exactly, 3, draft_undo_discard},
      {{"draft-continue", "*", "*"}, Exactly, 3, draft_continue},
      {{"draft-flush", "*"}, Exactly, 2, draft_flush},
      {{"draft-resolve", "*"}, Exactly, 2, draft_resolve},
      {{"draft-cleanup", "*"}, Exactly, 2, draft_cleanup},
      {{"draft-follow", "*"}, Exactly, 2, draft_follow},
      {{"draft-type", "*"}, AtLeast, 2, draft_type},
      {{"attach", "*", "*"}, AtLeast, 3, attach},
      {{"attach-part", "*", "*", "*", "*"}, Exactly, 5, attach_part},
      {{"detach", "*", "*"}, Exactly, 3, detach},
      // sending, holding and following delivery
      {{"submit", "*", "*"}, Exactly, 3, submit, kFixture},
      {{"send-later", "*", "*", "*"}, Exactly, 4, send_later},
      {{"reschedule", "*", "*"}, Exactly, 3, reschedule},
      {{"later-now"}, Exactly, 1, later_now},
      {{"outgoing", "*"}, Exactly, 2, outgoing_word},
      {{"outgoing", "*", "--sync-first"}, Exactly, 3, outgoing_word},
      {{"outgoing-list", "*"}, Exactly, 2, outgoing_list},
      {{"undo-send", "*"}, Exactly, 2, undo_send},
      {{"cancel-send", "*"}, Exactly, 2, cancel_send},
      {{"discard-send", "*"}, Exactly, 2, discard_send},
      {{"send-anyway", "*"}, Exactly, 2, send_anyway},
      {{"retry-send", "*"}, Exactly, 2, retry_send, kFixture},
      {{"release", "*"}, Exactly, 2, release, kFixture},
      {{"send-watch", "*"}, AtLeast, 2, send_watch, kFixture},
      {{"send-follow", "*"}, AtLeast, 2, send_follow, kFixture},
      // send checks and the SMTP settings test
      {{"send-check", "*", "*"}, AtLeast, 3, checks::send_check},
      {{"smtp", "*"}, AtLeast, 2, checks::smtp},
      // identities, invitations and mailbox upkeep
      {{"identities", "*"}, Exactly, 2, checks::identities},
      {{"identities", "*", "--refresh"}, Exactly, 3, checks::identities},
      {{"default-from", "*", "*"}, Exactly, 3, checks::default_from},
      {{"sign-in-clients"}, Exactly, 1, checks::sign_in_clients},
      {{"step-check", "*"}, Exactly, 2, checks::step_check},
      {{"invitation", "*", "*"}, Exactly, 3, checks::invitation},
      {{"invitation-answer", "*", "*", "*", "*"}, Exactly, 5, checks::invitation_answer},
      {{"unreadable"}, AtLeast, 1, checks::unreadable},
      {{"unreadable-retry"}, AtLeast, 1, checks::unreadable_retry},
      {{"snoozed"}, AtLeast, 1, checks::snoozed},
      {{"snooze", "*", "*", "*"}, Exactly, 4, checks::snooze},
      {{"unsnooze", "*", "*"}, Exactly, 3, checks::unsnooze},
      {{"search-server", "*", "*"}, AtLeast, 3, checks::search_server},
      {{"look-up", "*", "*"}, AtLeast, 3, checks::look_up},
  };
  return rows;
}

// The engine's broadcasts, subscribed to on demand.
class EngineBroadcasts final : public Broadcasts {
 public:
  explicit EngineBroadcasts(Client& client) : client_(client) {}
  Receiver<orvel_api::reader::DraftChange> drafts() override {
    return client_.engine().subscribe_drafts();
  }
  Receiver<orvel_api::mail::OutgoingChange> outgoing() override {
    return client_.engine().subscribe_outgoing();
  }
  Receiver<orvel_api::reader::CheckProgress> send_checks() override {
    return client_.engine().subscribe_send_checks();
  }

 private:
  Client& client_;
};

}  // namespace

Outcome dispatch(Desk& desk, Words words) {
  if (words.empty()) return fail(std::string(kUnsupported));
  const auto& rows = table();
  const auto row = std::find_if(rows.begin(), rows.end(), [&](const Row& r) { return r.matches(words); });
  if (row == rows.end() || (row->fixture_only && !desk.fixture)) return fail(std::string(kUnsupported));
  return row->handler(desk, words);
}

Outcome dispatch_call(Call& call) {
  ClientLink link(call.client);
  EngineBroadcasts broadcasts(call.client);
  SteadyWaitClock clock;
  // The entry refuses --fixture, so no profile this program runs is a fixture
  // profile.
  Desk desk{link, broadcasts, clock, std::cin, call.profile, false};
  return dispatch(desk, call.words.subspan(1));
}

orvel_core::Result<orvel_mail::Draft, std::string> draft(Answer answer) {
  auto* d = std::get_if<Answer::Draft>(&answer.v);
  if (d == nullptr) return Err(std::string("invalid draft reply"));
  return std::move(d->value.draft);
}

orvel_core::Result<orvel_api::mail::Outgoing, std::string> outgoing(Answer answer) {
  auto* o = std::get_if<Answer::Submission>(&answer.v);
  if (o == nullptr) return Err(std::string("invalid submission reply"));
  return std::move(o->value);
}

void print_draft(std::ostream& out, const orvel_mail::Draft& d) {
  out << "draft=" << d.id << " revision=" << d.revision << " mode=" << debug_text(d.mode)
      << " to=" << d.fields.to.size() << " cc=" << d.fields.cc.size() << " bcc=" << d.fields.bcc.size()
      << " body_bytes=" << d.fields.body.size() << " from=" << d.from.value_or("default")
      << " thread=" << d.thread.value_or("-") << " server=" << debug_text(d.server)
      << " other=" << d.other_version.value_or("-") << '\n';
}

void status(std::ostream& out, const orvel_api::mail::Outgoing& o) {
  out << "action_id=" << o.id << " state=" << o.state << " filing=" << o.filing << '\n';
  if (!o.scheduled_ms) return;
  std::optional<std::int64_t> late;
  if (o.released_ms) late = std::max<std::int64_t>(0, *o.released_ms - *o.scheduled_ms);
  out << "  scheduled_ms=" << maybe(o.scheduled_ms) << " released_ms=" << maybe(o.released_ms)
      << " late_ms=" << maybe(late) << '\n';
}

void wait_hold(WaitClock& clock, const orvel_api::mail::Outgoing& o) {
  if (o.state != "held") return;
  const std::int64_t wait = std::max<std::int64_t>(0, o.due_ms - clock.wall_ms()) + 1;
  clock.sleep_for(std::chrono::milliseconds(wait));
}

std::optional<std::string_view> look_up(Words words, std::string_view name) {
  const auto it = std::find(words.begin(), words.end(), name);
  if (it == words.end() || it + 1 == words.end()) return std::nullopt;
  return std::string_view(*(it + 1));
}


orvel_core::Result<Asked, std::string> ask_raw(Desk& desk, cmd::Command command,
                                               std::chrono::nanoseconds limit) {
  auto id = desk.link.submit(std::move(command));
  if (!id) return Asked{Err(std::move(id).error())};
  const Instant deadline = later(desk.clock.now(), limit);
  for (;;) {
    auto event = desk.link.next(deadline);
    if (!event) {
      if (desk.clock.now() >= deadline) return Err(std::string("engine request timed out"));
      continue;
    }
    if (auto* reply = std::get_if<Event::Reply>(&event->v); reply && reply->id == *id)
      return Asked{std::move(reply->result)};
    if (auto* failed = std::get_if<Event::Failed>(&event->v)) return Err(failed->fault.message());
    if (event->is_stopped()) return Err(std::string("engine stopped"));
  }
}

void print_answer(std::ostream& out, const Answer& answer) {
  out << orvel_api::answer::debug_text(answer) << '\n';
}

orvel_core::Result<Answer, std::string> ask(Desk& desk, cmd::Command command) {
  auto reply = desk.link.ask_id(std::move(command));
  if (!reply) return Err(std::move(reply).error());
  return std::move(reply->second);
}

Outcome ask_print(Desk& desk, cmd::Command command) {
  ORVEL_TRY_ASSIGN(auto answer, ask(desk, std::move(command)));
  print_answer(desk.link.out(), answer);
  return {};
}

long long since_ms(Desk& desk, Instant start) {
  return static_cast<long long>(whole_ms(start, desk.clock.now()));
}

Outcome take_event(Desk& desk, Instant until) {
  auto event = desk.link.next(until);
  if (!event) return {};
  if (auto* failed = std::get_if<Event::Failed>(&event->v)) return fail(failed->fault.message());
  if (event->is_stopped()) return fail("engine stopped");
  return {};
}

Outcome idle(Desk& desk, Instant until) {
  while (desk.clock.now() < until) ORVEL_TRY(take_event(desk, until));
  return {};
}

}  // namespace orvelctl::engine::sending
