#pragma once

// The hub: the service's single road between its clients and the engine.
// It owns the engine and the hub thread ("orvel-hub"), which alone talks to
// the engine; everyone else reaches that thread through one unbounded control
// channel. A `Hub` is a bundle of shared handles and may be copied freely;
// every operation may be called from any thread and none of them waits for
// the hub thread except `command` and `stop`, which wait asynchronously.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "orvel_core/task/guarded.hpp"
#include "orvel_core/task/watch.hpp"
#include "orvel_engine/api.hpp"
#include "orvel_engine/mesh/handle.hpp"
#include "orvel_server/hub/control.hpp"
#include "orvel_server/hub/files.hpp"
#include "orvel_server/hub/room.hpp"

namespace orvel_engine {
class Engine;
}

namespace orvel_server::hub {

// One attached client's link to the hub, owned by the code serving that
// client. Dropping it detaches the client.
class Connection {
 public:
  enum class Submitted { Submitted, Refused, Closed };

  Connection(Connection&&) noexcept = default;
  Connection& operator=(Connection&&) noexcept = delete;
  ~Connection();

  // Hands one request to the hub. Refused: no room for its weight (answer the
  // frame with Full); Closed: the connection or the hub is gone (end the
  // connection).
  Submitted submit(orvel_api::wire::ClientMessage message, std::uint64_t weight);

  // The client's frames, hello first; ends when the writer has ended.
  ClientQueue& frames() { return frames_; }
  std::uint64_t id() const { return id_; }
  const Asking& asking() const { return asking_; }

 private:
  friend class Hub;
  Connection(std::shared_ptr<ControlSender> control, std::shared_ptr<Room> room, Asking asking,
             ClientQueue frames, std::uint64_t id);

  std::shared_ptr<ControlSender> control_;
  std::shared_ptr<Room> room_;
  Asking asking_;
  ClientQueue frames_;
  std::uint64_t id_ = 0;
  std::unique_ptr<std::atomic<bool>> closed_;
};

class Hub {
 public:
  // What a starter gives the hub: the engine as the hub thread drives it,
  // and the engine's mesh handle when it has one.
  struct Started {
    std::unique_ptr<EngineSide> engine;
    std::optional<orvel_engine::mesh::MeshHandle> mesh;
  };
  // Starts an engine whose wake-up calls `wake`, and the tasks that bring
  // its broadcasts to `control`.
  using Starter = std::function<orvel_core::Result<Started, Fault>(
      std::function<void()> wake, const ControlSender& control, const boost::asio::any_io_executor& handle)>;

  // Starts the engine with `options` and the hub thread; tasks run on
  // `handle`. Closed when a thread cannot be made.
  static orvel_core::Result<Hub, Fault> start(orvel_engine::api::Options options,
                                              boost::asio::any_io_executor handle);
  // The same over another engine.
  static orvel_core::Result<Hub, Fault> start_with(const Starter& starter, boost::asio::any_io_executor handle);

  // Registers a client; never fails (after the hub thread ended, the
  // connection's frames end at once).
  Connection attach(Asking asking);

  // One request with one answer, for callers without a connection. Full when
  // the room refuses; Closed when the hub is gone or dropped the request.
  boost::asio::awaitable<AnswerResult> command(Asking asking, orvel_api::wire::ClientMessage message,
                                               std::uint64_t weight);

  void set_server(std::optional<std::string> server);
  void set_version(std::string version);
  // Keeps the view for later hellos and mesh answers and sends it to the
  // clients that asked for the mesh.
  void publish_mesh(orvel_api::mesh::MeshView view);

  // Whether the engine stopped (now or before) within `within`.
  boost::asio::awaitable<bool> stop(std::chrono::nanoseconds within);
  // Completes once the engine has stopped.
  boost::asio::awaitable<void> stopped();

  // The engine's start-up failure, once it reported one.
  std::optional<Fault> failure() const { return *failure_->lock(); }
  const std::shared_ptr<Files>& files() const { return files_; }
  const std::shared_ptr<Room>& room() const { return room_; }
  std::uint64_t account_count() const { return accounts_->load(); }
  // How many clients have attached since the hub started.
  std::uint64_t connections_made() const { return next_->load(); }
  const std::optional<orvel_engine::mesh::MeshHandle>& mesh() const { return mesh_; }

 private:
  Hub() = default;

  boost::asio::any_io_executor handle_;
  // Shared by every copy and every connection; the engine's wake-up holds it
  // weakly, since the engine itself lives on the hub thread that a sender
  // keeps alive.
  std::shared_ptr<ControlSender> control_;
  std::shared_ptr<Files> files_;
  std::shared_ptr<std::atomic<std::uint64_t>> accounts_;
  std::optional<orvel_core::task::WatchReceiver<bool>> stopped_;
  std::shared_ptr<orvel_core::task::Guarded<std::optional<std::string>>> version_;
  std::shared_ptr<std::atomic<std::uint64_t>> next_;
  std::shared_ptr<orvel_core::task::Guarded<std::optional<Fault>>> failure_;
  std::shared_ptr<Room> room_;
  std::shared_ptr<orvel_core::task::Guarded<Servers>> servers_;
  std::optional<orvel_engine::mesh::MeshHandle> mesh_;
  // The hub thread; the last copy to let go closes it and waits for its end,
  // so the engine is gone before the owner of the hub goes on.
  struct Thread;
  std::shared_ptr<Thread> thread_;
};

// The hub thread's view of a real engine.
std::unique_ptr<EngineSide> engine_side(std::unique_ptr<orvel_engine::Engine> engine);

}  // namespace orvel_server::hub
