#include "orvel_server/http/events.hpp"

#include "orvel_core/task/select.hpp"
#include "orvel_server/guard/guard.hpp"
#include "orvel_server/http/admission.hpp"
#include "orvel_server/http/helpers.hpp"
#include "orvel_server/http/routes.hpp"
#include "orvel_server/http/streams.hpp"
#include "orvel_server/hub/hub.hpp"

namespace orvel_server::http {

namespace task = orvel_core::task;
using Clock = std::chrono::steady_clock;

namespace {

// One event stream; the connection drops it when the reader goes away.
class Live : public Stream {
 public:
  Live(std::shared_ptr<const Served> served, guard::Standing standing, std::string method, Headers headers,
       Arrival arrival, hub::Connection connection, Slot slot, Clock::duration keep_alive)
      : served_(std::move(served)),
        standing_(std::move(standing)),
        method_(std::move(method)),
        headers_(std::move(headers)),
        arrival_(std::move(arrival)),
        connection_(std::move(connection)),
        slot_(std::move(slot)),
        keep_alive_(keep_alive),
        next_tick_(Clock::now() + std::chrono::seconds(1)),
        quiet_until_(Clock::now() + keep_alive) {}

  boost::asio::awaitable<std::optional<std::string>> next(Gone& gone) override {
    const auto& guard = *served_->guard;
    while (true) {
      auto got = co_await task::select(task::sleep_until(next_tick_), task::recv(connection_.frames()),
                                       task::sleep_until(quiet_until_), task::recv(gone));
      switch (got.index()) {
        case 0:
          next_tick_ += std::chrono::seconds(1);
          if (!guard.answers(arrival_.host) ||
              !std::holds_alternative<guard::Principal>(guard.who(method_, headers_, arrival_.host, false)))
            co_return std::nullopt;
          break;
        case 1: {
          auto& frame = std::get<1>(got);
          if (!frame || !guard.stands(standing_)) co_return std::nullopt;
          quiet_until_ = Clock::now() + keep_alive_;
          std::string event = "data: ";
          event += **frame;
          event += "\n\n";
          co_return event;
        }
        case 2:
          quiet_until_ = Clock::now() + keep_alive_;
          co_return std::string(":\n\n");
        case 3:
          // The reader has gone: the slot and the hub's client go with it.
          co_return std::nullopt;
      }
    }
  }

 private:
  std::shared_ptr<const Served> served_;
  guard::Standing standing_;
  std::string method_;
  Headers headers_;
  Arrival arrival_;
  hub::Connection connection_;
  Slot slot_;
  Clock::duration keep_alive_;
  Clock::time_point next_tick_;
  Clock::time_point quiet_until_;
};

}  // namespace

boost::asio::awaitable<Answer> events(std::shared_ptr<const Served> served, Request request) {
  co_return co_await events_every(std::move(served), std::move(request), kKeepAlive);
}

boost::asio::awaitable<Answer> events_every(std::shared_ptr<const Served> served, Request request,
                                            std::chrono::steady_clock::duration keep_alive) {
  auto admitted = co_await let_in(*served, request.method, request.headers, *request.arrival, false);
  if (auto* refusal = std::get_if<Answer>(&admitted)) co_return std::move(*refusal);
  auto standing = std::get<guard::Standing>(std::move(admitted));
  auto guard = served->guard;
  auto slot = served->streams->take([guard](const guard::Standing& s) { return guard->stands(s); }, standing);
  if (!slot) co_return empty(503);
  auto asker = asking(served->guard, standing);
  auto connection = served->hub->attach(std::move(asker));
  Answer a;
  a.status = 200;
  a.headers.set("content-type", "text/event-stream");
  a.headers.set("cache-control", "no-cache");
  a.stream = std::make_shared<Live>(served, std::move(standing), request.method, request.headers, *request.arrival,
                                    std::move(connection), std::move(*slot), keep_alive);
  co_return a;
}

}  // namespace orvel_server::http
