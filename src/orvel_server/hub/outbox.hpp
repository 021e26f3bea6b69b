#pragma once

// Each attached client's outbox. The hub thread never waits for a client: it
// drops finished frames into the client's unbounded outbox channel and goes
// on. The client's writer task (`write`) moves them into the client queue, a
// bounded channel of 4096 frames that the client's socket or stream loop
// empties. When that queue is full the writer holds the client's own frames
// (for at most 60 s), drops broadcast frames and counts them, and later tells
// the client with one refresh_required frame how many it missed.

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "orvel_api/fault.hpp"
#include "orvel_api/wire.hpp"
#include "orvel_core/result.hpp"
#include "orvel_core/task/channel.hpp"
#include "orvel_core/task/guarded.hpp"
#include "orvel_server/hub/files.hpp"

namespace orvel_server::hub {

inline constexpr std::size_t kClientQueue = 4096;
inline constexpr std::chrono::seconds kHeldLimit{60};

// One frame's compact JSON, shared read-only by every queue it goes to.
using Text = orvel_api::wire::SharedText;

// A message from the hub thread to one client's outbox.
struct Out {
  struct Broadcast {  // to every client; dropped (and counted) for one that is behind
    Text text;
  };
  struct Direct {  // to this client only; never dropped while the writer runs
    Text text;
  };
  std::variant<Broadcast, Direct> v;

  const Text& text() const {
    return std::visit([](const auto& m) -> const Text& { return m.text; }, v);
  }
};

// Shared by the hub thread and the client's writer, behind its mutex.
struct OutboxState {
  std::uint64_t missed = 0;  // broadcasts dropped since the last refresh_required; saturates
  bool behind = false;       // the writer found the queue full and has not caught up
};
using SharedState = std::shared_ptr<orvel_core::task::Guarded<OutboxState>>;

// The hub thread's handle on one client.
struct Outbox {
  orvel_core::task::UnboundedSender<Out> out;
  SharedState state;
};

using ClientQueueSender = orvel_core::task::Sender<Text>;
using ClientQueue = orvel_core::task::Receiver<Text>;

// The frame's text, or nothing when it cannot be written.
std::optional<Text> json(const orvel_api::wire::ServerMessage& m);

// One frame for this client only; one that cannot be written is dropped, a
// send to a writer that has ended is ignored.
void send_frame(orvel_core::task::UnboundedSender<Out>& out, const orvel_api::wire::ServerMessage& m);

// The answer to request `id`; when it cannot be written, a reply with the
// fault Invalid for the same id goes in its place.
void send_reply(orvel_core::task::UnboundedSender<Out>& out, std::uint64_t id,
                const orvel_api::wire::ServerMessage& m);

// Offers one broadcast text to a client: counted as missed while the client
// is behind, queued otherwise. The state's lock is held across both.
void offer_broadcast(Outbox& outbox, const Text& text);

// Puts a file into the table and gives the path a client fetches it under,
// "/api/files/{id}"; Invalid when the table refuses it.
orvel_core::Result<std::string, orvel_api::fault::Fault> offer(Files& files, std::string_view name,
                                                               std::string_view mime, Content content);

// Direct frames that found the client queue full, with when the writer took
// each.
using Held = std::deque<std::pair<Text, std::chrono::steady_clock::time_point>>;

// While draining: a direct message joins the held frames; a broadcast is
// dropped and counted.
void absorb(Out message, orvel_core::task::Guarded<OutboxState>& state, Held& held);

// Leaves draining when nothing is owed: clears `behind` and gives true;
// otherwise changes nothing and gives false.
bool leave(orvel_core::task::Guarded<OutboxState>& state);

// What one wait of the draining writer came to.
struct Passed {
  struct Place {};  // the offered frame went into the client queue
  struct Message {
    Out out;
  };
  struct End {};  // a channel closed, or the deadline passed
  std::variant<Place, Message, End> v;
};

// Waits for a place in the client queue (and puts `frame` there), an outbox
// message, or the end, whichever comes first; a fair choice when several
// are ready.
boost::asio::awaitable<Passed> pass(orvel_core::task::UnboundedReceiver<Out>& outbox, ClientQueueSender& queue,
                                    Text frame, std::optional<std::chrono::steady_clock::time_point> deadline);

// The writer task of one client; ends when the outbox closes, the client
// queue closes, or a held frame has waited `held_limit`.
boost::asio::awaitable<void> write(orvel_core::task::UnboundedReceiver<Out> outbox, ClientQueueSender queue,
                                   SharedState state, std::chrono::steady_clock::duration held_limit = kHeldLimit);

}  // namespace orvel_server::hub
