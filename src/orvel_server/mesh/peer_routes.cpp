#include "orvel_server/mesh/peer_routes.hpp"

#include <utility>

#include "orvel_server/auth/auth.hpp"
#include "orvel_server/connections/places.hpp"
#include "orvel_server/http/admission.hpp"
#include "orvel_server/http/helpers.hpp"
#include "orvel_server/mesh/core.hpp"
#include "orvel_server/mesh/peers/table.hpp"

namespace orvel_server::mesh::routes {

std::variant<Member, http::Answer> member(const http::Served& served, const Proved& proved,
                                          const http::Headers& headers, const http::Arrival& arrival) {
  if (!proved.key) return http::error(401, "key");
  const auto& core = served.core;
  if (core) {
    if (auto id = core->member(*proved.key)) {
      // A connection signed in as a member stays open while it is one.
      if (arrival.place)
        arrival.place->signed_in(guard::Standing{guard::Principal::peer(*id), arrival.host,
                                                 served.auth->generation()});
      if (auto peer = core->peers().get(*id)) peer->mark();
      return Member{std::move(*id), *proved.key};
    }
    const auto caller = headers.get("x-orvel-server");
    if (caller && http::visible(*caller) && core->was_removed(*caller)) return http::error(403, "removed");
  }
  return http::error(401, "unknown");
}

http::Answer bytes(std::string body) {
  http::Answer a;
  a.status = 200;
  a.headers.set("content-type", "application/octet-stream");
  a.body = std::move(body);
  return a;
}

boost::asio::awaitable<http::Answer> peer_list(Served served, http::Request request, Proved proved) {
  auto checked = member(*served, proved, request.headers, *request.arrival);
  if (auto* refusal = std::get_if<http::Answer>(&checked)) co_return std::move(*refusal);
  const auto& key = std::get<Member>(checked).key;
  auto body = co_await http::read(kListBodyTime, request.body, kListBody);
  if (auto* refusal = std::get_if<http::Answer>(&body)) co_return std::move(*refusal);
  auto& core = *served->core;
  if (!core.member(key)) co_return http::error(401, "unknown");
  if (!core.merge(std::get<std::string>(body))) co_return http::error(400, "list");
  auto mine = core.list_bytes();
  if (!core.member(key) || !mine) co_return http::error(403, "removed");
  co_return bytes(std::move(*mine));
}

}  // namespace orvel_server::mesh::routes
