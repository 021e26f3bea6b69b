#include "orvel_server/http/files.hpp"

#include <optional>
#include <utility>
#include <variant>

#include "orvel_server/guard/guard.hpp"
#include "orvel_server/http/admission.hpp"
#include "orvel_server/http/helpers.hpp"
#include "orvel_server/http/large.hpp"
#include "orvel_server/http/query.hpp"
#include "orvel_server/hub/files.hpp"
#include "orvel_server/hub/hub.hpp"

namespace orvel_server::http {

namespace {

std::shared_ptr<hub::Files> table(const Served& served) { return served.hub ? served.hub->files() : nullptr; }

}  // namespace

boost::asio::awaitable<Answer> files_post(std::shared_ptr<const Served> served, Request request) {
  auto files = table(*served);
  co_return co_await files_post_to(std::move(served), std::move(request), std::move(files));
}

boost::asio::awaitable<Answer> files_get(std::shared_ptr<const Served> served, Request request, std::string id) {
  auto files = table(*served);
  co_return co_await files_get_from(std::move(served), std::move(request), std::move(id), std::move(files));
}

boost::asio::awaitable<Answer> files_post_to(std::shared_ptr<const Served> served, Request request,
                                             std::shared_ptr<hub::Files> files) {
  auto pairs = query(request.target);
  if (!pairs) co_return empty(400);
  auto admitted = co_await let_in(*served, request.method, request.headers, *request.arrival, false);
  if (auto* refusal = std::get_if<Answer>(&admitted)) co_return std::move(*refusal);
  const auto standing = std::get<guard::Standing>(std::move(admitted));

  const auto name = pairs->find("name");
  const auto mime = pairs->find("mime");
  if (name == pairs->end() || mime == pairs->end()) co_return empty(400);

  // Held until the answer is made, whatever it is.
  std::optional<Permits::Permit> permit;
  if (needs_permit(declared(request.headers))) {
    permit = LARGE.try_take();
    if (!permit) co_return empty(503);
  }

  auto body = co_await read(kUploadTime, request.body, kUploadLimit);
  if (auto* refusal = std::get_if<Answer>(&body)) co_return std::move(*refusal);
  // A sign-out, a revoked device or a new password while the body came in.
  if (!served->guard->stands(standing)) co_return error(401, "unauthorized");

  if (!files) co_return empty(503);
  auto id = files->put(name->second, mime->second, hub::Content::bytes(std::get<std::string>(std::move(body))));
  if (!id) co_return empty(503);
  co_return json(200, FileId{std::move(*id)});
}

boost::asio::awaitable<Answer> files_get_from(std::shared_ptr<const Served> served, Request request, std::string id,
                                              std::shared_ptr<hub::Files> files) {
  auto admitted = co_await allow(*served, request.method, request.headers, *request.arrival);
  if (auto* refusal = std::get_if<Answer>(&admitted)) co_return std::move(*refusal);
  // A HEAD would use the file up without handing it out.
  if (request.method == "HEAD") {
    Answer a = empty(405);
    a.headers.set("Allow", "GET");
    co_return a;
  }
  auto taken = files ? files->take(id) : std::nullopt;
  if (!taken) co_return empty(404);
  Answer a;
  a.status = 200;
  a.headers.set("Content-Type", file_content_type(taken->mime));
  a.headers.set("Content-Disposition", disposition(taken->name));
  a.headers.set("X-Content-Type-Options", "nosniff");
  a.headers.set("Content-Security-Policy", "default-src 'none'; sandbox");
  a.body = std::move(taken->bytes);
  co_return a;
}

}  // namespace orvel_server::http
