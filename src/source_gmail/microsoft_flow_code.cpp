// Waiting for the browser's redirect, or for the URL the person pastes.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "orvel_core/task/select.hpp"
#include "orvel_core/task/spawn.hpp"
#include "source_gmail/microsoft_flow.hpp"
#include "source_gmail/oauth/listener.hpp"

namespace source_gmail::microsoft {
namespace {

using orvel_core::Err;
using orvel_core::SecretText;
namespace task = orvel_core::task;

bool refusal_word(const Result<SecretText>& outcome) {
  return !outcome && std::holds_alternative<SourceError::Provider>(outcome.error().v);
}

// Serves the listener's connections one at a time until a redirect brings the
// code or a refusal; every other request gets the not-waiting page.
boost::asio::awaitable<Result<SecretText>> listening_loop(std::shared_ptr<boost::asio::ip::tcp::acceptor> listener,
                                                          std::string state, std::optional<std::uint16_t> port) {
  for (;;) {
    auto [ec, connection] = co_await listener->async_accept(boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec) co_return Err(SourceError::Offline{});
    auto url = co_await oauth::read_callback(connection);
    Result<SecretText> outcome =
        url ? validate_redirect(url->expose(), state, port) : Result<SecretText>(Err(std::move(url).error()));
    co_await oauth::respond(connection, page_for(outcome));
    if (outcome || refusal_word(outcome)) co_return outcome;
  }
}

}  // namespace

std::string_view page_for(const Result<SecretText>& outcome) {
  if (outcome) return kSignedInPage;
  if (refusal_word(outcome)) return kRefusedPage;
  return oauth::kNotWaitingPage;
}

boost::asio::awaitable<Result<SecretText>> Flow::code(task::OneshotReceiver<SecretText> pasted) {
  co_return co_await code_within(std::move(pasted), kCodeWait);
}

boost::asio::awaitable<Result<SecretText>> Flow::code_within(task::OneshotReceiver<SecretText> pasted,
                                                             task::Clock::duration wait) {
  const auto deadline = task::Clock::now() + wait;
  auto executor = co_await boost::asio::this_coro::executor;
  auto loop = task::spawn(executor, listening_loop(listener_, state_, port_));
  auto got = co_await task::select(task::wait(pasted), task::join(loop), task::sleep_until(deadline));
  // The loop ends before the listener can be touched again from here.
  loop.abort();
  if (got.index() != 1) (void)co_await loop.async_join();

  switch (got.index()) {
    case 0: {
      auto& text = std::get<0>(got);
      if (!text) co_return Err(SourceError::Authorization{});
      co_return validate(text->expose());
    }
    case 1: {
      auto& ended = std::get<1>(got);
      if (!ended) co_return Err(SourceError::Offline{});
      co_return std::move(*ended);
    }
    default:
      co_return Err(SourceError::Authorization{});
  }
}

}  // namespace source_gmail::microsoft
