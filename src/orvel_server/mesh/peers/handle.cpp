#include "orvel_server/mesh/peers/handle.hpp"

#include <algorithm>

#include "orvel_core/json/json.hpp"
#include "orvel_core/task/runtime.hpp"
#include "orvel_server/mesh/core.hpp"
#include "orvel_server/mesh/peer_sync.hpp"
#include "orvel_server/mesh/peers/table.hpp"

namespace orvel_server::mesh::peers {

namespace {

namespace task = orvel_core::task;
namespace repl = orvel_store::repl;
using boost::asio::awaitable;
using orvel_core::Err;
using orvel_core::Result;

template <class T>
using Outcome = Result<T, PeerError>;

PeerError invalid() { return PeerError::Invalid{}; }
PeerError refused() { return PeerError::Refused{}; }

// The answer's body read as the record; none when it is not one.
template <class T>
std::optional<T> record_in(std::string_view body) {
  auto read = orvel_core::json::from_bytes<T>(body);
  if (!read) return std::nullopt;
  return std::move(*read);
}

awaitable<Outcome<repl::Page>> fetch_page(std::shared_ptr<Core> core, std::shared_ptr<Peer> peer, Request request,
                                         std::uint64_t after, std::optional<std::string> seed) {
  auto body = co_await ask(core, peer, std::move(request));
  if (!body) co_return Err(body.error());
  // Inflating and reading every item of a page is no work for the runtime.
  auto unpack = [bytes = std::move(*body)] { return repl::Page::unpack(bytes, kPageInflated); };
  std::optional<Result<repl::Page, orvel_store::Error>> page;
  try {
    page.emplace(co_await task::spawn_blocking(std::move(unpack)));
  } catch (...) {
    page.reset();
  }
  if (!page || !*page || !page_answers(**page, after, seed)) co_return Err(invalid());
  co_return std::move(**page);
}

awaitable<Outcome<std::vector<std::uint8_t>>> fetch_body(std::shared_ptr<Core> core, std::shared_ptr<Peer> peer,
                                                         Request request) {
  auto body = co_await ask(core, peer, std::move(request));
  if (!body) co_return Err(body.error());
  co_return std::vector<std::uint8_t>(body->begin(), body->end());
}

awaitable<Outcome<std::vector<std::int64_t>>> hand_over(std::shared_ptr<Core> core, std::shared_ptr<Peer> peer,
                                                        std::string account, std::vector<repl::HandedJob> jobs) {
  const routes::Jobs handed{std::move(account), std::move(jobs)};
  auto request = Request::json("/mesh/v1/jobs", handed, kTakenAnswer, kHandCall);
  if (!request) co_return Err(invalid());
  auto body = co_await ask(core, peer, std::move(*request));
  if (!body) co_return Err(body.error());
  auto accepted = record_in<routes::Accepted>(*body);
  if (!accepted) co_return Err(invalid());
  co_return std::move(accepted->accepted);
}

awaitable<Outcome<repl::RelayAck>> relay_to(std::shared_ptr<Core> core, std::shared_ptr<Peer> peer,
                                            repl::RelayedSend send) {
  // A send carries its whole message: written off the runtime.
  auto write = [send = std::move(send)] { return Request::json("/mesh/v1/send", send, kTakenAnswer, kRelayCall); };
  std::optional<Result<Request, PeerError>> request;
  try {
    request.emplace(co_await task::spawn_blocking(std::move(write)));
  } catch (...) {
    request.reset();
  }
  if (!request || !*request) co_return Err(invalid());
  auto body = co_await ask(core, peer, std::move(**request));
  if (!body) co_return Err(body.error());
  auto ack = record_in<repl::RelayAck>(*body);
  if (!ack) co_return Err(invalid());
  co_return std::move(*ack);
}

// The operations as coroutines of their own, holding the core rather than
// the handle: the engine may await them after the handle is gone.
awaitable<Outcome<repl::Page>> changes_of(std::shared_ptr<Core> core, std::string server, std::string account,
                                          std::uint64_t after, std::optional<std::string> seed,
                                          std::chrono::nanoseconds wait) {
  if (seed && !routes::seed_text(*seed)) co_return Err(invalid());
  auto peer = core->peers().get(server);
  if (!peer) co_return Err(refused());
  auto request = changes_request(account, after, seed, wait);
  auto work = fetch_page(core, std::move(peer), std::move(request), after, std::move(seed));
  co_return co_await run(core->runtime(), std::move(work));
}

awaitable<Outcome<std::vector<std::uint8_t>>> body_of(std::shared_ptr<Core> core, std::string server,
                                                      std::string account, std::string entry, std::string part,
                                                      std::uint8_t opened) {
  auto peer = core->peers().get(server);
  if (!peer) co_return Err(refused());
  auto request = body_request(account, entry, part, opened);
  auto work = fetch_body(core, std::move(peer), std::move(request));
  co_return co_await run(core->runtime(), std::move(work));
}

awaitable<Outcome<std::vector<std::int64_t>>> hand_of(std::shared_ptr<Core> core, std::string server,
                                                      std::string account, std::vector<repl::HandedJob> jobs) {
  auto peer = core->peers().get(server);
  if (!peer) co_return Err(refused());
  auto work = hand_over(core, std::move(peer), std::move(account), std::move(jobs));
  co_return co_await run(core->runtime(), std::move(work));
}

awaitable<Outcome<repl::RelayAck>> relay_of(std::shared_ptr<Core> core, std::string server,
                                            repl::RelayedSend send) {
  auto peer = core->peers().get(server);
  // The send is dropped with the frame: nothing is sent.
  if (!peer) co_return Err(refused());
  auto work = relay_to(core, std::move(peer), std::move(send));
  co_return co_await run(core->runtime(), std::move(work));
}

}  // namespace

Request changes_request(std::string_view account, std::uint64_t after, const std::optional<std::string>& seed,
                        std::chrono::nanoseconds wait) {
  const auto waited = std::clamp<std::chrono::nanoseconds>(wait, std::chrono::nanoseconds::zero(), kLongestWait);
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(waited).count();
  Request request{.method = Method::Get,
                  .path = "/mesh/v1/changes",
                  .query = {{"account", std::string(account)},
                            {"after", std::to_string(after)},
                            {"wait", std::to_string(seconds)}},
                  .body = std::nullopt,
                  .limit = kPageAnswer,
                  .time_limit = std::chrono::duration_cast<std::chrono::milliseconds>(waited) + kBeyondWait};
  if (seed) request.query.emplace_back("seed", *seed);
  return request;
}

Request body_request(std::string_view account, std::string_view entry, std::string_view part, std::uint8_t opened) {
  return Request{.method = Method::Get,
                 .path = "/mesh/v1/body",
                 .query = {{"account", std::string(account)},
                           {"entry", std::string(entry)},
                           {"part", std::string(part)},
                           {"opened", std::to_string(opened)}},
                 .body = std::nullopt,
                 .limit = kBodyAnswer,
                 .time_limit = kBodyCall};
}

bool page_answers(const repl::Page& page, std::uint64_t after, const std::optional<std::string>& seed) {
  if (page.after != after || page.resume != seed) return false;
  if (page.seed && !routes::seed_text(*page.seed)) return false;
  return page.term <= routes::kLargestTerm && page.to <= routes::kLargestTerm && page.head <= routes::kLargestTerm;
}

std::string Handle::me() { return core_->id().value_or(""); }

std::vector<orvel_engine::mesh::PeerSeen> Handle::roster() {
  auto seen = core_->peers().roster();
  auto mine = core_->with([](const Own& own) -> std::optional<orvel_engine::mesh::PeerSeen> {
    const auto* self = own.self();
    if (own.removed || !self) return std::nullopt;
    orvel_engine::mesh::PeerSeen me;
    me.id = self->id;
    me.quiet = std::chrono::nanoseconds::zero();
    me.at_ms = static_cast<std::uint64_t>(now_ms());
    me.kind = self->kind;
    me.reachable = true;
    return me;
  });
  if (mine && *mine) seen.push_back(std::move(**mine));
  return seen;
}

Remote<repl::Page> Handle::changes(std::string server, std::string account, std::uint64_t after,
                                   std::optional<std::string> seed, std::chrono::nanoseconds wait) {
  return changes_of(core_, std::move(server), std::move(account), after, std::move(seed), wait);
}

Remote<std::vector<std::uint8_t>> Handle::body(std::string server, std::string account, std::string entry,
                                               std::string part, std::uint8_t opened) {
  return body_of(core_, std::move(server), std::move(account), std::move(entry), std::move(part), opened);
}

Remote<std::vector<std::int64_t>> Handle::hand(std::string server, std::string account,
                                               std::vector<repl::HandedJob> jobs) {
  return hand_of(core_, std::move(server), std::move(account), std::move(jobs));
}

Remote<repl::RelayAck> Handle::relay(std::string server, repl::RelayedSend send) {
  return relay_of(core_, std::move(server), std::move(send));
}

void Handle::claim(orvel_engine::mesh::Claim claim) {
  auto& table = core_->peers();
  if (table.announce(std::move(claim))) table.nudge_all();
}

std::optional<std::string> Handle::preferred(std::string_view account) {
  auto chosen = core_->with([&](const Own& own) -> std::optional<std::string> {
    auto server = own.list.preferred(account);
    if (!server) return std::nullopt;
    return std::string(*server);
  });
  if (!chosen) return std::nullopt;
  return std::move(*chosen);
}

}  // namespace orvel_server::mesh::peers
