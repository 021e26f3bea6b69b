#include "orvel_server/agents/native_controls.hpp"

#include <cstring>

#include "orvel_core/json/json.hpp"
#include "orvel_core/task/select.hpp"
#include "orvel_server/http/admission.hpp"
#include "orvel_server/http/helpers.hpp"
#include "orvel_server/secrets.hpp"

namespace orvel_server::agents::native_controls {

namespace json = orvel_core::json;
namespace task = orvel_core::task;
using orvel_core::Err;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kNoStart = "Couldn't start a desktop request.";
constexpr std::string_view kBusy = "Another desktop operation is pending.";
constexpr std::string_view kUnfetched = "No open desktop received this request.";
constexpr std::string_view kUnconfirmed =
    "The desktop did not confirm the result. Check its current state before retrying.";

// Whether a request still blocks the slot: not past its deadline, and its
// requester still waiting.
bool live(const Request& r, Clock::time_point now) { return now < r.deadline && !r.sender.is_closed(); }

}  // namespace

boost::asio::awaitable<Outcome> Desktop::request(std::string name, json::Value arguments) {
  auto drawn = secrets::random_bytes(8);
  if (!drawn || drawn->size() != 8) co_return Err(std::string(kNoStart));
  std::uint64_t id = 0;
  std::memcpy(&id, drawn->data(), 8);
  auto [tx, rx] = task::oneshot<Outcome>();
  const auto limit = name == "latest_sign_in" ? sign_in_wait : wait;
  const auto since_epoch = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  const std::uint64_t expires =
      (since_epoch.count() > 0 ? static_cast<std::uint64_t>(since_epoch.count()) : 0) +
      static_cast<std::uint64_t>(limit.count());
  {
    std::lock_guard held(lock_);
    const auto now = Clock::now();
    if (pending_ && live(*pending_, now)) co_return Err(std::string(kBusy));
    json::Value message(json::Object{{"arguments", arguments},
                                     {"expires_ms", json::Value(expires)},
                                     {"id", json::Value(id)},
                                     {"name", json::Value(name)}});
    pending_ = Request{std::move(message), id, std::move(tx), now + limit};
  }
  notify_.notify_one();
  auto answered = task::wait(rx);
  auto timer = task::sleep_for(limit);
  auto got = co_await task::select(std::move(answered), std::move(timer));
  if (got.index() == 0) {
    if (auto& value = std::get<0>(got); value) co_return std::move(*value);
  } else if (auto late = rx.try_take(); late) {
    co_return std::move(*late);
  }
  bool found = false, fetched = false;
  {
    std::lock_guard held(lock_);
    if (pending_ && pending_->id == id) {
      found = true;
      fetched = !pending_->message;
      pending_.reset();
    }
  }
  if (found && !fetched) co_return Err(std::string(kUnfetched));
  co_return Err(std::string(kUnconfirmed));
}

std::optional<json::Value> Desktop::take() {
  std::lock_guard held(lock_);
  if (!pending_ || !pending_->message || !live(*pending_, Clock::now())) return std::nullopt;
  auto message = std::move(pending_->message);
  pending_->message.reset();
  return message;
}

boost::asio::awaitable<std::optional<json::Value>> Desktop::next() {
  const auto deadline = Clock::now() + poll;
  for (;;) {
    if (auto message = take()) co_return message;
    auto woken = task::notified(notify_);
    auto timer = task::sleep_until(deadline);
    auto got = co_await task::select(std::move(woken), std::move(timer));
    if (got.index() == 1) co_return std::nullopt;
  }
}

bool Desktop::reply(std::uint64_t id, Outcome outcome) {
  std::optional<Request> done;
  {
    std::lock_guard held(lock_);
    if (!pending_ || pending_->id != id || pending_->message) return false;
    done = std::move(pending_);
    pending_.reset();
  }
  // A requester that gave up drops the outcome without notice.
  (void)done->sender.send(std::move(outcome));
  return true;
}

std::optional<Reply> read_reply(std::string_view body) {
  auto parsed = json::parse(body);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const json::Value* id = parsed->find("id");
  if (id == nullptr || !id->is_unsigned()) return std::nullopt;
  if (const json::Value* error = parsed->find("error"); error != nullptr && error->is_string())
    return Reply{id->as_unsigned(), Err(std::string(error->as_string()))};
  if (const json::Value* result = parsed->find("result"); result != nullptr)
    return Reply{id->as_unsigned(), json::Value(*result)};
  return std::nullopt;
}

boost::asio::awaitable<http::Answer> next(std::shared_ptr<const http::Served> served, std::shared_ptr<Desktop> desktop,
                                          http::Request request) {
  auto admitted = co_await http::allow_local(*served, request.method, request.headers, *request.arrival);
  if (auto* refusal = std::get_if<http::Answer>(&admitted)) co_return std::move(*refusal);
  if (!desktop) co_return http::empty(404);
  auto message = co_await desktop->next();
  co_return http::json(200, message ? *message : json::Value(json::Object{}));
}

boost::asio::awaitable<http::Answer> reply(std::shared_ptr<const http::Served> served,
                                           std::shared_ptr<Desktop> desktop, http::Request request) {
  auto admitted = co_await http::allow_local(*served, request.method, request.headers, *request.arrival);
  if (auto* refusal = std::get_if<http::Answer>(&admitted)) co_return std::move(*refusal);
  if (!desktop) co_return http::empty(404);
  auto read = co_await http::read(std::chrono::seconds(5), request.body, kReplyLimit);
  if (auto* refusal = std::get_if<http::Answer>(&read)) co_return std::move(*refusal);
  auto replied = read_reply(std::get<std::string>(read));
  if (!replied) co_return http::empty(400);
  if (!desktop->reply(replied->id, std::move(replied->outcome))) co_return http::empty(404);
  co_return http::json(200, json::Value(json::Object{}));
}

}  // namespace orvel_server::agents::native_controls
