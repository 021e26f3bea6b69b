// POST /mesh/v1/jobs and POST /mesh/v1/send: a follower hands the lead its
// queued mail writes, or relays a frozen send. Both are checked whole before
// the engine sees them, and the engine has 20 s to take them; a refused
// batch or send stays with the follower, which tries again later.

#include <algorithm>
#include <utility>

#include "orvel_core/task/runtime.hpp"
#include "orvel_server/http/admission.hpp"
#include "orvel_server/http/helpers.hpp"
#include "orvel_server/mesh/core.hpp"
#include "orvel_server/mesh/peer_routes.hpp"
#include "orvel_server/mesh/peer_sync.hpp"
#include "orvel_server/mesh/routes.hpp"

namespace orvel_server::mesh::routes {

namespace {

namespace task = orvel_core::task;
using boost::asio::awaitable;
using http::Answer;
using orvel_store::repl::RelayedSend;

// The body read as a send on a thread for blocking work: it may be tens of
// megabytes. None when it is not one, or the work failed.
awaitable<std::optional<RelayedSend>> send_in(std::string body) {
  auto read = [body = std::move(body)] { return read_send(body); };
  try {
    co_return co_await task::spawn_blocking(std::move(read));
  } catch (...) {
    co_return std::nullopt;
  }
}

}  // namespace

awaitable<Answer> peer_jobs(Served served, http::Request request, Proved proved) {
  auto checked = member(*served, proved, request.headers, *request.arrival);
  if (auto* refusal = std::get_if<Answer>(&checked)) co_return std::move(*refusal);
  const auto caller = std::get<Member>(std::move(checked));
  auto admitted = WAITING.take(caller);
  if (auto* refusal = std::get_if<Answer>(&admitted)) co_return std::move(*refusal);
  // Held until the answer is made.
  const auto slot = std::get<Slot>(std::move(admitted));
  auto body = co_await http::read(kJobsBodyTime, request.body, kJobsBody);
  if (auto* refusal = std::get_if<Answer>(&body)) co_return std::move(*refusal);
  auto handed = read_jobs(std::get<std::string>(body));
  if (!handed) co_return http::empty(400);
  auto core = served->core;
  const auto accounts = known(*core);
  if (!std::binary_search(accounts.begin(), accounts.end(), handed->account)) co_return http::empty(404);
  if (handed->jobs.size() > kMostJobs) co_return http::empty(400);
  const auto fits = [&](const auto& job) { return job_fits(accounts, handed->account, job); };
  if (!std::all_of(handed->jobs.begin(), handed->jobs.end(), fits)) co_return http::empty(400);
  if (auto refusal = leads(*core, handed->account)) co_return std::move(*refusal);
  auto engine = core->engine();
  if (!engine) co_return http::empty(503);
  // The body took its time: the caller may have left the list meanwhile.
  if (!core->member(caller.key)) co_return http::error(401, "unknown");
  auto taking = engine->accept_jobs(caller.id, handed->account, std::move(handed->jobs));
  auto taken = co_await within(std::move(taking), kEngineTakes);
  if (!taken) co_return http::empty(503);
  if (!*taken) co_return faulted(taken->error());
  co_return http::json(200, Accepted{std::move(**taken)});
}

awaitable<Answer> peer_send(Served served, http::Request request, Proved proved) {
  auto checked = member(*served, proved, request.headers, *request.arrival);
  if (auto* refusal = std::get_if<Answer>(&checked)) co_return std::move(*refusal);
  const auto caller = std::get<Member>(std::move(checked));
  // Taken before the body is read: two sends of up to 48 MiB at a time.
  auto permit = SENDS.try_acquire();
  if (!permit) co_return http::empty(503);
  auto body = co_await http::read(kSendBodyTime, request.body, kSendBody);
  if (auto* refusal = std::get_if<Answer>(&body)) co_return std::move(*refusal);
  auto send = co_await send_in(std::get<std::string>(std::move(body)));
  if (!send) co_return http::empty(400);
  auto core = served->core;
  const auto accounts = known(*core);
  if (!std::binary_search(accounts.begin(), accounts.end(), send->account)) co_return http::empty(404);
  auto ready = send_fits(std::move(*send));
  if (!ready) co_return http::empty(400);
  auto engine = core->engine();
  if (!engine) co_return http::empty(503);
  if (!core->member(caller.key)) co_return http::error(401, "unknown");
  // Whether this server leads the account is the engine's to say.
  auto taking = engine->accept_send(caller.id, std::move(*ready));
  auto taken = co_await within(std::move(taking), kEngineTakes);
  if (!taken) co_return http::empty(503);
  if (!*taken) co_return faulted(taken->error());
  co_return http::json(200, **taken);
}

}  // namespace orvel_server::mesh::routes
