// The relay to the open desktop application, driven the way the desktop
// drives it: a long poll for the next request, then a reply with its id.

#include "orvel_server/agents/native_controls.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "orvel_core/json/json.hpp"
#include "orvel_core/task/runtime.hpp"
#include "orvel_server/http/served_testing.hpp"

namespace orvel_server::agents::native_controls {
namespace {

namespace json = orvel_core::json;
using namespace std::chrono_literals;

struct Relay {
  http::testing::ServedRig rig;
  std::unique_ptr<orvel_core::task::Runtime> rt =
      orvel_core::task::Runtime::build({.worker_threads = 2}).value();
  std::shared_ptr<Desktop> desktop = [] {
    auto d = std::make_shared<Desktop>();
    d->wait = 400ms;
    d->poll = 300ms;
    return d;
  }();
  std::shared_ptr<const http::Served> served = rig.served;

  orvel_core::task::JoinHandle<Outcome> ask(std::string name, std::string_view arguments) {
    const json::Value args = *json::parse(arguments);
    return rt->spawn(desktop->request(std::move(name), args));
  }
  // Polls like the desktop until a message comes (or a second passes).
  std::optional<json::Value> fetch() {
    for (int i = 0; i < 100; ++i) {
      if (auto m = desktop->take()) return m;
      std::this_thread::sleep_for(10ms);
    }
    return std::nullopt;
  }
  http::Answer post(std::string body) {
    auto request = rig.local("POST", "/api/desktop/reply", {{"Content-Type", "application/json"}}, std::move(body));
    return rt->block_on(reply(served, desktop, std::move(request)));
  }
  http::Answer poll() {
    auto request = rig.local("GET", "/api/desktop/next");
    return rt->block_on(next(served, desktop, std::move(request)));
  }
};

std::string outcome_text(const orvel_core::task::JoinHandle<Outcome>& /*unused*/, Outcome o) {
  return o ? json::to_text(*o) : "error: " + o.error();
}

std::string joined(orvel_core::task::JoinHandle<Outcome>& h) {
  auto r = h.blocking_join();
  if (!r) return "(not joined)";
  return outcome_text(h, std::move(*r));
}

TEST(DesktopRelay, ReplyReachesTheRequester) {
  Relay r;
  auto asking = r.ask("open_mailbox", R"({"mailbox":"work:inbox"})");
  auto message = r.fetch();
  ASSERT_TRUE(message);
  EXPECT_EQ(message->find("name")->as_string(), "open_mailbox");
  EXPECT_EQ(json::to_text(*message->find("arguments")), R"({"mailbox":"work:inbox"})");
  const auto now_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
  const auto expires = message->find("expires_ms")->as_unsigned();
  EXPECT_LE(expires, now_ms + 400);
  EXPECT_GT(expires + 2000, now_ms + 400);
  const std::uint64_t id = message->find("id")->as_unsigned();
  // The message is handed out once.
  EXPECT_FALSE(r.desktop->take());
  // Another id, then the right one, then the same again.
  EXPECT_EQ(r.post(R"({"id":)" + std::to_string(id + 1) + R"(,"result":1})").status, 404u);
  auto ok = r.post(R"({"id":)" + std::to_string(id) + R"(,"result":{"shown":true}})");
  EXPECT_EQ(ok.status, 200u);
  EXPECT_EQ(ok.body, "{}");
  EXPECT_EQ(joined(asking), R"({"shown":true})");
  EXPECT_EQ(r.post(R"({"id":)" + std::to_string(id) + R"(,"result":1})").status, 404u);
}

TEST(DesktopRelay, ReplyForms) {
  struct Case {
    const char* body;  // "ID" stands for the request's id
    unsigned status;
    const char* outcome;
  };
  const Case cases[] = {
      {R"({"id":ID,"error":"Declined.","result":3})", 200, "error: Declined."},
      {R"({"id":ID,"result":null})", 200, "null"},
      {R"({"id":ID,"error":5,"result":2})", 200, "2"},
      {R"({"id":ID,"error":""})", 200, "error: "},
      {R"({"id":"ID","result":1})", 400, nullptr},
      {R"({"id":-1,"result":1})", 400, nullptr},
      {R"({"id":1.5,"result":1})", 400, nullptr},
      {R"({"id":ID})", 400, nullptr},
      {R"({"result":1})", 400, nullptr},
      {"not json", 400, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    Relay r;
    auto asking = r.ask("get_system_settings", "{}");
    auto message = r.fetch();
    ASSERT_TRUE(message);
    std::string body = c.body;
    const auto at = body.find("ID");
    body.replace(at == std::string::npos ? 0 : at, at == std::string::npos ? 0 : 2,
                 std::to_string(message->find("id")->as_unsigned()));
    auto answered = r.post(body);
    EXPECT_EQ(answered.status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(joined(asking), c.outcome);
    } else {
      EXPECT_TRUE(answered.body.empty());
      EXPECT_EQ(joined(asking),
                "error: The desktop did not confirm the result. Check its current state before retrying.");
    }
  }
}

TEST(DesktopRelay, OneRequestAtATimeAndTheTwoTimeOuts) {
  Relay r;
  auto first = r.ask("current_mailbox", "{}");
  std::this_thread::sleep_for(50ms);
  auto second = r.ask("current_view", "{}");
  EXPECT_EQ(joined(second), "error: Another desktop operation is pending.");
  // Nobody fetched the first.
  EXPECT_EQ(joined(first), "error: No open desktop received this request.");
  // Fetched, never answered; a late reply finds nothing.
  auto third = r.ask("reset_appearance", "{}");
  auto message = r.fetch();
  ASSERT_TRUE(message);
  EXPECT_EQ(joined(third), "error: The desktop did not confirm the result. Check its current state before retrying.");
  EXPECT_EQ(r.post(R"({"id":)" + std::to_string(message->find("id")->as_unsigned()) + R"(,"result":1})").status, 404u);
  // A reply before the fetch finds nothing either.
  auto fourth = r.ask("get_system_settings", "{}");
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(r.post(R"({"id":1,"result":1})").status, 404u);
  EXPECT_EQ(joined(fourth), "error: No open desktop received this request.");
}

TEST(DesktopRelay, LongPollAnswersEmptyOrAtOnceWithTheRequest) {
  Relay r;
  auto started = std::chrono::steady_clock::now();
  auto empty = r.poll();
  EXPECT_EQ(empty.status, 200u);
  EXPECT_EQ(empty.body, "{}");
  EXPECT_GE(std::chrono::steady_clock::now() - started, 290ms);
  r.desktop->poll = 5000ms;
  r.desktop->wait = 3000ms;
  auto request = r.rig.local("GET", "/api/desktop/next");
  auto polling = r.rt->spawn(next(r.served, r.desktop, std::move(request)));
  std::this_thread::sleep_for(100ms);
  started = std::chrono::steady_clock::now();
  auto asking = r.ask("current_view", "{}");
  auto got = polling.blocking_join();
  ASSERT_TRUE(got);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2000ms);
  auto message = json::parse(got->body);
  ASSERT_TRUE(message);
  EXPECT_EQ(message->find("name")->as_string(), "current_view");
  EXPECT_EQ(r.post(R"({"id":)" + std::to_string(message->find("id")->as_unsigned()) + R"(,"result":"v"})").status,
            200u);
  EXPECT_EQ(joined(asking), R"("v")");
}

TEST(DesktopRelay, ReplyBodyLimit) {
  Relay r;
  std::string body = R"({"id":1,"result":1})";
  body += std::string(kReplyLimit - body.size(), ' ');
  // Read whole, then found to answer no fetched request.
  EXPECT_EQ(r.post(body).status, 404u);
  EXPECT_EQ(r.post(body + " ").status, 413u);
}

TEST(DesktopRelay, WithoutTheAgentsStateBothRoutesAnswer404) {
  Relay r;
  auto a = r.rig.local("GET", "/api/desktop/next");
  EXPECT_EQ(r.rt->block_on(next(r.served, nullptr, std::move(a))).status, 404u);
  auto b = r.rig.local("POST", "/api/desktop/reply", {}, R"({"id":1,"result":1})");
  EXPECT_EQ(r.rt->block_on(reply(r.served, nullptr, std::move(b))).status, 404u);
  // A caller without the local secret is answered by the access check.
  auto c = r.rig.request("GET", "/api/desktop/next");
  EXPECT_NE(r.rt->block_on(next(r.served, r.desktop, std::move(c))).status, 200u);
}

}  // namespace
}  // namespace orvel_server::agents::native_controls
