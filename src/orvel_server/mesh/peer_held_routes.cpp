// GET /mesh/v1/changes and GET /mesh/v1/body: a member reads an account's
// next replication page (from the lead) or one part of one message. Both
// are held requests: each takes a slot of its caller's 32, and each ends
// early, answered 401 "unknown", when its caller leaves the list.

#include <algorithm>
#include <chrono>
#include <utility>

#include "orvel_core/task/runtime.hpp"
#include "orvel_server/http/helpers.hpp"
#include "orvel_server/mesh/core.hpp"
#include "orvel_server/mesh/peer_routes.hpp"
#include "orvel_server/mesh/peer_sync.hpp"
#include "orvel_server/mesh/peers/table.hpp"
#include "orvel_server/mesh/routes.hpp"

namespace orvel_server::mesh::routes {

namespace {

namespace task = orvel_core::task;
using boost::asio::awaitable;
using http::Answer;
using orvel_engine::mesh::MeshHandle;

// The held work of a change request: the engine's page, packed.
awaitable<Answer> page_of(MeshHandle engine, ChangesQuery asked, std::chrono::seconds wait) {
  auto asking = engine.page(asked.account, asked.after, std::move(asked.seed), wait, kPageBytes);
  auto page = co_await within(std::move(asking), wait + kPageGrace);
  if (!page) co_return http::empty(503);
  if (!*page) co_return faulted(page->error());
  // Deflating a page of megabytes would hold up the runtime's other tasks.
  std::optional<orvel_core::Result<std::string, orvel_store::Error>> packed;
  try {
    auto pack = [page = std::move(**page)] { return page.pack(); };
    packed.emplace(co_await task::spawn_blocking(std::move(pack)));
  } catch (...) {
    packed.reset();
  }
  if (!packed || !*packed) co_return http::empty(500);
  co_return bytes(std::move(**packed));
}

// The held work of a body request.
awaitable<Answer> body_of(MeshHandle engine, BodyQuery asked) {
  auto asking = engine.body(asked.account, asked.entry, asked.part, asked.opened);
  auto got = co_await within(std::move(asking), kBodyTime);
  if (!got) co_return http::empty(503);
  if (!*got) co_return faulted(got->error());
  co_return bytes(std::string((*got)->begin(), (*got)->end()));
}

// Runs the held work for the caller, gives its slot back and answers: 401
// "unknown" when the caller is no member by the end.
awaitable<Answer> hold(std::shared_ptr<Core> core, Member caller, Slot slot, awaitable<Answer> work) {
  auto held = co_await while_member(core, caller, std::move(work));
  slot.release();
  if (std::holds_alternative<NoLongerMember>(held) || !core->member(caller.key))
    co_return http::error(401, "unknown");
  co_return std::get<Answer>(std::move(held));
}

}  // namespace

awaitable<Answer> peer_changes(Served served, http::Request request, Proved proved) {
  auto checked = member(*served, proved, request.headers, *request.arrival);
  if (auto* refusal = std::get_if<Answer>(&checked)) co_return std::move(*refusal);
  auto caller = std::get<Member>(std::move(checked));
  const auto query = http::query(request.target);
  if (!query) co_return http::empty(400);
  auto read = changes_query(*query);
  if (const auto* status = std::get_if<unsigned>(&read)) co_return http::empty(*status);
  auto asked = std::get<ChangesQuery>(std::move(read));
  auto core = served->core;
  const auto accounts = known(*core);
  if (!std::binary_search(accounts.begin(), accounts.end(), asked.account)) co_return http::empty(404);
  if (auto refusal = leads(*core, asked.account)) co_return std::move(*refusal);
  auto admitted = WAITING.take(caller);
  if (auto* refusal = std::get_if<Answer>(&admitted)) co_return std::move(*refusal);
  auto slot = std::get<Slot>(std::move(admitted));
  // A seed's pages do not move the follower along the account's log.
  if (!asked.seed) core->peers().asked_past(caller.id, asked.account, asked.after);
  const std::chrono::seconds wait(std::min<std::uint64_t>(asked.wait, kLongestWait.count()));
  auto engine = core->engine();
  if (!engine) co_return http::empty(503);
  auto work = page_of(std::move(*engine), std::move(asked), wait);
  co_return co_await hold(std::move(core), std::move(caller), std::move(slot), std::move(work));
}

awaitable<Answer> peer_body(Served served, http::Request request, Proved proved) {
  auto checked = member(*served, proved, request.headers, *request.arrival);
  if (auto* refusal = std::get_if<Answer>(&checked)) co_return std::move(*refusal);
  auto caller = std::get<Member>(std::move(checked));
  const auto query = http::query(request.target);
  if (!query) co_return http::empty(400);
  auto asked = body_query(*query);
  if (!asked) co_return http::empty(400);
  auto core = served->core;
  // Served whether this server leads the account or follows it.
  if (!body_fits(known(*core), *asked)) co_return http::empty(404);
  auto admitted = WAITING.take(caller);
  if (auto* refusal = std::get_if<Answer>(&admitted)) co_return std::move(*refusal);
  auto slot = std::get<Slot>(std::move(admitted));
  auto engine = core->engine();
  if (!engine) co_return http::empty(503);
  auto work = body_of(std::move(*engine), std::move(*asked));
  co_return co_await hold(std::move(core), std::move(caller), std::move(slot), std::move(work));
}

}  // namespace orvel_server::mesh::routes
