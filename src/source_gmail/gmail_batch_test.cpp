#include "source_gmail/gmail_batch.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "orvel_source/unreadable.hpp"
#include "source_gmail/gmail.hpp"
#include "source_gmail/gmail_testing.hpp"
#include "source_gmail/http/api.hpp"
#include "source_gmail/http/stand_in_http.hpp"

namespace source_gmail::batch_side_by_side {

using namespace std::chrono_literals;
using Outcome = testing::ScriptedHttp::Outcome;

// Which held requests are answered once the hold is reached: all of them,
// the last to come first, or only the first to come (the others wait until
// they are dropped).
enum class Release { LastFirst, OnlyFirst };

// An HTTP stand-in that answers by URL and holds the requests of the routes
// marked held until `hold` of them wait at once, then releases them; later
// requests are answered at once. It records the most requests outstanding at
// once, the order of the answers, and the held requests dropped before their
// answer. A hold that is never reached gives up after a while and lets every
// request through, so a batch read one by one fails instead of hanging.
class HeldHttp : public http::HttpClient {
 public:
  HeldHttp(size_t hold, Release release) : hold_(hold), release_(release) {}

  // Every request whose URL contains `part` (the first such route counts).
  void route(std::string part, Outcome outcome, bool held) {
    std::lock_guard lock(mu_);
    routes_.push_back(Route{std::move(part), std::move(outcome), held});
  }

  boost::asio::awaitable<Outcome> send(http::HttpRequest request) override {
    const auto state = co_await boost::asio::this_coro::cancellation_state;
    const auto ex = co_await boost::asio::this_coro::executor;
    std::shared_ptr<boost::asio::steady_timer> timer;
    Outcome outcome(orvel_core::Err(
        http::TransportFailure{http::TransportFailure::Kind::Other, true, "no route"}));
    {
      std::lock_guard lock(mu_);
      sent_.push_back(request.url);
      most_ = std::max(most_, ++outstanding_);
      auto route = std::find_if(routes_.begin(), routes_.end(), [&](const Route& r) {
        return request.url.find(r.part) != std::string::npos;
      });
      if (route != routes_.end()) {
        outcome = route->outcome;
        if (route->held && !released_) {
          auto mine = std::make_shared<boost::asio::steady_timer>(ex, std::chrono::steady_clock::now() + 20s);
          waiting_.push_back(mine);
          timer = mine;
          if (waiting_.size() >= hold_) {
            released_ = true;
            std::vector<std::shared_ptr<boost::asio::steady_timer>> go{waiting_.front()};
            if (release_ == Release::LastFirst) go.assign(waiting_.rbegin(), waiting_.rend());
            for (auto& t : go) {
              if (t == mine)
                timer.reset();  // answered at once, before the others
              else
                t->cancel();
            }
            waiting_.clear();
          }
        }
      }
    }
    if (timer) {
      auto [ec] = co_await timer->async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
      std::lock_guard lock(mu_);
      if (state.cancelled() != boost::asio::cancellation_type::none) {
        dropped_.push_back(request.url);
        --outstanding_;
        co_return Outcome(orvel_core::Err(
            http::TransportFailure{http::TransportFailure::Kind::Other, false, "dropped"}));
      }
      if (!ec) {
        // The hold was never reached: everything goes through from now on.
        gave_up_ = true;
        released_ = true;
        for (auto& t : waiting_) t->cancel();
        waiting_.clear();
      }
    }
    std::lock_guard lock(mu_);
    --outstanding_;
    answered_.push_back(request.url);
    co_return outcome;
  }

  std::vector<std::string> sent() const {
    std::lock_guard lock(mu_);
    return sent_;
  }
  std::vector<std::string> answered() const {
    std::lock_guard lock(mu_);
    return answered_;
  }
  std::vector<std::string> dropped() const {
    std::lock_guard lock(mu_);
    return dropped_;
  }
  size_t most() const {
    std::lock_guard lock(mu_);
    return most_;
  }
  bool gave_up() const {
    std::lock_guard lock(mu_);
    return gave_up_;
  }

 private:
  struct Route {
    std::string part;
    Outcome outcome;
    bool held = false;
  };
  const size_t hold_;
  const Release release_;
  mutable std::mutex mu_;
  std::vector<Route> routes_;
  std::vector<std::shared_ptr<boost::asio::steady_timer>> waiting_;
  bool released_ = false;
  bool gave_up_ = false;
  size_t outstanding_ = 0;
  size_t most_ = 0;
  std::vector<std::string> sent_;
  std::vector<std::string> answered_;
  std::vector<std::string> dropped_;
};

Outcome ok(std::string body) {
  http::HttpAnswer a;
  a.status = 200;
  a.body = std::move(body);
  return a;
}
Outcome not_found() {
  http::HttpAnswer a;
  a.status = 404;
  a.body = R"({"error":{"code":404,"message":"Requested entity was not found.","status":"NOT_FOUND"}})";
  return a;
}
Outcome message(const std::string& id, const std::string& thread) {
  return ok(R"({"id":")" + id + R"(","threadId":")" + thread + R"("})");
}

// The (id, thread id) of each result, and whether every one was read.
std::vector<std::pair<std::string, std::string>> ids_of(const std::vector<BatchRead>& r) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& b : r) {
    EXPECT_TRUE(std::holds_alternative<Got::Message>(b.got.v)) << b.id;
    out.emplace_back(b.id, b.thread_id);
  }
  return out;
}

// The message id a messages.get URL asks for.
std::string asked(const std::string& url) {
  auto at = url.find("/messages/") + 10;
  return url.substr(at, url.find('?', at) - at);
}
// The message ids the messages.get URLs among `urls` ask for, in order.
std::vector<std::string> messages_asked(const std::vector<std::string>& urls) {
  std::vector<std::string> out;
  for (const auto& url : urls)
    if (url.find("/messages/") != std::string::npos) out.push_back(asked(url));
  return out;
}

class GmailBatchSideBySide : public testing::GmailFixture {
 protected:
  // A Gmail object whose client talks to `held`.
  std::unique_ptr<Gmail> over(std::shared_ptr<HeldHttp> held) {
    auto endpoints = oauth::Endpoints::make(std::nullopt);
    EXPECT_TRUE(endpoints);
    auto api = http::Api::assemble(std::move(*endpoints), std::move(held),
                                   oauth::ClientConfig(oauth::ClientConfig::File{config_}),
                                   oauth::Access{orvel_core::SecretText("token"), http::Clock::now() + 1h},
                                   vault_);
    api->pause = [](http::Clock::duration) -> boost::asio::awaitable<void> { co_return; };
    return Gmail::make(std::move(api), "acct7", std::nullopt, {});
  }
};

TEST_F(GmailBatchSideBySide, GroupsAreReadSixAtATimeAndKeepTheirOrder) {
  auto held = std::make_shared<HeldHttp>(6, Release::LastFirst);
  const std::vector<std::string> names{"a", "b", "c", "d", "e", "f", "g"};
  std::vector<Id> ids;
  for (const auto& n : names) {
    held->route("/messages/" + n + "?", message(n, "t" + n), true);
    ids.push_back(Id{n, "t" + n});
  }
  std::reverse(ids.begin(), ids.end());  // the results follow the thread ids, not the input
  auto r = run(over(held)->read_many(std::move(ids)));
  ASSERT_TRUE(r) << r.error();
  std::vector<std::pair<std::string, std::string>> want;
  for (const auto& n : names) want.emplace_back(n, "t" + n);
  EXPECT_EQ(ids_of(*r), want);

  EXPECT_FALSE(held->gave_up());
  EXPECT_EQ(held->most(), 6u);  // six groups under way at once, no more
  auto sent = messages_asked(held->sent());
  ASSERT_EQ(sent.size(), 7u);
  // The seventh starts only once a place is free: after the first six are in.
  EXPECT_EQ(sent[6], "g");
  auto answered = messages_asked(held->answered());
  ASSERT_EQ(answered.size(), 7u);
  std::vector<std::string> first_six(sent.begin(), sent.begin() + 6);
  std::reverse(first_six.begin(), first_six.end());
  EXPECT_EQ(std::vector<std::string>(answered.begin(), answered.begin() + 6), first_six);
  EXPECT_EQ(answered[6], "g");
  std::sort(first_six.begin(), first_six.end());
  EXPECT_EQ(first_six, (std::vector<std::string>{"a", "b", "c", "d", "e", "f"}));
}

TEST_F(GmailBatchSideBySide, SingleReadsOfThreadsRunSideBySideInOrder) {
  // Both thread reads find nothing, so each group reads its three messages
  // on their own; all six are held until every one of them is under way.
  auto held = std::make_shared<HeldHttp>(6, Release::LastFirst);
  held->route("/threads/t1?", not_found(), false);
  held->route("/threads/t2?", not_found(), false);
  for (std::string id : {"m1", "m2", "m3"}) held->route("/messages/" + id + "?", message(id, "t1"), true);
  for (std::string id : {"n1", "n2", "n3"}) held->route("/messages/" + id + "?", message(id, "t2"), true);
  std::vector<Id> ids{{"n2", "t2"}, {"m3", "t1"}, {"n1", "t2"}, {"m1", "t1"}, {"n3", "t2"}, {"m2", "t1"}};
  auto r = run(over(held)->read_many(std::move(ids)));
  ASSERT_TRUE(r) << r.error();
  using P = std::pair<std::string, std::string>;
  EXPECT_EQ(ids_of(*r), (std::vector<P>{{"m3", "t1"}, {"m1", "t1"}, {"m2", "t1"},
                                       {"n2", "t2"}, {"n1", "t2"}, {"n3", "t2"}}));
  EXPECT_FALSE(held->gave_up());
  EXPECT_EQ(held->most(), 6u);
  EXPECT_EQ(held->sent().size(), 8u);
  // The answers came last first, against the work-list order.
  auto held_sent = messages_asked(held->sent());
  ASSERT_EQ(held_sent.size(), 6u);
  std::reverse(held_sent.begin(), held_sent.end());
  EXPECT_EQ(messages_asked(held->answered()), held_sent);
}

TEST_F(GmailBatchSideBySide, TheFirstFailureDropsTheReadsUnderWay) {
  // Six groups are under way when the first one fails; the other five never
  // get their answers, and the seventh has no place to start in.
  auto held = std::make_shared<HeldHttp>(6, Release::OnlyFirst);
  held->route("/messages/a?",
              Outcome(orvel_core::Err(http::TransportFailure{http::TransportFailure::Kind::Connect, false, "down"})),
              true);
  const std::vector<std::string> later{"b", "c", "d", "e", "f", "g"};
  std::vector<Id> ids{{"a", "ta"}};
  for (const auto& n : later) {
    held->route("/messages/" + n + "?", message(n, "t" + n), true);
    ids.push_back(Id{n, "t" + n});
  }
  auto r = run(over(held)->read_many(std::move(ids)));
  ASSERT_FALSE(r);
  EXPECT_FALSE(orvel_source::unreadable(r.error()).has_value()) << r.error();
  EXPECT_FALSE(held->gave_up());
  EXPECT_EQ(held->most(), 6u);
  auto answered = held->answered();
  ASSERT_FALSE(answered.empty());
  for (const auto& url : answered) EXPECT_EQ(asked(url), "a") << url;
  std::vector<std::string> others;
  for (const auto& url : held->sent()) {
    EXPECT_NE(asked(url), "g") << url;
    if (asked(url) != "a") others.push_back(asked(url));
  }
  std::sort(others.begin(), others.end());
  EXPECT_EQ(others, (std::vector<std::string>{"b", "c", "d", "e", "f"}));
  std::vector<std::string> dropped;
  for (const auto& url : held->dropped()) dropped.push_back(asked(url));
  std::sort(dropped.begin(), dropped.end());
  EXPECT_EQ(dropped, others);  // every one of them dropped unanswered
}

}  // namespace source_gmail::batch_side_by_side
