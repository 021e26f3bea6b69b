#include "orvel_server/http/remote.hpp"

#include <chrono>
#include <system_error>
#include <type_traits>
#include <variant>

#include "orvel_core/json/json.hpp"
#include "orvel_server/auth/auth.hpp"
#include "orvel_server/http/admission.hpp"
#include "orvel_server/http/helpers.hpp"

namespace orvel_server::http {

namespace {

constexpr std::chrono::seconds kRemoteBodyTime{600};
constexpr std::size_t kRemoteBodyLimit = 1'048'576;

// Whether the body's first byte after JSON white space opens an object: the
// record reader alone would also take the array form.
bool opens_object(std::string_view body) {
  const auto at = body.find_first_not_of(" \t\r\n");
  return at != std::string_view::npos && body[at] == '{';
}

}  // namespace

RemoteAnswer remote_answer(bool enabled, const tunnel::Status& status) {
  RemoteAnswer a;
  a.enabled = enabled;
  std::visit(
      [&](const auto& s) {
        using S = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<S, tunnel::Off>) {
          a.state = "off";
        } else if constexpr (std::is_same_v<S, tunnel::SettingUp>) {
          a.state = "setting_up";
          a.reason = s.detail;
        } else if constexpr (std::is_same_v<S, tunnel::Connecting>) {
          a.state = "connecting";
          a.reason = s.detail;
        } else if constexpr (std::is_same_v<S, tunnel::On>) {
          a.state = "on";
          a.url = "https://" + s.host;
        } else {
          a.state = "failed";
          a.reason = s.text;
        }
      },
      status);
  return a;
}

RemoteAnswer remote_answer(const Served& served) {
  // The tunnel's status first, then the switch: two separate reads.
  const tunnel::Status status = served.remote.now();
  return remote_answer(served.auth->remote(), status);
}

std::optional<std::string> remote_url(const Served& served) {
  const auto status = served.remote.now();
  if (const auto* on = std::get_if<tunnel::On>(&status)) return "https://" + on->host;
  return std::nullopt;
}

InfoRemote info_remote(const Served& served) { return {served.auth->remote(), remote_url(served)}; }

boost::asio::awaitable<Answer> remote_get(std::shared_ptr<const Served> served, Request request) {
  const std::string_view method = request.method;
  auto admitted = co_await allow(*served, method, request.headers, *request.arrival);
  if (auto* refusal = std::get_if<Answer>(&admitted)) co_return std::move(*refusal);
  co_return json(200, remote_answer(*served));
}

boost::asio::awaitable<Answer> remote_put(std::shared_ptr<const Served> served, Request request) {
  const std::string_view method = request.method;
  auto admitted = co_await allow_local(*served, method, request.headers, *request.arrival);
  if (auto* refusal = std::get_if<Answer>(&admitted)) co_return std::move(*refusal);
  auto body = co_await read(kRemoteBodyTime, request.body, kRemoteBodyLimit);
  if (auto* failed = std::get_if<Answer>(&body)) co_return std::move(*failed);
  const auto& text = std::get<std::string>(body);
  auto asked = orvel_core::json::from_text<RemoteRequest>(text);
  if (!opens_object(text) || !asked) co_return empty(400);

  const bool on = asked->enabled;
  // A copy of the handle shares the tunnel's state; the shared one is read-only.
  tunnel::Remote remote = served->remote;
  // Switching off must not wait on the file: the tunnel goes down first.
  if (!on) remote.disable();
  if (auto stored = served->auth->set_remote(on); !stored) {
    if (on) co_return empty(500);
    co_return error(500, kDoneNotSaved);
  }
  if (on) remote.enable();
  co_return json(200, remote_answer(*served));
}

boost::asio::awaitable<Answer> hosts_get(std::shared_ptr<const Served> served, Request request) {
  const std::string_view method = request.method;
  auto admitted = co_await allow_local(*served, method, request.headers, *request.arrival);
  if (auto* refusal = std::get_if<Answer>(&admitted)) co_return std::move(*refusal);
  co_return json(200, Hosts{served->auth->allowed_hosts()});
}

boost::asio::awaitable<Answer> hosts_put(std::shared_ptr<const Served> served, Request request) {
  const std::string_view method = request.method;
  auto admitted = co_await allow_local(*served, method, request.headers, *request.arrival);
  if (auto* refusal = std::get_if<Answer>(&admitted)) co_return std::move(*refusal);
  auto body = co_await read(kRemoteBodyTime, request.body, kRemoteBodyLimit);
  if (auto* failed = std::get_if<Answer>(&body)) co_return std::move(*failed);
  auto asked = orvel_core::json::from_text<Hosts>(std::get<std::string>(body));
  if (!asked) co_return empty(400);

  auto stored = served->auth->set_allowed_hosts(asked->hosts);
  if (stored) co_return json(200, Hosts{std::move(*stored)});
  // The store tells its refusals apart by kind; its texts are not relied on.
  const auto code = stored.error().code;
  if (code == std::errc::invalid_argument) co_return error(400, "not a host name");
  if (code == std::errc::value_too_large) co_return error(400, "too many host names: at most 32");
  co_return error(500, kNotSaved);
}

}  // namespace orvel_server::http
