// POST /mesh/v1/claim: a member tells its claims on accounts and its list's
// digest; checked as a whole, they are stored on its peer entry and handed
// to the engine, and this server's own claims and digest are the answer.
// A differing digest is the caller's to act on: it sends its list next.

#include <chrono>
#include <utility>

#include "orvel_server/http/admission.hpp"
#include "orvel_server/http/helpers.hpp"
#include "orvel_server/mesh/core.hpp"
#include "orvel_server/mesh/peer_routes.hpp"
#include "orvel_server/mesh/peers/claims.hpp"
#include "orvel_server/mesh/peers/table.hpp"

namespace orvel_server::mesh::routes {

namespace {

constexpr std::size_t kClaimBody = 131'072;
constexpr std::chrono::seconds kClaimBodyTime{10};

}  // namespace

boost::asio::awaitable<http::Answer> peer_claim(Served served, http::Request request, Proved proved) {
  auto checked = member(*served, proved, request.headers, *request.arrival);
  if (auto* refusal = std::get_if<http::Answer>(&checked)) co_return std::move(*refusal);
  const auto caller = std::get<Member>(std::move(checked));
  auto body = co_await http::read(kClaimBodyTime, request.body, kClaimBody);
  if (auto* refusal = std::get_if<http::Answer>(&body)) co_return std::move(*refusal);
  auto told = peers::read_told(std::get<std::string>(body));
  if (!told) co_return http::empty(400);
  auto& core = *served->core;
  if (!core.member(caller.key)) co_return http::error(401, "unknown");
  if (!peers::take_claims(core, caller.id, told->claims)) co_return http::error(403, "claim");
  auto digest = core.digest();
  if (!digest) co_return http::error(403, "removed");
  if (told->list == *digest) core.compared();
  const peers::Told mine{core.peers().own_claims(core), std::move(*digest)};
  co_return http::json(200, mine);
}

}  // namespace orvel_server::mesh::routes
