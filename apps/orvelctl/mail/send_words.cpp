#include "orvelctl/mail/send_words.hpp"

#include <ostream>
#include <string>
#include <variant>

#include "orvel_api/command/command.hpp"
#include "orvel_api/command/compose.hpp"
#include "orvelctl/engine_client.hpp"
#include "orvelctl/words.hpp"

namespace orvelctl::engine::sending {

namespace {

namespace cmd = orvel_api::command;
using orvel_api::answer::Answer;
using orvel_api::answer::Event;
using orvel_api::mail::Outgoing;
using orvel_core::Err;
using orvel_core::json::debug_text;

using words::parse_i64;
using words::parse_u64;

constexpr std::chrono::seconds kDriveLimit{600};
constexpr std::chrono::milliseconds kWatchStep{50};
constexpr std::chrono::milliseconds kFollowStep{500};
constexpr std::uint64_t kFollowSeconds = 120;

orvel_core::Result<Outgoing, std::string> ask_outgoing(Desk& desk, cmd::Command command) {
  ORVEL_TRY_ASSIGN(auto answer, ask(desk, std::move(command)));
  return outgoing(std::move(answer));
}

// Asks `command` and prints the status of the message it answers with.
Outcome ask_status(Desk& desk, cmd::Command command) {
  ORVEL_TRY_ASSIGN(auto message, ask_outgoing(desk, std::move(command)));
  status(desk.link.out(), message);
  return {};
}

std::string fault_text(const orvel_api::fault::Fault& fault) {
  return "Err(" + debug_text(fault) + ")";
}

// The trouble of the message's account as the follow line shows it.
std::string trouble_text(const Answer& answer, const std::string& account) {
  const auto* page = std::get_if<Answer::Directory>(&answer.v);
  if (page == nullptr) return "?";
  for (const auto& a : page->value.accounts) {
    if (a.info.id != account) continue;
    if (!a.trouble) return "none";
    return debug_text(a.trouble->kind) + "/" +
           (a.trouble->reason ? std::string(a.trouble->reason->view()) : std::string("-"));
  }
  return "none";
}

}  // namespace

Outcome submit(Desk& desk, Words words) {
  ORVEL_TRY_ASSIGN(auto revision, parse_i64(words[2]));
  return ask_status(desk, cmd::SendDraft{words[1], revision});
}

Outcome send_later(Desk& desk, Words words) {
  ORVEL_TRY_ASSIGN(auto revision, parse_i64(words[2]));
  ORVEL_TRY_ASSIGN(auto at, parse_i64(words[3]));
  return ask_status(desk, cmd::SendLater{words[1], revision, at});
}

Outcome reschedule(Desk& desk, Words words) {
  ORVEL_TRY_ASSIGN(auto op, parse_i64(words[1]));
  ORVEL_TRY_ASSIGN(auto at, parse_i64(words[2]));
  return ask_status(desk, cmd::Reschedule{op, at});
}

Outcome later_now(Desk& desk, Words) {
  return ask_print(desk, cmd::LaterNow{});
}

Outcome outgoing_word(Desk& desk, Words words) {
  ORVEL_TRY_ASSIGN(auto op, parse_i64(words[1]));
  auto& out = desk.link.out();
  if (words.size() == 3) {
    ORVEL_TRY_ASSIGN(auto first, ask_outgoing(desk, cmd::Outgoing{op}));
    ORVEL_TRY_ASSIGN(auto synced, ask_raw(desk, cmd::Sync{first.account}, kSyncLimit));
    out << "sync=" << (synced.result ? std::string("Ok(())") : fault_text(synced.result.error()))
        << '\n';
  }
  ORVEL_TRY_ASSIGN(auto message, ask_outgoing(desk, cmd::Outgoing{op}));
  status(out, message);
  const std::int64_t now = std::max<std::int64_t>(0, desk.clock.wall_ms());
  std::optional<std::string_view> reason;
  std::optional<std::int64_t> next_try_in;
  if (message.waiting) {
    reason = message.waiting->reason.view();
    if (message.waiting->next_try_ms) next_try_in = *message.waiting->next_try_ms - now;
  }
  out << "waiting=" << maybe(reason) << " next_try_in_ms=" << maybe(next_try_in) << '\n';
  if (message.failure)
    out << "failure=" << debug_text(*message.failure) << " draft=" << message.draft.draft.id << '\n';
  return {};
}

Outcome outgoing_list(Desk& desk, Words words) {
  ORVEL_TRY_ASSIGN(auto answer, ask(desk, cmd::ListOutgoing{words[1]}));
  const auto* list = std::get_if<Answer::OutgoingList>(&answer.v);
  if (list == nullptr) return {};
  for (const auto& m : list->value) {
    const auto& f = m.draft.draft.fields;
    desk.link.out() << "action_id=" << m.id << " conversation=" << maybe(m.conversation)
                    << " sender=" << m.sender << " to=" << debug_text(f.to) << " cc=" << debug_text(f.cc)
                    << " bcc=" << debug_text(f.bcc) << " subject=" << in_quotes(f.subject)
                    << " text=" << in_quotes(f.body) << " state=" << m.state << " due_ms=" << m.due_ms
                    << '\n';
  }
  return {};
}

Outcome undo_send(Desk& desk, Words words) {
  ORVEL_TRY_ASSIGN(auto op, parse_i64(words[1]));
  ORVEL_TRY_ASSIGN(auto answer, ask(desk, cmd::UndoSend{op}));
  ORVEL_TRY_ASSIGN(auto d, draft(std::move(answer)));
  print_draft(desk.link.out(), d);
  return {};
}

Outcome cancel_send(Desk& desk, Words words) {
  ORVEL_TRY_ASSIGN(auto op, parse_i64(words[1]));
  return ask_print(desk, cmd::CancelSend{op});
}

Outcome discard_send(Desk& desk, Words words) {
  ORVEL_TRY_ASSIGN(auto op, parse_i64(words[1]));
  return ask_print(desk, cmd::DiscardHeldSend{op});
}

Outcome send_anyway(Desk& desk, Words words) {
  ORVEL_TRY_ASSIGN(auto op, parse_i64(words[1]));
  return ask_status(desk, cmd::SendAnyway{op});
}

Outcome retry_send(Desk& desk, Words words) {
  ORVEL_TRY_ASSIGN(auto op, parse_i64(words[1]));
  return ask_status(desk, cmd::RetrySend{op});
}

Outcome release(Desk& desk, Words words) {
  ORVEL_TRY_ASSIGN(auto op, parse_i64(words[1]));
  ORVEL_TRY_ASSIGN(auto message, ask_outgoing(desk, cmd::Outgoing{op}));
  wait_hold(desk.clock, message);
  return ask_status(desk, cmd::DriveOutgoing{op});
}

Outcome send_watch(Desk& desk, Words words) {
  ORVEL_TRY_ASSIGN(auto op, parse_i64(words[1]));
  std::optional<std::uint64_t> cancel_at;
  if (auto value = look_up(words.subspan(2), "--cancel-at-percent")) {
    ORVEL_TRY_ASSIGN(auto n, parse_u64(*value));
    cancel_at = n;
  }
  // Taken before the drive is submitted, so that none of its progress is missed.
  auto changes = desk.broadcasts.outgoing();
  ORVEL_TRY_ASSIGN(auto message, ask_outgoing(desk, cmd::Outgoing{op}));
  wait_hold(desk.clock, message);
  auto& out = desk.link.out();
  const Instant start = desk.clock.now();
  auto drive = desk.link.submit(cmd::DriveOutgoing{op});
  if (!drive) return fail(drive.error().message());
  const Instant deadline = later(desk.clock.now(), kDriveLimit);
  std::uint64_t next_mark = 0;
  std::optional<std::uint64_t> cancel;
  for (;;) {
    if (auto change = changes.try_recv()) {
      if (change->id != op || !change->progress || change->progress->second == 0) continue;
      const auto [sent, total] = *change->progress;
      const std::uint64_t pct = sent * 100 / total;
      if (pct >= next_mark) {
        out << "progress t_ms=" << since_ms(desk, start) << " sent=" << sent << " total=" << total
            << " pct=" << pct << '\n';
        next_mark = pct + 25;
      }
      if (cancel_at && !cancel && pct >= *cancel_at) {
        auto id = desk.link.submit(cmd::CancelSend{op});
        if (!id) return fail(id.error().message());
        cancel = *id;
        out << "cancel sent at pct=" << pct << '\n';
      }
      continue;
    } else if (change.error().kind == orvel_core::task::RecvErrorKind::Lagged) {
      continue;
    }
    auto event = desk.link.next(std::min(later(desk.clock.now(), kWatchStep), deadline));
    if (event) {
      if (auto* failed = std::get_if<Event::Failed>(&event->v)) return fail(failed->fault.message());
      if (auto* reply = std::get_if<Event::Reply>(&event->v)) {
        if (cancel && reply->id == *cancel) {
          out << "cancel answer="
              << (reply->result ? std::string("Ok(\"ok\")") : fault_text(reply->result.error()))
              << '\n';
        } else if (reply->id == *drive) {
          if (!reply->result) {
            out << "drive answer=" << fault_text(reply->result.error()) << '\n';
          } else if (auto* sub = std::get_if<Answer::Submission>(&reply->result->v)) {
            status(out, sub->value);
          } else {
            out << "drive answer=Ok(\"other\")\n";
          }
          ORVEL_TRY_ASSIGN(auto last, ask_outgoing(desk, cmd::Outgoing{op}));
          out << "final state=" << last.state << " t_ms=" << since_ms(desk, start) << '\n';
          return {};
        }
      }
    }
    if (desk.clock.now() >= deadline) return fail("send-watch timed out");
  }
}

Outcome send_follow(Desk& desk, Words words) {
  ORVEL_TRY_ASSIGN(auto op, parse_i64(words[1]));
  std::uint64_t secs = kFollowSeconds;
  if (auto value = look_up(words.subspan(2), "--secs")) {
    ORVEL_TRY_ASSIGN(auto n, parse_u64(*value));
    secs = n;
  }
  const Instant start = desk.clock.now();
  const Instant deadline = later(start, std::chrono::seconds(std::min<std::uint64_t>(
                                            secs, std::numeric_limits<std::int64_t>::max() / 1000)));
  std::string key;
  auto& out = desk.link.out();
  for (;;) {
    if (desk.clock.now() >= deadline) return {};
    ORVEL_TRY_ASSIGN(auto message, ask_outgoing(desk, cmd::Outgoing{op}));
    const std::int64_t now = desk.clock.wall_ms();
    ORVEL_TRY_ASSIGN(auto page, ask(desk, cmd::Directory{}));
    const std::string trouble = trouble_text(page, message.account);
    std::string reason = "-";
    std::string next_try = "-";
    if (message.waiting) {
      reason = std::string(message.waiting->reason.view());
      if (message.waiting->next_try_ms)
        next_try = std::to_string((*message.waiting->next_try_ms - now) / 1000);
    }
    const std::string line = "state=" + message.state + " reason=" + reason +
                             " next_try_in_s=" + next_try + " trouble=" + trouble;
    const auto cut = line.find(" next_try_in_s=");
    std::string now_key = (cut == std::string::npos ? line : line.substr(0, cut)) + trouble;
    if (now_key != key) {
      out << "t_s=" << since_ms(desk, start) / 1000 << ' ' << line << '\n';
      key = std::move(now_key);
    }
    if (message.state == "accepted") return {};
    ORVEL_TRY(idle(desk, later(desk.clock.now(), kFollowStep)));
  }
}

}  // namespace orvelctl::engine::sending
