#include "orvel_server/http/routes.hpp"

#include "orvel_api/answer/answer.hpp"
#include "orvel_api/command/command.hpp"
#include "orvel_core/json/describe.hpp"
#include "orvel_core/json/json.hpp"
#include "orvel_server/auth/auth.hpp"
#include "orvel_server/guard/guard.hpp"
#include "orvel_server/http/admission.hpp"
#include "orvel_server/http/helpers.hpp"
#include "orvel_server/http/large.hpp"
#include "orvel_server/http/remote.hpp"
#include "orvel_server/hub/hub.hpp"

namespace orvel_server::http {

namespace {

struct Health {
  bool healthy = true;
};
ORVEL_RECORD(Health, healthy)

// The engine's or the hub's refusal of a command.
struct FaultBody {
  orvel_api::fault::Fault fault;
};
ORVEL_RECORD(FaultBody, fault)

}  // namespace

hub::Asking asking(std::shared_ptr<guard::Guard> guard, guard::Standing standing) {
  hub::Asking a;
  a.principal = standing.principal;
  a.standing = [guard = std::move(guard), standing = std::move(standing)] { return guard->stands(standing); };
  return a;
}

boost::asio::awaitable<Answer> health(std::shared_ptr<const Served>, Request) {
  co_return json(200, Health{});
}

namespace {
// The info answer, members in this order.
struct Info {
  std::string version;
  std::uint32_t protocol = 1;
  InfoRemote remote;
  bool local = false;
};
ORVEL_RECORD(Info, version, protocol, remote, local)
}  // namespace

boost::asio::awaitable<Answer> info(std::shared_ptr<const Served> served, Request request) {
  auto admitted = co_await allow(*served, request.method, request.headers, *request.arrival);
  if (auto* refusal = std::get_if<Answer>(&admitted)) co_return std::move(*refusal);
  const Info answer{served->version, 1, info_remote(*served), std::get<guard::Principal>(admitted).is_local()};
  co_return json(200, answer);
}

orvel_core::Result<CommandRequest, orvel_core::json::Error> read_command_request(std::string_view body) {
  return orvel_core::json::from_bytes<CommandRequest>(body);
}

std::optional<orvel_api::wire::ClientMessage> command_request(std::string_view body) {
  auto read = read_command_request(body);
  if (!read) return std::nullopt;
  orvel_api::wire::ClientMessage m;
  m.id = 0;
  m.at = std::move(read->at);
  m.key = std::move(read->key);
  m.command = std::move(read->command);
  return m;
}

boost::asio::awaitable<Answer> command(std::shared_ptr<const Served> served, Request request) {
  auto admitted = co_await let_in(*served, request.method, request.headers, *request.arrival, false);
  if (auto* refusal = std::get_if<Answer>(&admitted)) co_return std::move(*refusal);
  auto standing = std::get<guard::Standing>(std::move(admitted));

  std::optional<Permits::Permit> permit;
  if (needs_permit(declared(request.headers))) {
    permit = LARGE.try_take();
    if (!permit) co_return empty(503);
  }
  auto read_body = co_await read(std::chrono::seconds(600), request.body, kCommandBody);
  if (auto* refusal = std::get_if<Answer>(&read_body)) co_return std::move(*refusal);
  const auto& body = std::get<std::string>(read_body);
  if (!served->guard->stands(standing)) co_return error(401, "unauthorized");
  auto message = command_request(body);
  if (!message) co_return empty(400);

  auto asker = asking(served->guard, standing);
  auto result = co_await served->hub->command(std::move(asker), std::move(*message), body.size());
  if (!served->guard->stands(standing)) co_return error(401, "unauthorized");
  if (!result) co_return json(200, FaultBody{std::move(result).error()});
  // An answer's writing can fail, so the record layer leaves it to the
  // answer's own writer; the object around it is one key.
  Answer a;
  a.headers.set("content-type", "application/json");
  a.body = "{\"answer\":";
  if (!orvel_api::answer::append_text(a.body, *result)) co_return empty(500);
  a.body += "}";
  co_return a;
}

boost::asio::awaitable<Answer> stop(std::shared_ptr<const Served> served, Request request) {
  auto admitted = co_await allow_local(*served, request.method, request.headers, *request.arrival);
  if (auto* refusal = std::get_if<Answer>(&admitted)) co_return std::move(*refusal);
  // The sending side is shared by every handler; a second request changes nothing.
  served->stop.send(true);
  co_return empty(200);
}

}  // namespace orvel_server::http
