#pragma once

// The mesh while the service runs: started once the service listens, it runs
// three tasks on the service's runtime until the closed flag is set: the
// sleeps task, which lets the computer sleep only after it has left the
// mesh; the peer listener; and the publishing task, which keeps the
// application's mesh view current and does the periodic upkeep. Stopped last
// when the service stops.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "orvel_api/mesh.hpp"
#include "orvel_core/task/select.hpp"
#include "orvel_core/task/spawn.hpp"
#include "orvel_core/task/watch.hpp"
#include "orvel_server/mesh/peers/claims.hpp"

namespace orvel_server::http {
struct Served;
}
namespace orvel_server::connections {
class Places;
}

namespace orvel_server::mesh {

class Core;

// Select branch: ready once the closed flag is true or its sender is gone.
// `task::wait_on(closed(rx))` waits for it alone.
class Closed {
 public:
  using Output = std::monostate;
  explicit Closed(orvel_core::task::WatchReceiver<bool>& rx) : rx_(&rx), changed_(rx) {}
  std::optional<Output> poll(const std::shared_ptr<orvel_core::task::Waker>& w);

 private:
  orvel_core::task::WatchReceiver<bool>* rx_;
  orvel_core::task::detail::ChangedBranch<bool> changed_;
};
inline Closed closed(orvel_core::task::WatchReceiver<bool>& rx) { return Closed(rx); }

// Whether the computer slept between two wake-ups: the wall clock went more
// than 10 s further than the monotonic clock. A wall clock set back counts
// as no advance.
bool slept(std::chrono::system_clock::duration wall, std::chrono::steady_clock::duration mono);

// One look of the publishing task, apart from its waits: the sleep check,
// the upkeep (a failed save written again, devices that outlived their
// voucher, this computer's facts), and the view given to the hub when it
// differs from the last one given (`orvel_api::mesh::same`: a new moment a
// server was heard from counts only for an unreachable one).
class Publisher {
 public:
  explicit Publisher(std::shared_ptr<Core> core);
  enum class Step : std::uint8_t { Published, Unchanged, Off, Gone };
  // `Gone`: the service state can no longer be reached; the task ends.
  Step step();
  // How long to wait for the next look: longer while alone or off.
  std::chrono::seconds pause() const;

 private:
  std::shared_ptr<Core> core_;
  std::optional<orvel_api::mesh::MeshView> last_;
  std::chrono::system_clock::time_point wall_;
  std::chrono::steady_clock::time_point mono_;
};

// The waits of a stop's goodbye; values other than these are for tests.
struct GoodbyeLimits {
  std::chrono::milliseconds cut_off{1'500};  // the goodbye as a whole
  std::chrono::milliseconds call{peers::kClaimTime};  // each peer's claim call
};

class Mesh {
 public:
  // Starts the mesh of a service that listens and has said where: the core
  // learns the service state, the hub this computer's id and view, and the
  // three tasks start. Once per service.
  static std::shared_ptr<Mesh> start(std::shared_ptr<const http::Served> served,
                                     std::shared_ptr<connections::Places> places);

  // Tells the peers goodbye (when `goodbye`, at most 1.5 s and `limit`), sets
  // the closed flag and waits at most `limit` for the tasks to end; those
  // still running are cancelled. Whether every task ended by itself.
  boost::asio::awaitable<bool> stop(bool goodbye, std::chrono::milliseconds limit, GoodbyeLimits waits = {});

  Mesh(std::shared_ptr<Core> core, orvel_core::task::WatchSender<bool> closed_tx);
  Mesh(const Mesh&) = delete;
  Mesh& operator=(const Mesh&) = delete;

 private:
  std::shared_ptr<Core> core_;
  orvel_core::task::WatchSender<bool> closed_tx_;
  orvel_core::task::JoinSet<void> tasks_;
};

}  // namespace orvel_server::mesh
