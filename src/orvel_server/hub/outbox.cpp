#include "orvel_server/hub/outbox.hpp"

#include <limits>

#include "orvel_core/task/select.hpp"

namespace orvel_server::hub {

namespace asio = boost::asio;
namespace task = orvel_core::task;
namespace wire = orvel_api::wire;
using orvel_api::fault::Fault;
using Instant = std::chrono::steady_clock::time_point;

namespace {

void add_missed(OutboxState& s) {
  if (s.missed != std::numeric_limits<std::uint64_t>::max()) ++s.missed;
}

}  // namespace

std::optional<Text> json(const wire::ServerMessage& m) {
  auto text = wire::shared_text(m);
  if (!text) return std::nullopt;
  return std::move(*text);
}

void send_frame(task::UnboundedSender<Out>& out, const wire::ServerMessage& m) {
  auto text = json(m);
  if (!text) return;
  (void)out.send(Out{Out::Direct{std::move(*text)}});
}

void send_reply(task::UnboundedSender<Out>& out, std::uint64_t id, const wire::ServerMessage& m) {
  auto text = json(m);
  if (!text) text = json(wire::ServerMessage::Reply{id, wire::Outcome::Err{Fault::Invalid{}}});
  if (!text) return;
  (void)out.send(Out{Out::Direct{std::move(*text)}});
}

void offer_broadcast(Outbox& outbox, const Text& text) {
  auto st = outbox.state->lock();
  if (st->behind) {
    add_missed(*st);
    return;
  }
  (void)outbox.out.send(Out{Out::Broadcast{text}});
}

orvel_core::Result<std::string, Fault> offer(Files& files, std::string_view name, std::string_view mime,
                                             Content content) {
  auto id = files.put(name, mime, std::move(content));
  if (!id) return orvel_core::Err(Fault(Fault::Invalid{}));
  return "/api/files/" + *id;
}

void absorb(Out message, task::Guarded<OutboxState>& state, Held& held) {
  if (auto* d = std::get_if<Out::Direct>(&message.v)) {
    held.emplace_back(std::move(d->text), std::chrono::steady_clock::now());
    return;
  }
  auto st = state.lock();
  st->behind = true;
  add_missed(*st);
}

bool leave(task::Guarded<OutboxState>& state) {
  auto st = state.lock();
  if (st->missed != 0) return false;
  st->behind = false;
  return true;
}

asio::awaitable<Passed> pass(task::UnboundedReceiver<Out>& outbox, ClientQueueSender& queue, Text frame,
                             std::optional<Instant> deadline) {
  const task::DisarmMask no_deadline = deadline ? 0 : task::DisarmMask{1} << 2;
  auto got = co_await task::select(no_deadline, task::send(queue, std::move(frame)), task::recv(outbox),
                                   task::sleep_until(deadline.value_or(Instant::max())));
  switch (got.index()) {
    case 0:
      if (std::get<0>(got)) co_return Passed{Passed::Place{}};
      co_return Passed{Passed::End{}};  // the client's loop has ended
    case 1:
      if (auto& m = std::get<1>(got)) co_return Passed{Passed::Message{std::move(*m)}};
      co_return Passed{Passed::End{}};  // the hub thread dropped the client
    default:
      co_return Passed{Passed::End{}};
  }
}

asio::awaitable<void> write(task::UnboundedReceiver<Out> outbox, ClientQueueSender queue, SharedState state,
                            std::chrono::steady_clock::duration held_limit) {
  Held held;
  for (;;) {
    // Passing: each frame straight into the client queue.
    auto next = co_await outbox.async_recv();
    if (!next) co_return;
    Out message = std::move(*next);
    Text text = message.text();
    auto put = queue.try_send(std::move(text));
    if (put) continue;
    if (put.error().kind == task::TrySendKind::Closed) co_return;
    {
      auto st = state->lock();
      st->behind = true;
      if (std::holds_alternative<Out::Broadcast>(message.v))
        add_missed(*st);
      else
        held.emplace_back(std::move(put.error().value), std::chrono::steady_clock::now());
    }

    // Draining: the queue's frames first, then one refresh_required for what
    // was missed, then the held frames in their order.
    std::uint64_t owed = 0;
    for (;;) {
      std::optional<Instant> deadline;
      if (!held.empty()) {
        const Instant limit = held.front().second + held_limit;
        if (std::chrono::steady_clock::now() >= limit) co_return;
        deadline = limit;
      }
      {
        auto st = state->lock();
        owed += std::exchange(st->missed, 0);
      }
      if (owed != 0) {
        auto refresh = json(wire::ServerMessage::RefreshRequired{owed});
        if (!refresh) co_return;
        auto r = co_await pass(outbox, queue, std::move(*refresh), deadline);
        if (std::holds_alternative<Passed::Place>(r.v)) {
          owed = 0;
        } else if (auto* m = std::get_if<Passed::Message>(&r.v)) {
          absorb(std::move(m->out), *state, held);
        } else {
          co_return;
        }
      } else if (!held.empty()) {
        auto r = co_await pass(outbox, queue, held.front().first, deadline);
        if (std::holds_alternative<Passed::Place>(r.v)) {
          held.pop_front();
        } else if (auto* m = std::get_if<Passed::Message>(&r.v)) {
          absorb(std::move(m->out), *state, held);
        } else {
          co_return;
        }
      } else if (leave(*state)) {
        break;
      }
    }
  }
}

}  // namespace orvel_server::hub
