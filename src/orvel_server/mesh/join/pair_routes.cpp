// The application's routes of pairing: the two windows, the list of offers
// and pairings, connecting to an offer and the person's answer to a
// pairing. Each admits the local application alone.

#include <chrono>
#include <variant>

#include "orvel_api/mesh_settings.hpp"
#include "orvel_core/json/json.hpp"
#include "orvel_server/http/admission.hpp"
#include "orvel_server/http/helpers.hpp"
#include "orvel_server/mesh/core.hpp"
#include "orvel_server/mesh/join/connect.hpp"
#include "orvel_server/mesh/join/offers.hpp"
#include "orvel_server/mesh/join/pairing.hpp"
#include "orvel_server/mesh/join/routes.hpp"

namespace orvel_server::mesh::join {

namespace {

constexpr std::chrono::seconds kBodyTime{10};
constexpr std::size_t kBodyLimit = 8192;

// The local application's check: none when it passes, else its answer.
asio::awaitable<std::optional<http::Answer>> local_only(const Served& served, const http::Request& request) {
  auto admitted = co_await http::allow_local(*served, request.method, request.headers, *request.arrival);
  if (auto* refusal = std::get_if<http::Answer>(&admitted)) co_return std::move(*refusal);
  co_return std::nullopt;
}

// The body as the record, or the answer to send instead: the reader's own
// for a body too slow, too long or broken, 400 for one that does not read.
template <class Record>
asio::awaitable<std::variant<Record, http::Answer>> body_of(http::Request& request) {
  auto read = co_await http::read(kBodyTime, request.body, kBodyLimit);
  if (auto* refusal = std::get_if<http::Answer>(&read)) co_return std::move(*refusal);
  auto record = orvel_core::json::from_bytes<Record>(std::get<std::string>(read));
  if (!record) co_return http::empty(400);
  co_return std::move(*record);
}

http::Answer refused(const Refusal& refusal) { return http::error(refusal.status, refusal.word); }

Answered window(Served served, http::Request request, Window which) {
  if (auto refusal = co_await local_only(served, request)) co_return std::move(*refusal);
  auto body = co_await body_of<orvel_api::mesh::OfferingRequest>(request);
  if (auto* refusal = std::get_if<http::Answer>(&body)) co_return std::move(*refusal);
  const bool open = std::get<orvel_api::mesh::OfferingRequest>(body).open;
  auto left = offering(served->core, which, open);
  if (!left) co_return refused(left.error());
  co_return http::json(200, orvel_api::mesh::Offering{.open = open, .expires_in = *left});
}

}  // namespace

Answered offering(Served served, http::Request request) {
  co_return co_await window(std::move(served), std::move(request), Window::Look);
}

Answered offer(Served served, http::Request request) {
  co_return co_await window(std::move(served), std::move(request), Window::Offer);
}

Answered offers(Served served, http::Request request) {
  if (auto refusal = co_await local_only(served, request)) co_return std::move(*refusal);
  co_return http::json(200, offers(served->core));
}

Answered connect(Served served, http::Request request, std::string id) {
  if (auto refusal = co_await local_only(served, request)) co_return std::move(*refusal);
  auto made = co_await connect(served->core, std::move(id));
  if (!made) co_return refused(made.error());
  co_return http::json(200, *made);
}

Answered pairing_get(Served served, http::Request request, std::string id) {
  if (auto refusal = co_await local_only(served, request)) co_return std::move(*refusal);
  auto view = pairing(*served->core, id);
  if (!view) co_return http::empty(404);
  co_return http::json(200, *view);
}

Answered pairing_post(Served served, http::Request request, std::string id) {
  if (auto refusal = co_await local_only(served, request)) co_return std::move(*refusal);
  auto body = co_await body_of<orvel_api::mesh::PairingAnswer>(request);
  if (auto* refusal = std::get_if<http::Answer>(&body)) co_return std::move(*refusal);
  const bool confirm = std::get<orvel_api::mesh::PairingAnswer>(body).confirm;
  bool asking = false;
  {
    auto held = served->core->offers().lock();
    auto p = held->pairs.find(id);
    asking = p != held->pairs.end() && !p->second.incoming;
  }
  std::optional<orvel_core::Result<orvel_api::mesh::Pairing, Refusal>> answered;
  if (asking) {
    answered.emplace(answer_here(*served->core, id, confirm));
  } else {
    auto core = served->core;
    answered.emplace(co_await answer(std::move(core), served, std::move(id), confirm));
  }
  if (!*answered) co_return refused(answered->error());
  co_return http::json(200, **answered);
}

Answered pairing_delete(Served served, http::Request request, std::string id) {
  if (auto refusal = co_await local_only(served, request)) co_return std::move(*refusal);
  auto taken = take_back(*served->core, id);
  if (!taken) co_return refused(taken.error());
  co_return http::empty(204);
}

}  // namespace orvel_server::mesh::join
