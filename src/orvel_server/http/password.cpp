#include "orvel_server/http/password.hpp"

#include <chrono>
#include <string_view>
#include <variant>

#include "orvel_core/json/json.hpp"
#include "orvel_server/auth/auth.hpp"
#include "orvel_server/http/admission.hpp"
#include "orvel_server/http/helpers.hpp"
#include "orvel_server/http/remote.hpp"
#include "orvel_server/mesh/core.hpp"
#include "orvel_server/pairing.hpp"

namespace orvel_server::http {

namespace {

constexpr std::chrono::seconds kPasswordBodyTime{10};
constexpr std::size_t kPasswordBodyLimit = 8192;

// The change takes no input: nothing, or an object without members. Anything
// else (a password of the caller's choosing among it) is refused.
bool no_input(std::string_view body) {
  if (body.empty()) return true;
  auto value = orvel_core::json::parse(body);
  return value && value->is_object() && value->as_object().empty();
}

}  // namespace

void json_debug(std::string& out, const PasswordAnswer& a) {
  out += "PasswordAnswer { username: ";
  orvel_core::json::debug(out, a.username);
  out += ", password: [secret] }";
}

void json_debug(std::string& out, const NewPassword&) { out += "NewPassword { password: [secret] }"; }

boost::asio::awaitable<Answer> password_get(std::shared_ptr<const Served> served, Request request) {
  const std::string_view method = request.method;
  auto admitted = co_await allow_local(*served, method, request.headers, *request.arrival);
  if (auto* refusal = std::get_if<Answer>(&admitted)) co_return std::move(*refusal);
  co_return json(200, PasswordAnswer{"orvel", served->auth->password()});
}

boost::asio::awaitable<Answer> password_set(std::shared_ptr<const Served> served, Request request) {
  const std::string_view method = request.method;
  auto admitted = co_await allow_local(*served, method, request.headers, *request.arrival);
  if (auto* refusal = std::get_if<Answer>(&admitted)) co_return std::move(*refusal);
  auto body = co_await read(kPasswordBodyTime, request.body, kPasswordBodyLimit);
  if (auto* failed = std::get_if<Answer>(&body)) co_return std::move(*failed);
  if (!no_input(std::get<std::string>(body))) co_return empty(400);

  auto made = served->auth->new_password();
  // Even a change that was not written is in force in memory (or nothing
  // changed at all): either way no code or mesh device of before may stay.
  served->pairing->clear();
  served->core->own_devices_gone();
  if (!made) co_return error(500, kDoneNotSaved);
  co_return json(200, NewPassword{std::move(*made)});
}

}  // namespace orvel_server::http
