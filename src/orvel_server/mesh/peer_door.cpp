#include "orvel_server/mesh/peer_door.hpp"

#include <optional>
#include <string_view>
#include <utility>

#include "orvel_server/connections/places.hpp"
#include "orvel_server/guard/guard.hpp"
#include "orvel_server/http/helpers.hpp"
#include "orvel_server/http/router.hpp"
#include "orvel_server/mesh/core.hpp"
#include "orvel_server/mesh/peer_routes.hpp"
#include "orvel_server/mesh/routes.hpp"
#include "orvel_text/ascii.hpp"

namespace orvel_server::mesh::routes {

namespace {

using boost::asio::awaitable;
using http::Answer;

constexpr std::string_view kMeshPrefix = "/mesh/v1/";
constexpr std::string_view kAppPrefix = "/api/";

template <auto F>
MeshHandler plain() {
  return [](Served served, http::Request request, Proved proved, std::string) -> awaitable<Answer> {
    co_return co_await F(std::move(served), std::move(request), std::move(proved));
  };
}

template <auto F>
MeshHandler with_id() {
  return [](Served served, http::Request request, Proved proved, std::string id) -> awaitable<Answer> {
    co_return co_await F(std::move(served), std::move(request), std::move(proved), std::move(id));
  };
}

// The segment in place of "{id}", or empty for a pattern without one; none
// when the path is not the pattern's.
std::optional<std::string> matches(std::string_view pattern, std::string_view path) {
  const auto slot = pattern.find("{id}");
  if (slot == std::string_view::npos) {
    if (path == pattern) return std::string();
    return std::nullopt;
  }
  const auto prefix = pattern.substr(0, slot);
  const auto suffix = pattern.substr(slot + 4);
  if (path.size() <= prefix.size() + suffix.size() || !path.starts_with(prefix) || !path.ends_with(suffix))
    return std::nullopt;
  const auto segment = path.substr(prefix.size(), path.size() - prefix.size() - suffix.size());
  if (segment.find('/') != std::string_view::npos) return std::nullopt;
  return std::string(segment);
}

// The mesh router: a path of no route, or of a route of another method, is
// 404, never 405.
awaitable<Answer> mesh_route(Served served, const std::vector<MeshRoute>& table, http::Request request,
                             Proved proved) {
  const std::string path(request.path());
  for (const auto& route : table) {
    if (route.method != request.method) continue;
    auto id = matches(route.pattern, path);
    if (!id) continue;
    std::string segment = std::move(*id);
    co_return co_await route.handler(std::move(served), std::move(request), std::move(proved), std::move(segment));
  }
  co_return http::empty(404);
}

// The answer of the router the request leads to, before finishing.
awaitable<Answer> route(Served served, const http::Handler& app, const std::vector<MeshRoute>& mesh,
                        http::Request request, Proved proved) {
  if (!request.place) co_return http::empty(500);
  auto host = served->guard->host(guard::Door::Mesh, request.headers, http::target_authority(request.target));
  if (!host) co_return http::empty(421);

  const std::string path(request.path());
  const bool to_mesh = path.starts_with(kMeshPrefix);
  // A mesh state that is not loaded counts as alone.
  const bool alone = !served->core || served->core->lone().value_or(true);
  if (!to_mesh) {
    if (alone) co_return http::empty(404);
    if (request.method == "POST" && (path == "/auth/key/session" || path == "/auth/key/challenge"))
      co_return co_await app(std::move(request));
    if (!path.starts_with(kAppPrefix)) co_return http::empty(404);
    if (!bearer(request.headers)) co_return http::error(401, "unauthorized");
    co_return co_await app(std::move(request));
  }
  request.arrival = http::Arrival{std::move(*host), request.place};
  co_return co_await mesh_route(std::move(served), mesh, std::move(request), std::move(proved));
}

}  // namespace

std::vector<MeshRoute> mesh_routes() {
  return {
      {"POST", "/mesh/v1/join/preview", plain<peer_preview>()},
      {"POST", "/mesh/v1/join", plain<peer_join>()},
      {"GET", "/mesh/v1/offer", plain<peer_offer>()},
      {"POST", "/mesh/v1/pair", plain<peer_pair>()},
      {"GET", "/mesh/v1/pair/{id}", with_id<peer_pair_end>()},
      {"DELETE", "/mesh/v1/pair/{id}", with_id<peer_pair_back>()},
      {"POST", "/mesh/v1/pair/{id}/open", with_id<peer_pair_open>()},
      {"POST", "/mesh/v1/list", plain<peer_list>()},
      {"POST", "/mesh/v1/claim", plain<peer_claim>()},
      {"GET", "/mesh/v1/changes", plain<peer_changes>()},
      {"GET", "/mesh/v1/body", plain<peer_body>()},
      {"POST", "/mesh/v1/jobs", plain<peer_jobs>()},
      {"POST", "/mesh/v1/send", plain<peer_send>()},
  };
}

bool bearer(const http::Headers& headers) {
  const auto values = headers.all("authorization");
  if (values.size() != 1 || headers.has("cookie")) return false;
  const auto v = values.front();
  return http::visible(v) && v.size() >= 7 && orvel_text::ascii_iequals(v.substr(0, 7), "bearer ");
}

awaitable<Answer> dispatch(Served served, const http::Handler& app, const std::vector<MeshRoute>& mesh,
                           http::Request request, Proved proved) {
  std::optional<Answer> answer;
  try {
    answer = co_await route(std::move(served), app, mesh, std::move(request), std::move(proved));
  } catch (...) {
    // What the failure carried stays here: it may hold anything.
    answer.reset();
  }
  if (!answer) co_return http::answered(http::empty(500));
  co_return http::answered(std::move(*answer));
}

PeerRouter listener(Served served) {
  // The same routes as the loopback door's.
  auto app = std::make_shared<const http::Handler>(http::router(served, service()));
  auto mesh = std::make_shared<const std::vector<MeshRoute>>(mesh_routes());
  return [served = std::move(served), app, mesh](http::Request request, Proved proved) -> awaitable<Answer> {
    co_return co_await dispatch(served, *app, *mesh, std::move(request), std::move(proved));
  };
}

}  // namespace orvel_server::mesh::routes
