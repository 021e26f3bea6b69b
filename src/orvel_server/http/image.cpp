#include "orvel_server/http/image.hpp"

#include <utility>
#include <variant>

#include "orvel_server/http/admission.hpp"
#include "orvel_server/http/helpers.hpp"
#include "orvel_server/http/query.hpp"
#include "orvel_server/image/proxy.hpp"

namespace orvel_server::http {

boost::asio::awaitable<Answer> image_get(std::shared_ptr<const Served> served, Request request) {
  auto pairs = query(request.target);
  if (!pairs) co_return empty(400);
  auto admitted = co_await allow(*served, request.method, request.headers, *request.arrival);
  if (auto* refusal = std::get_if<Answer>(&admitted)) co_return std::move(*refusal);
  auto url = pairs->find("url");
  if (url == pairs->end() || !served->image) co_return empty(404);
  auto picture = co_await image::fetch(served->image, std::move(url->second));
  if (!picture) co_return empty(404);
  Answer a;
  a.status = 200;
  a.headers.set("Content-Type", picture->type);
  a.headers.set("Cache-Control", "private, max-age=86400");
  a.headers.set("Content-Disposition", "inline");
  a.headers.set("Content-Security-Policy", "default-src 'none'; sandbox");
  a.body = std::move(picture->bytes);
  co_return a;
}

}  // namespace orvel_server::http
