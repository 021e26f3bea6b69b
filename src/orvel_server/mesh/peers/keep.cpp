#include "orvel_server/mesh/peers/keep.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include "orvel_core/task/select.hpp"
#include "orvel_core/task/sync.hpp"
#include "orvel_server/mesh/core.hpp"
#include "orvel_server/mesh/peers/ask.hpp"
#include "orvel_server/mesh/peers/claims.hpp"
#include "orvel_server/mesh/peers/table.hpp"

namespace orvel_server::mesh::peers {

namespace {

namespace task = orvel_core::task;
using orvel_core::Err;
using namespace std::chrono_literals;

constexpr std::uint64_t kListAnswer = 1'048'576;
constexpr std::chrono::milliseconds kListTime{8'000};

}  // namespace

std::chrono::seconds next_back_off(std::chrono::seconds back_off) { return std::min(back_off * 2, kKeepInTouch); }

boost::asio::awaitable<orvel_core::Result<void, PeerError>> exchange(std::shared_ptr<Core> core,
                                                                     std::shared_ptr<Peer> peer) {
  auto told = co_await tell(core, peer);
  if (!told) co_return Err(std::move(told.error()));
  const auto mine = core->digest();
  if (mine && *mine == *told) {
    core->compared();
    co_return orvel_core::Result<void, PeerError>{};
  }
  auto bytes = core->list_bytes();
  if (!bytes) co_return Err(PeerError(PeerError::Refused{}));
  Request request{.method = Method::Post,
                  .path = "/mesh/v1/list",
                  .query = {},
                  .body = Body{"application/octet-stream", std::move(*bytes)},
                  .limit = kListAnswer,
                  .time_limit = kListTime};
  auto answer = co_await ask(core, peer, std::move(request));
  if (!answer) co_return Err(std::move(answer.error()));
  if (!core->merge(*answer)) co_return Err(PeerError(PeerError::Invalid{}));
  co_return orvel_core::Result<void, PeerError>{};
}

boost::asio::awaitable<void> keep_in_touch(std::weak_ptr<Core> weak, std::shared_ptr<Peer> peer,
                                           std::chrono::seconds interval) {
  auto back_off = kFirstBackOff;
  bool was_reachable = false;
  for (;;) {
    std::chrono::seconds wait = interval;
    {
      // Held for this cycle only: the table that owns this task is the
      // mesh state's, so holding it for longer would keep it alive.
      auto core = weak.lock();
      if (!core) co_return;
      auto outcome = co_await exchange(core, peer);
      const bool reachable = peer->reachable();
      if (reachable != was_reachable) {
        was_reachable = reachable;
        if (auto engine = core->engine()) engine->changed();
      }
      if (outcome) {
        back_off = kFirstBackOff;
      } else {
        wait = back_off;
        back_off = next_back_off(back_off);
      }
      core->publish_check().notify_one();
    }
    (void)co_await task::select(task::notified(peer->nudge()), task::sleep_for(wait));
  }
}

}  // namespace orvel_server::mesh::peers
