#pragma once

// The registry of live WebSocket and event-stream connections, and the send
// rule of the WebSocket.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "orvel_server/guard/principal.hpp"
#include "orvel_server/http/message.hpp"

namespace orvel_server::http {

// One registered stream; dropping it removes its entry.
class Slot {
 public:
  Slot(Slot&& o) noexcept : state_(std::move(o.state_)), number_(o.number_) {}
  Slot& operator=(Slot&& o) noexcept;
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;
  ~Slot();

  std::uint64_t number() const { return number_; }

  struct State;

 private:
  friend class Streams;
  Slot(std::shared_ptr<State> state, std::uint64_t number) : state_(std::move(state)), number_(number) {}
  void release();
  std::shared_ptr<State> state_;
  std::uint64_t number_ = 0;
};

class Streams {
 public:
  static constexpr std::size_t kAll = 64;
  static constexpr std::size_t kRemote = 48;  // of principals other than the local application
  static constexpr std::size_t kEach = 8;     // of one remote principal

  // Whether a standing still holds (the guard's check).
  using Stands = std::function<bool(const guard::Standing&)>;

  Streams();

  // Drops the streams whose standing no longer stands, then registers this
  // one unless the limits are reached.
  std::optional<Slot> take(const Stands& stands, guard::Standing standing);

  std::size_t size() const;

 private:
  std::shared_ptr<Slot::State> state_;
};

struct Slot::State {
  mutable std::mutex m;
  std::map<std::uint64_t, guard::Standing> live;
  std::uint64_t next = 0;
};

// The time a WebSocket message may take to go out: 10 s, and for a text
// message one more second per 64 KiB.
std::chrono::milliseconds send_limit(const WebSocket::Message& message);

// Sends and flushes the message within send_limit; true when it went out in
// time.
asio::awaitable<bool> send(WebSocket& socket, WebSocket::Message message);

}  // namespace orvel_server::http
