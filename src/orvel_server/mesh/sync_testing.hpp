#pragma once

// The engine's side of the sync routes for their tests: a hub whose engine
// has a mesh handle over a queue the test holds the other end of, the
// accounts the engine publishes, and the requests it is sent, taken one at
// a time and answered (or held) by the test. Also a request body held in
// memory. Test code only.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "orvel_core/task/channel.hpp"
#include "orvel_engine/mesh/handle.hpp"
#include "orvel_server/http/message.hpp"
#include "orvel_server/http/served.hpp"
#include "orvel_server/hub/hub_testing.hpp"

namespace orvel_server::mesh::testing {

class Engine {
 public:
  Engine();

  // The service state's engine is this one from now on.
  void serve(http::Served& served);
  // This engine leads the account as `server`.
  void leads(const std::string& account, const std::string& server);
  // It knows the account, led by another server (or none) under `term`.
  void knows(const std::string& account, std::optional<std::string> lead, std::uint64_t term);
  // The next request the service sent, waiting at most `limit`; the
  // notifications before it are passed over.
  std::optional<orvel_engine::mesh::Ask> next(std::chrono::milliseconds limit = std::chrono::seconds(10));

  std::shared_ptr<orvel_engine::mesh::Told> told = std::make_shared<orvel_engine::mesh::Told>();

 private:
  std::optional<orvel_core::task::Receiver<orvel_engine::mesh::Ask>> asks_;
  std::optional<hub::testing::Rig> hub_;
};

// A body in memory, handed out in parts of at most 64 KiB; `reading` runs
// once, as the first part is asked for.
class Held : public http::Body::Source {
 public:
  explicit Held(std::string bytes, std::function<void()> reading = {})
      : bytes_(std::move(bytes)), reading_(std::move(reading)) {}
  boost::asio::awaitable<http::Body::Chunk> next(std::chrono::steady_clock::duration) override;

 private:
  std::string bytes_;
  std::function<void()> reading_;
  std::size_t at_ = 0;
};

}  // namespace orvel_server::mesh::testing
