// One IDLE cycle under the tag "I": the server's acceptance, the wait for
// pushed data or the end of the period, DONE and the completion. The
// exchange is not used: IDLE's continuation and its pushed data are not the
// reply of a command.

#include "source_imap/wire/idle.hpp"

#include "source_imap/wire/repair.hpp"
#include "source_imap/wire/words.hpp"

namespace source_imap::wire {

namespace {

namespace asio = boost::asio;
using orvel_source::SourceError;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kIdleTag = "I";

SourceError hung_up(const Status& bye) {
  if (throttle(bye.code, bye.text)) return rate_limited();
  return SourceError::Offline{};
}

bool idle_tag(const Status& st) {
  return st.tag && *st.tag == kIdleTag;
}

}  // namespace

asio::awaitable<MailboxResult<std::optional<Event>>> Wire::next_idle_event(
    StreamState& state, Clock::time_point deadline) {
  co_await settle();
  for (;;) {
    std::optional<Pulled> pulled = co_await next_before(stream, state, deadline);
    if (!pulled) co_return std::optional<Event>{};
    if (std::holds_alternative<ByteCount>(*pulled)) continue;
    if (auto* e = std::get_if<Event>(&*pulled)) co_return std::optional<Event>(std::move(*e));
    StreamError& err = std::get<StreamError>(*pulled);
    if (err.kind == StreamError::Kind::Client && err.client.kind == ClientError::Kind::Malformed) {
      if (std::optional<Status> st = repair_status(err.client.discarded)) {
        co_return std::optional<Event>(Event{StatusReceived{std::move(*st)}});
      }
      co_return orvel_core::Err(SourceError{SourceError::Protocol{}});
    }
    co_return orvel_core::Err(transport(std::move(err)));
  }
}

asio::awaitable<MailboxResult<bool>> Wire::idle(Clock::duration period) {
  co_return co_await idle_cycle(*this, period, kIdleAnswerWait);
}

asio::awaitable<MailboxResult<bool>> idle_cycle(Wire& wire, Clock::duration period,
                                                Clock::duration answer_wait) {
  using Result = MailboxResult<bool>;
  co_await wire.settle();
  bool changed = false;
  Metered out(wire.client);

  // The server's acceptance.
  out.set_pending(std::string(kIdleTag) + " IDLE\r\n");
  const Clock::time_point accept_by = Clock::now() + answer_wait;
  for (bool accepted = false; !accepted;) {
    auto next = co_await wire.next_idle_event(out, accept_by);
    if (!next) co_return orvel_core::Err(std::move(next.error()));
    if (!*next) co_return orvel_core::Err(SourceError{SourceError::Offline{}});
    Event& e = **next;
    if (std::holds_alternative<ContinueReceived>(e)) {
      accepted = true;
    } else if (std::holds_alternative<DataReceived>(e)) {
      changed = true;
    } else if (auto* s = std::get_if<StatusReceived>(&e)) {
      const Status& st = s->status;
      if (st.kind == StatusKind::Bye) co_return orvel_core::Err(hung_up(st));
      if (idle_tag(st) && (st.kind == StatusKind::No || st.kind == StatusKind::Bad)) {
        co_return orvel_core::Err(SourceError{SourceError::Unsupported{}});
      }
    }
  }

  // Idling until data arrives or the period ends.
  const Clock::time_point until = Clock::now() + period;
  while (!changed && Clock::now() < until) {
    auto next = co_await wire.next_idle_event(out, until);
    if (!next) co_return orvel_core::Err(std::move(next.error()));
    if (!*next) break;
    Event& e = **next;
    if (std::holds_alternative<DataReceived>(e)) {
      changed = true;
    } else if (auto* s = std::get_if<StatusReceived>(&e)) {
      if (s->status.kind == StatusKind::Bye) co_return orvel_core::Err(hung_up(s->status));
    }
  }

  // DONE and the completion, whatever its status word.
  out.set_pending("DONE\r\n");
  const Clock::time_point done_by = Clock::now() + answer_wait;
  for (;;) {
    auto next = co_await wire.next_idle_event(out, done_by);
    if (!next) co_return orvel_core::Err(std::move(next.error()));
    if (!*next) co_return orvel_core::Err(SourceError{SourceError::Offline{}});
    Event& e = **next;
    if (std::holds_alternative<DataReceived>(e)) {
      changed = true;
    } else if (auto* s = std::get_if<StatusReceived>(&e)) {
      const Status& st = s->status;
      if (idle_tag(st)) co_return Result(changed);
      if (st.kind == StatusKind::Bye) {
        if (changed) co_return Result(true);
        co_return orvel_core::Err(hung_up(st));
      }
    }
  }
}

}  // namespace source_imap::wire
