// The whole wait of a Microsoft sign-in: a browser stand-in on the flow's
// own loopback listener, and URLs pasted by the person.

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/url_view.hpp>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "orvel_core/task/runtime.hpp"
#include "source_gmail/microsoft_flow.hpp"
#include "source_gmail/oauth/listener.hpp"
#include "source_gmail/oauth/testing.hpp"

namespace source_gmail::microsoft {
namespace {

using orvel_core::SecretText;
namespace task = orvel_core::task;

Client waiting_registration() { return Client{"0123abcd-4567-89ef-abcd-0123456789ab", "consumers", std::nullopt, Source::own}; }

std::string outcome_of(const Result<SecretText>& r) {
  if (r) return "code " + std::string(r->expose());
  if (const auto* p = std::get_if<SourceError::Provider>(&r.error().v)) return p->value.reason.str();
  return std::visit([](const auto& kind) { return std::string(kind.tag); }, r.error().v);
}

class MicrosoftWait : public ::testing::Test {
 protected:
  void SetUp() override {
    auto built = task::Runtime::build(task::RuntimeOptions{});
    ASSERT_TRUE(built.has_value());
    rt_ = std::move(*built);
    auto made = Flow::listen(rt_->executor(), waiting_registration());
    ASSERT_TRUE(made.has_value());
    flow_.emplace(std::move(*made));
  }

  boost::asio::ip::tcp::endpoint at() const {
    return {boost::asio::ip::address_v4::loopback(), *flow_->port()};
  }
  // A browser's request for `target` with the flow's port in its Host header.
  std::string get(std::string target, std::string host = "localhost") const {
    return "GET " + target + " HTTP/1.1\r\nHost: " + host + ":" + std::to_string(*flow_->port()) + "\r\n\r\n";
  }
  std::string query(std::string rest) const { return "/?" + rest + "&state=" + flow_->state(); }

  Result<SecretText> wait(task::OneshotReceiver<SecretText> pasted, task::Clock::duration limit = kCodeWait) {
    return rt_->block_on(flow_->code_within(std::move(pasted), limit));
  }

  std::unique_ptr<task::Runtime> rt_;
  std::optional<Flow> flow_;
};

std::string page_of(const std::string& answer) { return answer.substr(answer.find("\r\n\r\n") + 4); }

TEST_F(MicrosoftWait, RedirectWithTheCode) {
  auto [tx, rx] = task::oneshot<SecretText>();
  oauth::testing::Browser browser(at(), get(query("code=M.C1")));
  EXPECT_EQ(outcome_of(wait(std::move(rx))), "code M.C1");
  const std::string answer = browser.answer();
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
  EXPECT_EQ(page_of(answer), kSignedInPage);
  EXPECT_EQ(kSignedInPage.size(), 48u);
}

TEST_F(MicrosoftWait, OtherRequestsAreAnsweredAndTheWaitGoesOn) {
  auto [tx, rx] = task::oneshot<SecretText>();
  oauth::testing::Browser browser(
      at(), std::vector<oauth::testing::BrowserRequest>{
                {get("/favicon.ico")},
                {get("/?code=old&state=someone-else")},
                {get(query("error=invalid_grant"))},
                {"POST / HTTP/1.1\r\nHost: localhost\r\n\r\n"},
                {get(query("code=M.C2"), "127.0.0.1")},
            });
  EXPECT_EQ(outcome_of(wait(std::move(rx))), "code M.C2");
  const auto& answers = browser.answers();
  ASSERT_EQ(answers.size(), 5u);
  for (std::size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(answers[i].starts_with("HTTP/1.1 404 Not Found\r\n")) << answers[i];
    EXPECT_EQ(page_of(answers[i]), oauth::kNotWaitingPage);
  }
  EXPECT_EQ(page_of(answers[4]), kSignedInPage);
}

TEST_F(MicrosoftWait, RefusalEndsTheWaitWithTheRefusalPage) {
  auto [tx, rx] = task::oneshot<SecretText>();
  oauth::testing::Browser browser(at(), get(query("error=access_denied&error_description=declined")));
  EXPECT_EQ(outcome_of(wait(std::move(rx))), "msDeclined");
  const std::string answer = browser.answer();
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
  EXPECT_EQ(page_of(answer), kRefusedPage);
  EXPECT_EQ(kRefusedPage.size(), 77u);
}

TEST_F(MicrosoftWait, PastedUrls) {
  struct Case {
    std::string name;
    std::string pasted;
    std::string want;
  } cases[] = {
      {"good", "  http://localhost:" + std::to_string(*flow_->port()) + query("code=P1") + "\n", "code P1"},
      {"wrong state ends the wait", "http://localhost:" + std::to_string(*flow_->port()) + "/?code=P1&state=x",
       "Authorization"},
      {"not a url", "nonsense", "Protocol"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [tx, rx] = task::oneshot<SecretText>();
    tx.send(SecretText(c.pasted));
    EXPECT_EQ(outcome_of(wait(std::move(rx))), c.want);
  }
  // The paste channel closed without a text.
  auto [tx, rx] = task::oneshot<SecretText>();
  { auto gone = std::move(tx); }
  EXPECT_EQ(outcome_of(wait(std::move(rx))), "Authorization");

  // The listener still serves the next wait.
  auto [tx2, rx2] = task::oneshot<SecretText>();
  oauth::testing::Browser browser(at(), get(query("code=M.C3")));
  EXPECT_EQ(outcome_of(wait(std::move(rx2))), "code M.C3");
}

// Whether a listener can be bound on the port again within a few seconds.
bool port_comes_free(std::uint16_t port) {
  boost::asio::io_context io;
  const std::string uri = "http://127.0.0.1:" + std::to_string(port) + "/";
  for (int i = 0; i < 250; ++i) {
    auto bound = oauth::listen(io.get_executor(), boost::urls::url_view(uri));
    if (bound && *bound) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

TEST_F(MicrosoftWait, AnAbandonedWaitLetsTheListenerCloseWithTheFlow) {
  auto [tx, rx] = task::oneshot<SecretText>();
  const std::uint16_t port = *flow_->port();
  rt_->block_on([](Flow& flow, task::OneshotReceiver<SecretText> pasted) -> boost::asio::awaitable<void> {
    using namespace boost::asio::experimental::awaitable_operators;
    // The person stops the sign-in while the browser has not come back yet.
    boost::asio::steady_timer stop(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(50));
    (void)co_await (flow.code_within(std::move(pasted), kCodeWait) ||
                    stop.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable)));
  }(*flow_, std::move(rx)));
  flow_.reset();
  EXPECT_TRUE(port_comes_free(port));
}

TEST_F(MicrosoftWait, NothingArrivesInTime) {
  auto [tx, rx] = task::oneshot<SecretText>();
  EXPECT_EQ(outcome_of(wait(std::move(rx), std::chrono::milliseconds(50))), "Authorization");
}

}  // namespace
}  // namespace source_gmail::microsoft
