#include "orvel_server/mesh/peer_routes.hpp"

#include <chrono>
#include <utility>

#include "orvel_core/task/select.hpp"
#include "orvel_server/auth/auth.hpp"
#include "orvel_server/connections/places.hpp"
#include "orvel_server/http/admission.hpp"
#include "orvel_server/http/helpers.hpp"
#include "orvel_server/mesh/core.hpp"
#include "orvel_server/mesh/peers/table.hpp"
#include "orvel_text/control.hpp"
#include "orvel_text/utf8.hpp"

namespace orvel_server::mesh::routes {

namespace {

constexpr std::size_t kLongestIdentifier = 1024;
constexpr std::chrono::seconds kLookAgain{1};

}  // namespace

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

bool controls(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto d = orvel_text::decode(text, i);
    if (orvel_text::is_control(d.c)) return true;
    i += d.len;
  }
  return false;
}

bool belongs(const std::vector<std::string>& known, std::string_view account, std::string_view identifier) {
  if (identifier.size() > kLongestIdentifier || controls(identifier)) return false;
  const std::string* longest = nullptr;
  for (const auto& id : known) {
    const bool continues =
        identifier.size() > id.size() + 1 && identifier.starts_with(id) && identifier[id.size()] == ':';
    if (continues && (!longest || id.size() > longest->size())) longest = &id;
  }
  return longest && *longest == account;
}

http::Answer faulted(const orvel_api::fault::Fault& fault) {
  using orvel_api::fault::Fault;
  if (std::holds_alternative<Fault::Stale>(fault.v)) return http::error(409, "behind");
  if (std::holds_alternative<Fault::Invalid>(fault.v)) return http::empty(400);
  return http::empty(503);
}

boost::asio::awaitable<void> no_longer(std::shared_ptr<Core> core, Member member) {
  namespace task = orvel_core::task;
  // Subscribed before the first look, so no change falls between the two.
  auto changes = core->changes();
  bool watching = true;
  while (core->member(member.key) == member.id) {
    auto woke = co_await task::select(task::DisarmMask{watching ? 0u : 1u}, task::changed(changes),
                                      task::sleep_for(kLookAgain));
    // No more changes will come: the clock alone is left.
    if (woke.index() == 0 && !std::get<0>(woke)) watching = false;
  }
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
