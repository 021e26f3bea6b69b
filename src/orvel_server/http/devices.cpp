#include "orvel_server/http/devices.hpp"

#include <variant>
#include <vector>

#include "orvel_server/auth/auth.hpp"
#include "orvel_server/http/admission.hpp"
#include "orvel_server/http/helpers.hpp"
#include "orvel_server/http/remote.hpp"
#include "orvel_server/mesh/core.hpp"
#include "orvel_server/pairing.hpp"

namespace orvel_server::http {

boost::asio::awaitable<Answer> devices(std::shared_ptr<const Served> served, Request request) {
  const std::string_view method = request.method;
  auto admitted = co_await allow(*served, method, request.headers, *request.arrival);
  if (auto* refusal = std::get_if<Answer>(&admitted)) co_return std::move(*refusal);
  const auto& principal = std::get<guard::Principal>(admitted);
  // Only a device session has a row of its own.
  const bool is_device = principal.kind == guard::Principal::Kind::Device;

  std::vector<DeviceRow> rows;
  for (auto& d : served->auth->devices()) {
    const bool current = is_device && d.id == principal.id;
    rows.push_back({std::move(d.id), std::move(d.name), d.created_ms, d.seen_ms, d.expires_s, d.kind, std::move(d.by),
                    current});
  }
  co_return json(200, rows);
}

boost::asio::awaitable<Answer> revoke(std::shared_ptr<const Served> served, Request request, std::string id) {
  const std::string_view method = request.method;
  auto admitted = co_await allow(*served, method, request.headers, *request.arrival);
  if (auto* refusal = std::get_if<Answer>(&admitted)) co_return std::move(*refusal);
  const auto& principal = std::get<guard::Principal>(admitted);
  switch (principal.kind) {
    case guard::Principal::Kind::Peer:
      co_return error(401, "unauthorized");
    case guard::Principal::Kind::Device:
      if (!served->auth->may_sign_out(principal.id, id)) co_return error(403, kOnlyItself);
      break;
    case guard::Principal::Kind::Local:
    case guard::Principal::Kind::Password:
      break;
  }

  // Each step runs whatever the one before found: a device may be known to
  // the password file, to the mesh's signed list, or to both.
  auto revoked = served->auth->revoke(id);
  served->pairing->forget(revoked.ids);
  served->core->devices_gone(revoked.ids);
  auto from_mesh = served->core->remove_device(id);

  if (revoked.unsaved || (from_mesh && !*from_mesh)) co_return error(500, kDoneNotSaved);
  if (revoked.ids.empty() && !from_mesh) co_return empty(404);
  co_return empty(204);
}

}  // namespace orvel_server::http
