#pragma once

// The engine's way to the other servers of the mesh. Each remote operation
// is one request to the server the engine names, run as a task of the
// service's runtime and turned into the engine's records or peer errors;
// `me`, `roster`, `claim` and `preferred` are short look-ups in the mesh
// state and the peer table. The handle keeps no state of its own: it is a
// view of the core. Shared; any thread.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "orvel_core/result.hpp"
#include "orvel_core/task/spawn.hpp"
#include "orvel_engine/mesh/peers.hpp"
#include "orvel_server/mesh/peers/ask.hpp"

namespace orvel_server::mesh {
class Core;
}

namespace orvel_server::mesh::peers {

using orvel_engine::mesh::Remote;

inline constexpr std::chrono::seconds kLongestWait{25};          // a page request's wait, at most
inline constexpr std::chrono::seconds kBeyondWait{30};           // its time limit beyond the wait
inline constexpr std::uint64_t kPageAnswer = 33'554'432;         // a packed page, at most
inline constexpr std::uint64_t kPageInflated = 134'217'728;      // what it inflates to, at most
inline constexpr std::chrono::seconds kBodyCall{90};
inline constexpr std::uint64_t kBodyAnswer = 67'108'864;
inline constexpr std::chrono::seconds kHandCall{30};
inline constexpr std::chrono::seconds kRelayCall{120};
inline constexpr std::uint64_t kTakenAnswer = 262'144;           // the answer to jobs or a send

// GET /mesh/v1/changes for the page after `after`: the wait cut to 25 s and
// sent in whole seconds, the time limit the wait and 30 s more.
Request changes_request(std::string_view account, std::uint64_t after, const std::optional<std::string>& seed,
                        std::chrono::nanoseconds wait);

// GET /mesh/v1/body for one part of one message.
Request body_request(std::string_view account, std::string_view entry, std::string_view part, std::uint8_t opened);

// Whether the page answers the request it came for: its "after" and
// "resume" those asked, its next seed of the seed's form, and its positions
// at most 2^53.
bool page_answers(const orvel_store::repl::Page& page, std::uint64_t after, const std::optional<std::string>& seed);

// Runs `work` as a task of `runtime` and waits for it: its result, or
// Unreachable when the task fails. Dropping the wait (or cancelling it)
// aborts the task, and the request with it.
template <class T>
Remote<T> run(boost::asio::any_io_executor runtime,
              boost::asio::awaitable<orvel_core::Result<T, PeerError>> work) {
  auto handle = orvel_core::task::spawn(runtime, std::move(work));
  struct Abort {
    orvel_core::task::JoinHandle<orvel_core::Result<T, PeerError>>& handle;
    ~Abort() { handle.abort(); }
  } abort{handle};
  auto joined = co_await handle.async_join();
  if (!joined) co_return orvel_core::Err(PeerError(PeerError::Unreachable{}));
  co_return std::move(*joined);
}

class Handle final : public orvel_engine::mesh::Peers {
 public:
  explicit Handle(std::shared_ptr<Core> core) : core_(std::move(core)) {}

  std::string me() override;
  // The peer table's servers, then this server when the list has it: no
  // claims, heard just now, reachable.
  std::vector<orvel_engine::mesh::PeerSeen> roster() override;
  Remote<orvel_store::repl::Page> changes(std::string server, std::string account, std::uint64_t after,
                                          std::optional<std::string> seed, std::chrono::nanoseconds wait) override;
  Remote<std::vector<std::uint8_t>> body(std::string server, std::string account, std::string entry,
                                         std::string part, std::uint8_t opened) override;
  Remote<std::vector<std::int64_t>> hand(std::string server, std::string account,
                                         std::vector<orvel_store::repl::HandedJob> jobs) override;
  Remote<orvel_store::repl::RelayAck> relay(std::string server, orvel_store::repl::RelayedSend send) override;
  // Kept per account; the peers are nudged unless only "seq" changed.
  void claim(orvel_engine::mesh::Claim claim) override;
  std::optional<std::string> preferred(std::string_view account) override;

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace orvel_server::mesh::peers
