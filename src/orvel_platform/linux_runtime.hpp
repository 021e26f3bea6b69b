#pragma once

// What the D-Bus watches and the power-profile probe share: a wake-up
// for one waiting coroutine, the driver that feeds a bus connection's I/O
// through an Asio runtime, the link between a watch's thread and the
// handles its caller holds, and the frame of a watch on a thread of its own.
// Internal to orvel_platform; Asio stays in here. The parts that speak D-Bus
// (the pump) are built only into the D-Bus module; the rest is built into
// both the library and the module.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>

#include "orvel_platform/linux_sys.hpp"

namespace sdbus {
class IConnection;
}

namespace orvel_platform::linux_sys::detail {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// Names the calling thread; the kernel keeps the first 15 bytes.
void name_thread(std::string_view name);

// Whether a D-Bus message has nothing left to read: the type its reader
// peeks is empty (or NUL) at the end of the body.
inline bool at_end(const std::string& type) { return type.empty() || type[0] == '\0'; }

// Whether the calling thread is running an Asio runtime (an io_context or a
// thread pool), where a blocking wait on another runtime must not happen.
bool in_runtime();

// Wakes one coroutine of a single-threaded runtime from that runtime's thread.
// The waiter always checks again what it waits for: a wake-up says only that
// something may have changed.
class Wakeup {
 public:
  explicit Wakeup(asio::io_context& ctx) : timer_(ctx) {}
  asio::awaitable<void> wait_until(Clock::time_point deadline);
  void poke() { timer_.cancel(); }

 private:
  asio::steady_timer timer_;
};

// Feeds a bus connection's I/O through the runtime (built only into the D-Bus
// module), so that replies and
// signals are dispatched on the runtime's thread. After a blocking call on the
// connection, kick() makes it look again for what that call left queued.
// The pump must outlive the runtime's run(); the connection only until stop().
class BusPump {
 public:
  BusPump(asio::io_context& ctx, std::function<void()> on_closed);
  BusPump(const BusPump&) = delete;
  BusPump& operator=(const BusPump&) = delete;
  ~BusPump();

  void start(sdbus::IConnection& connection);
  void kick();
  // Leaves the connection alone from now on; it may be dropped right after.
  void stop();
  // The connection failed or was closed by the bus: no more messages arrive.
  bool closed() const { return closed_; }

 private:
  asio::awaitable<void> loop();

  asio::io_context& ctx_;
  asio::posix::stream_descriptor fd_;
  asio::steady_timer timer_;
  std::function<void()> on_closed_;
  sdbus::IConnection* connection_ = nullptr;
  bool running_ = false;
  bool closed_ = false;
  bool read_pending_ = false;
  bool write_pending_ = false;
};

// What a watch shares with its caller's handles: the stop signal and the allow
// count. The handles may run on any thread; the watch is told of each change
// through the wake function it attaches, which posts to its runtime.
class WatchLink {
 public:
  struct View {
    bool stopped = false;     // the stop signal was sent or its sender is gone
    uint64_t allows = 0;      // the allow count, wrapping
    bool allow_gone = false;  // the allow count's sender is gone
  };

  void attach(std::function<void()> wake);
  void detach();
  View view() const;

  void stop();
  void allow();
  void drop_allow();

 private:
  template <class F>
  void change(F&& f);

  mutable std::mutex m_;
  View v_;
  std::function<void()> wake_;
};

// The sending ends, owned by the handles' actions: when the last copy of an
// action goes away, its sender counts as gone.
class StopSender {
 public:
  explicit StopSender(std::shared_ptr<WatchLink> link) : link_(std::move(link)) {}
  StopSender(const StopSender&) = delete;
  StopSender& operator=(const StopSender&) = delete;
  ~StopSender() { link_->stop(); }
  void send() { link_->stop(); }

 private:
  std::shared_ptr<WatchLink> link_;
};

class AllowSender {
 public:
  explicit AllowSender(std::shared_ptr<WatchLink> link) : link_(std::move(link)) {}
  AllowSender(const AllowSender&) = delete;
  AllowSender& operator=(const AllowSender&) = delete;
  ~AllowSender() { link_->drop_allow(); }
  void send() { link_->allow(); }

 private:
  std::shared_ptr<WatchLink> link_;
};

// The release action of a watch's guard: sends the stop signal.
std::function<void()> stop_action(std::shared_ptr<WatchLink> link);
// The action of a sleep handle: adds 1 to the allow count.
std::function<void()> allow_action(std::shared_ptr<WatchLink> link);

// A wake function that posts wakeup.poke() to the runtime; safe from any thread.
std::function<void()> posting_wake(asio::io_context& ctx, Wakeup& wakeup);

// The frame of a watch: run() ties the link to the wake-up, runs watch()
// until it ends or throws, lets finish() drop the callback and what the
// watch holds, and unties the link. Lives on its thread, in its runtime.
class Watch {
 public:
  Watch(asio::io_context& ctx, std::shared_ptr<WatchLink> link)
      : ctx_(ctx), link_(std::move(link)), wake_(ctx) {}
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;
  virtual ~Watch() { link_->detach(); }

  asio::awaitable<void> run();

 protected:
  virtual asio::awaitable<void> watch() = 0;
  // Drops the callback and what the watch holds; a bus watch stops the pump
  // before the connection goes.
  virtual void finish() = 0;

  asio::io_context& ctx_;
  std::shared_ptr<WatchLink> link_;
  Wakeup wake_;
};

// A watch over a bus connection, with the pump that feeds it. Built only into
// the D-Bus module.
class BusWatch : public Watch {
 public:
  BusWatch(asio::io_context& ctx, std::shared_ptr<WatchLink> link)
      : Watch(ctx, std::move(link)), pump_(ctx, [this] { wake_.poke(); }) {}

 protected:
  BusPump pump_;
};

// Reads a routing table (normally /proc/net/route); route_state in the
// program. The D-Bus module is handed the program's reader.
using RouteReader = NetworkCondition (*)(const std::filesystem::path& route_table);

// The network watch without NetworkManager: reads the routing table with
// `read` every settings.poll_every and reports each state that differs from
// the one before, the first always, until the stop signal.
asio::awaitable<void> follow_route_table(Wakeup& wake, const WatchLink& link, const NetworkCallback& callback,
                                         const NetworkWatchSettings& settings, RouteReader read);

// Starts a detached thread named `name` with a single-threaded runtime of its
// own, makes the watch there with `make` and runs it until its run() ends.
// False when the thread cannot be started; failures on the thread end it.
bool start_watch_thread(std::string name, std::function<std::unique_ptr<Watch>(asio::io_context&)> make);

}  // namespace orvel_platform::linux_sys::detail
