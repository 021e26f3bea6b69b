#include "orvel_server/http/socket.hpp"

#include "orvel_api/wire.hpp"
#include "orvel_core/task/select.hpp"
#include "orvel_server/connections/places.hpp"
#include "orvel_server/guard/guard.hpp"
#include "orvel_server/http/admission.hpp"
#include "orvel_server/http/helpers.hpp"
#include "orvel_server/http/routes.hpp"
#include "orvel_server/hub/hub.hpp"

namespace orvel_server::http {

namespace task = orvel_core::task;
using Clock = std::chrono::steady_clock;
using Kind = WebSocket::Message::Kind;

Answer not_an_upgrade() {
  Answer a = empty(426);
  a.headers.set("Upgrade", "websocket");
  a.headers.set("Sec-WebSocket-Version", "13");
  return a;
}

boost::asio::awaitable<Answer> socket(std::shared_ptr<const Served> served, Request request) {
  if (!request.websocket) co_return not_an_upgrade();
  auto admitted = co_await let_in(*served, request.method, request.headers, *request.arrival, true);
  if (auto* refusal = std::get_if<Answer>(&admitted)) co_return std::move(*refusal);
  auto standing = std::get<guard::Standing>(std::move(admitted));
  auto guard = served->guard;
  auto taken = served->streams->take([guard](const guard::Standing& s) { return guard->stands(s); }, standing);
  if (!taken) co_return empty(503);
  auto slot = std::make_shared<Slot>(std::move(*taken));
  auto kept = std::make_shared<Request>(std::move(request));
  Answer a;
  a.status = 101;
  // Not a coroutine itself: the connection may drop this function once it
  // has the coroutine, which holds its own copies.
  a.upgrade = [served, standing, kept, slot](std::unique_ptr<WebSocket> ws) {
    return socket_open(served, std::move(ws), standing, std::move(*kept), slot);
  };
  co_return a;
}

namespace {

// What ended the exchange: a close code to send, or none.
struct Ended {
  std::optional<std::uint16_t> close;
};

}  // namespace

boost::asio::awaitable<void> socket_open(std::shared_ptr<const Served> served, std::unique_ptr<WebSocket> ws,
                                         guard::Standing standing, Request request, std::shared_ptr<Slot> slot,
                                         Pace pace) {
  const auto& guard = *served->guard;
  auto asker = asking(served->guard, standing);
  std::optional<hub::Connection> attached(served->hub->attach(std::move(asker)));
  auto& connection = *attached;
  const auto& arrival = *request.arrival;

  auto heard = Clock::now();
  auto pinged = heard;
  auto next_watch = heard + std::chrono::seconds(1);
  auto next_tick = next_watch;

  auto send_text = [&](std::string text) -> boost::asio::awaitable<bool> {
    WebSocket::Message m{Kind::Text, std::move(text)};
    co_return co_await send(*ws, std::move(m));
  };

  Ended ended;
  for (bool going = true; going;) {
    auto got = co_await task::select(task::recv(ws->incoming()), task::recv(connection.frames()),
                                     task::sleep_until(next_watch), task::sleep_until(next_tick));
    switch (got.index()) {
      case 0: {  // from the client
        heard = Clock::now();
        auto& message = std::get<0>(got);
        if (!message || message->kind == Kind::Failed || message->kind == Kind::Close) {
          going = false;
          break;
        }
        if (message->kind == Kind::Ping || message->kind == Kind::Pong) break;
        if (message->kind == Kind::Binary) {
          ended.close = 1003;
          going = false;
          break;
        }
        auto read = orvel_api::wire::client_message(message->data);
        if (read) {
          if (!guard.stands(standing)) {
            going = false;
            break;
          }
          const auto id = read->id;
          switch (connection.submit(std::move(*read), message->data.size())) {
            case hub::Connection::Submitted::Submitted:
              break;
            case hub::Connection::Submitted::Refused: {
              auto refusal = orvel_api::wire::refusal(id, orvel_api::fault::Fault::Full{});
              if (!co_await send_text(std::move(refusal))) going = false;
              break;
            }
            case hub::Connection::Submitted::Closed:
              ended.close = 1001;
              going = false;
              break;
          }
          break;
        }
        if (auto frame = orvel_api::wire::frame_id(message->data)) {
          auto refusal = orvel_api::wire::refusal(frame->id, orvel_api::fault::Fault::Invalid{});
          if (!co_await send_text(std::move(refusal))) going = false;
          break;
        }
        ended.close = 1003;
        going = false;
        break;
      }
      case 1: {  // from the hub
        auto& frame = std::get<1>(got);
        if (!frame) {
          ended.close = 1001;
          going = false;
          break;
        }
        std::string text = **frame;
        if (!co_await send_text(std::move(text))) going = false;
        break;
      }
      case 2: {  // may the client still be served?
        next_watch += std::chrono::seconds(1);
        if (request.place && request.place->lost()) going = false;
        else if (!guard.answers(arrival.host)) going = false;
        else if (!std::holds_alternative<guard::Principal>(
                     guard.who(request.method, request.headers, arrival.host, true)))
          going = false;
        break;
      }
      case 3: {  // keeping the connection alive
        next_tick += std::chrono::seconds(1);
        const auto now = Clock::now();
        if (now - heard >= pace.silent) {
          ended.close = 1001;
          going = false;
        } else if (now - pinged >= pace.ping) {
          WebSocket::Message ping{Kind::Ping, {}};
          if (!co_await send(*ws, std::move(ping))) going = false;
          pinged = Clock::now();
        }
        break;
      }
    }
  }
  if (ended.close) co_await ws->close(*ended.close, std::chrono::seconds(10));
  attached.reset();  // the hub forgets the client
  slot.reset();
}

}  // namespace orvel_server::http
