// The compose executor's shared pieces: one engine request, its fault as the
// tool's refusal, and the drafts mailboxes of a reply's account.

#include "orvel_server/agents/compose.hpp"

#include <gtest/gtest.h>

#include "orvel_core/json/json.hpp"
#include "orvel_server/http/served_testing.hpp"
#include "orvel_server/hub/hub_testing.hpp"

namespace orvel_server::agents::compose {
namespace {

namespace json = orvel_core::json;
using orvel_api::answer::Answer;

TEST(Compose, DraftsMailboxesOfTheAccountInListOrder) {
  auto box = [](std::string account, std::string id, std::string role) {
    orvel_api::mail::BoxInfo b;
    b.account = std::move(account);
    b.id = std::move(id);
    b.role = std::move(role);
    return b;
  };
  const std::vector<orvel_api::mail::BoxInfo> boxes = {
      box("work", "work:d2", "drafts"), box("home", "home:d", "drafts"), box("work", "work:in", "inbox"),
      box("work", "work:d1", "drafts"), box("work", "work:D", "Drafts")};
  EXPECT_EQ(reply_parent(boxes, "work"), (std::vector<std::string>{"work:d2", "work:d1"}));
  EXPECT_TRUE(reply_parent(boxes, "other").empty());
  EXPECT_TRUE(reply_parent({}, "work").empty());
}

TEST(Compose, ARequestAnswersAsItCameOrRefusesInTheFaultsWords) {
  hub::testing::Rig hub;
  http::testing::ServedRig front;
  front.served->hub = std::make_shared<hub::Hub>(*hub.hub);
  std::shared_ptr<const http::Served> served = front.served;
  auto asking = [served]() -> boost::asio::awaitable<json::Value> {
    orvel_api::command::Command first(orvel_api::command::Directory{});
    auto answered = co_await request(*served, std::move(first));
    orvel_api::command::Command second(orvel_api::command::Directory{});
    auto faulted = co_await request(*served, std::move(second));
    co_return json::Value(json::Object{
        {"first", json::Value(answered && std::holds_alternative<Answer::Undone>(answered->v))},
        {"second", faulted ? json::Value() : faulted.error()}});
  };
  auto pending = hub.rt->spawn(asking());
  ASSERT_TRUE(hub.submitted(1));
  hub.answer(hub.submissions()[0].id, Answer(Answer::Undone{}));
  ASSERT_TRUE(hub.submitted(2));
  hub.answer(hub.submissions()[1].id, orvel_core::Err(orvel_api::fault::Fault(orvel_api::fault::Fault::Invalid{})));
  auto joined = pending.blocking_join();
  ASSERT_TRUE(joined);
  EXPECT_EQ(json::to_text(*joined),
            R"({"first":true,"second":{"content":[{"text":"Tovra couldn't do that with these arguments.",)"
            R"("type":"text"}],"isError":true}})");
}

}  // namespace
}  // namespace orvel_server::agents::compose
