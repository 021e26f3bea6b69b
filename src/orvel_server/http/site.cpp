#include "orvel_server/http/site.hpp"

#include "orvel_server/http/helpers.hpp"

namespace orvel_server::http {

namespace {

bool closed_space(std::string_view path) {
  for (std::string_view root : {"/api", "/auth"}) {
    if (path == root) return true;
    if (path.size() > root.size() && path.starts_with(root) && path[root.size()] == '/') return true;
  }
  return false;
}

// A header value only counts when it is visible text.
std::optional<std::string> visible_value(const Headers& headers, std::string_view name) {
  auto v = headers.get(name);
  if (!v || !visible(*v)) return std::nullopt;
  return std::string(*v);
}

}  // namespace

asio::awaitable<Answer> site(const std::optional<web::Site>& folder, const Request& request, const Admit& admit) {
  const std::string path(request.path());
  if (closed_space(path)) co_return empty(404);
  if (request.method != "GET" && request.method != "HEAD") co_return empty(405);
  if (auto refused = co_await admit(request)) co_return std::move(*refused);
  const std::string accept_encoding = visible_value(request.headers, "Accept-Encoding").value_or("");
  auto if_none_match = visible_value(request.headers, "If-None-Match");
  if (!folder)
    co_return web::page("<h1>Tovra</h1>\n<p>The web app isn't included in this copy of Tovra.</p>");
  co_return co_await folder->serve(path, accept_encoding, std::move(if_none_match));
}

}  // namespace orvel_server::http
