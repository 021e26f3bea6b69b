#include "orvel_server/http/router.hpp"

#include "orvel_server/connections/places.hpp"
#include "orvel_server/guard/guard.hpp"
#include "orvel_server/http/admission.hpp"
#include "orvel_server/http/devices.hpp"
#include "orvel_server/http/events.hpp"
#include "orvel_server/http/files.hpp"
#include "orvel_server/http/helpers.hpp"
#include "orvel_server/http/image.hpp"
#include "orvel_server/http/pair.hpp"
#include "orvel_server/http/query.hpp"
#include "orvel_server/http/password.hpp"
#include "orvel_server/http/remote.hpp"
#include "orvel_server/http/routes.hpp"
#include "orvel_server/http/sign_in.hpp"
#include "orvel_server/http/site.hpp"
#include "orvel_server/http/socket.hpp"

namespace orvel_server::http {

namespace {

template <auto F>
RouteHandler plain() {
  return [](std::shared_ptr<const Served> served, Request request, std::string) -> boost::asio::awaitable<Answer> {
    co_return co_await F(std::move(served), std::move(request));
  };
}

template <auto F>
RouteHandler with_param() {
  return [](std::shared_ptr<const Served> served, Request request,
            std::string param) -> boost::asio::awaitable<Answer> {
    co_return co_await F(std::move(served), std::move(request), std::move(param));
  };
}

// The parameter of a pattern holding "{}" (one whole path segment there,
// as in "/api/files/{}" or "/api/agents/actions/{}/run"), or whether the path
// is the pattern itself.
std::optional<std::string> matches(std::string_view pattern, std::string_view path) {
  const auto slot = pattern.find("{}");
  if (slot != std::string_view::npos) {
    const auto prefix = pattern.substr(0, slot);
    const auto suffix = pattern.substr(slot + 2);
    if (path.size() < prefix.size() + suffix.size() || !path.starts_with(prefix) || !path.ends_with(suffix))
      return std::nullopt;
    auto rest = path.substr(prefix.size(), path.size() - prefix.size() - suffix.size());
    if (rest.empty() || rest.find('/') != std::string_view::npos) return std::nullopt;
    return std::string(rest);
  }
  if (path == pattern) return std::string();
  return std::nullopt;
}

boost::asio::awaitable<Answer> dispatch(std::shared_ptr<const Served> served, const std::vector<Route>& table,
                                        Request request) {
  const std::string path(request.path());
  std::string allowed;  // the methods of the path's routes
  for (const auto& route : table) {
    auto param = matches(route.pattern, path);
    if (!param) continue;
    if (route.method == request.method || (route.method == "GET" && request.method == "HEAD")) {
      // The segment is decoded here once, so that no handler sees escapes;
      // one that cannot be read reaches no handler.
      std::string p;
      if (route.pattern.find("{}") != std::string::npos) {
        auto decoded = segment(*param);
        if (!decoded) co_return empty(400);
        p = std::move(*decoded);
      }
      co_return co_await route.handler(std::move(served), std::move(request), std::move(p));
    }
    if (!allowed.empty()) allowed += ", ";
    allowed += route.method;
    if (route.method == "GET") allowed += ", HEAD";
  }
  if (!allowed.empty()) {
    Answer refused = empty(405);
    refused.headers.set("Allow", allowed);
    co_return refused;
  }
  Admit admit = [served](const Request& r) -> boost::asio::awaitable<std::optional<Answer>> {
    auto admitted = co_await allow(*served, r.method, r.headers, *r.arrival);
    if (auto* refusal = std::get_if<Answer>(&admitted)) co_return std::move(*refusal);
    co_return std::nullopt;
  };
  co_return co_await site(served->site, request, admit);
}

}  // namespace

std::string_view target_authority(std::string_view target) {
  auto scheme = target.find("://");
  if (target.starts_with("/") || scheme == std::string_view::npos) return {};
  auto rest = target.substr(scheme + 3);
  return rest.substr(0, rest.find_first_of("/?#"));
}

std::vector<Route> routes() {
  return {
      {"GET", "/api/health", plain<health>()},
      {"GET", "/api/info", plain<info>()},
      {"POST", "/api/pair", plain<pair>()},
      {"GET", "/api/devices", plain<devices>()},
      {"DELETE", "/api/devices/{}", with_param<revoke>()},
      {"GET", "/api/remote", plain<remote_get>()},
      {"PUT", "/api/remote", plain<remote_put>()},
      {"GET", "/api/password", plain<password_get>()},
      {"POST", "/api/password", plain<password_set>()},
      {"GET", "/api/hosts", plain<hosts_get>()},
      {"PUT", "/api/hosts", plain<hosts_put>()},
      {"POST", "/api/service/stop", plain<stop>()},
      {"GET", "/api/connect", plain<socket>()},
      {"POST", "/api/command", plain<command>()},
      {"GET", "/api/events", plain<events>()},
      {"GET", "/api/image", plain<image_get>()},
      {"POST", "/api/files", plain<files_post>()},
      {"GET", "/api/files/{}", with_param<files_get>()},
      {"GET", "/login", plain<login_form>()},
      {"POST", "/login", plain<login_post>()},
      {"GET", "/auth/setup/{}", with_param<setup>()},
      {"POST", "/auth/setup/{}", with_param<setup>()},
      {"GET", "/auth/login", plain<login_form>()},
      {"POST", "/auth/login", plain<login_post>()},
      {"POST", "/auth/logout", plain<logout>()},
      {"GET", "/auth/connect/{}", with_param<connect_form>()},
      {"POST", "/auth/connect/{}",
       [](std::shared_ptr<const Served> served, Request request, std::string code) -> boost::asio::awaitable<Answer> {
         SignedIn answer_with = &signed_in;
         co_return co_await connect_post(std::move(served), std::move(request), std::move(code),
                                         std::move(answer_with));
       }},
  };
}

boost::asio::awaitable<Answer> outer(std::shared_ptr<const Served> served, Request request, const Handler& rest) {
  if (!request.place) co_return answered(empty(500));
  const auto door = static_cast<guard::Door>(request.place->door());
  auto host = served->guard->host(door, request.headers, target_authority(request.target));
  if (!host) co_return answered(empty(421));
  if (!served->guard->credential_transport(*host, request.headers))
    co_return answered(error(403, "Remote access requires HTTPS on an allowed host."));
  if (over_limit(request.method, request.path(), request.headers)) co_return answered(empty(413));
  request.arrival = Arrival{std::move(*host), request.place};
  std::optional<Answer> answer;
  try {
    answer = co_await rest(std::move(request));
  } catch (...) {
    // What the failure carried stays here: it may hold anything.
    answer.reset();
  }
  if (!answer) co_return answered(empty(500));
  co_return answered(std::move(*answer));
}

Handler router(std::shared_ptr<const Served> served) { return router(std::move(served), routes()); }

Handler router(std::shared_ptr<const Served> served, std::vector<Route> table) {
  auto shared_table = std::make_shared<const std::vector<Route>>(std::move(table));
  auto rest = std::make_shared<const Handler>([served, shared_table](Request request) -> boost::asio::awaitable<Answer> {
    co_return co_await dispatch(served, *shared_table, std::move(request));
  });
  return [served = std::move(served), rest](Request request) -> boost::asio::awaitable<Answer> {
    co_return co_await outer(served, std::move(request), *rest);
  };
}

}  // namespace orvel_server::http
