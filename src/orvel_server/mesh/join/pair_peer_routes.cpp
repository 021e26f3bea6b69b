// The peer routes of pairing: the offer a tailnet computer asks for, and
// the offering side of the handshake. A pairing route answers a connection
// that proved no key with 404 before reading anything.

#include <chrono>
#include <variant>

#include "orvel_api/mesh_settings.hpp"
#include "orvel_server/http/admission.hpp"
#include "orvel_server/http/helpers.hpp"
#include "orvel_server/mesh/core.hpp"
#include "orvel_server/mesh/join/messages.hpp"
#include "orvel_server/mesh/join/offers.hpp"
#include "orvel_server/mesh/join/pairing.hpp"
#include "orvel_server/mesh/peer_routes.hpp"

namespace orvel_server::mesh::routes {

namespace {

using Answered = boost::asio::awaitable<http::Answer>;

constexpr std::chrono::seconds kBodyTime{10};
constexpr std::size_t kBodyLimit = 8192;

// The body as the record, or the answer to send instead, with an empty
// body: the reader's own (408, 413, 400), or 400 for one that does not read.
template <class Record>
boost::asio::awaitable<std::variant<Record, http::Answer>> body_of(http::Request& request) {
  auto read = co_await http::read(kBodyTime, request.body, kBodyLimit);
  if (auto* refusal = std::get_if<http::Answer>(&read)) co_return std::move(*refusal);
  auto record = join::read_body<Record>(std::get<std::string>(read));
  if (!record) co_return http::empty(400);
  co_return std::move(*record);
}

http::Answer refused(const join::Refusal& refusal) { return http::error(refusal.status, refusal.word); }

}  // namespace

Answered peer_offer(Served served, http::Request, Proved proved) {
  // Whoever may hear the offer is asked nothing more: not a member yet.
  if (!served->core->offers().may_hear(proved.peer)) co_return http::empty(404);
  co_return http::json(200, orvel_api::mesh::MeshName{.name = served->core->name()});
}

Answered peer_pair(Served served, http::Request request, Proved proved) {
  if (!proved.key) co_return http::empty(404);
  auto body = co_await body_of<join::PairAsked>(request);
  if (auto* refusal = std::get_if<http::Answer>(&body)) co_return std::move(*refusal);
  auto said = join::pair_asked(*served->core, proved.peer, *proved.key, std::get<join::PairAsked>(body));
  if (!said) co_return refused(said.error());
  co_return http::json(200, *said);
}

Answered peer_pair_open(Served served, http::Request request, Proved proved, std::string id) {
  if (!proved.key) co_return http::empty(404);
  auto body = co_await body_of<join::PairOpened>(request);
  if (auto* refusal = std::get_if<http::Answer>(&body)) co_return std::move(*refusal);
  auto opened = join::pair_opened(*served->core, id, *proved.key, std::get<join::PairOpened>(body));
  if (!opened) co_return refused(opened.error());
  co_return http::empty(204);
}

Answered peer_pair_end(Served served, http::Request, Proved proved, std::string id) {
  if (!proved.key) co_return http::empty(404);
  auto core = served->core;
  auto ended = co_await join::pair_end(std::move(core), std::move(id), *proved.key);
  if (!ended) co_return refused(ended.error());
  co_return http::json(200, *ended);
}

Answered peer_pair_back(Served served, http::Request, Proved proved, std::string id) {
  if (!proved.key) co_return http::empty(404);
  auto back = join::pair_taken_back(*served->core, id, *proved.key);
  if (!back) co_return refused(back.error());
  co_return http::empty(204);
}

}  // namespace orvel_server::mesh::routes
