#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "source_gmail/http/api.hpp"

namespace source_gmail::http {
namespace {

using orvel_source::SourceError;

class NoTransport : public HttpClient {
 public:
  boost::asio::awaitable<orvel_core::Result<HttpAnswer, TransportFailure>> send(HttpRequest) override {
    co_return orvel_core::Err(TransportFailure{});
  }
};

std::shared_ptr<Api> fresh_api() {
  auto endpoints = oauth::Endpoints::make(std::nullopt);
  EXPECT_TRUE(endpoints.has_value());
  return Api::assemble(std::move(*endpoints), std::make_shared<NoTransport>(), oauth::ClientConfig{},
                       std::nullopt, nullptr);
}

TEST(ClientState, FreshClient) {
  auto api = fresh_api();
  EXPECT_TRUE(api->live().has_value());
  EXPECT_FALSE(api->grant);  // no vault: it cannot refresh
  EXPECT_FALSE(api->refusal());
  EXPECT_FALSE(api->writable().has_value());
  EXPECT_EQ(api->wakeup->borrow(), 0u);
  EXPECT_EQ(api->wakeup->receiver_count(), 0u);
  EXPECT_EQ(api->read_permits.available_permits(), 3u);
  auto budget = api->budget.lock();
  EXPECT_EQ(budget->capacity, 100u);
  EXPECT_TRUE(budget->window.empty());
  EXPECT_EQ(budget->pace_until, budget->cooldown_until);
  EXPECT_EQ(budget->next_raise, budget->cooldown_until);
}

TEST(ClientState, WriteSwitches) {
  struct Case {
    std::string name;
    bool write_scope;
    bool writes;
    bool writable;
  };
  const std::vector<Case> cases = {
      {"scope and writes", true, true, true},
      {"writes without the scope", false, true, false},
      {"the scope with writes off", true, false, false},
      {"neither", false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto api = fresh_api();
    api->write_scope = c.write_scope;
    api->writes = c.writes;
    auto got = api->writable();
    EXPECT_EQ(got.has_value(), c.writable);
    if (!got) {
      EXPECT_EQ(got.error(), SourceError(SourceError::Unsupported{}));
    }
  }
}

TEST(ClientState, DisableWritesIsFinalAndWakes) {
  auto api = fresh_api();
  api->write_scope = true;
  api->writes = true;
  api->disable_writes();
  EXPECT_FALSE(api->writable().has_value());
  EXPECT_TRUE(api->live().has_value());  // reads go on
  EXPECT_EQ(api->wakeup->borrow(), 1u);
}

TEST(ClientState, RetireRefusesForGood) {
  auto api = fresh_api();
  api->retire();
  auto got = api->live();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), SourceError(SourceError::InvalidCheckpoint{}));
  EXPECT_EQ(got.error().message(), "checkpoint no longer valid");
  EXPECT_EQ(api->wakeup->borrow(), 1u);
}

TEST(ClientState, RefusalAndCatalog) {
  auto api = fresh_api();
  *api->refusal_reason.lock() = "grantEnded";
  EXPECT_EQ(api->refusal(), std::optional<std::string_view>("grantEnded"));

  api->forget_catalog();  // empty: nothing changes
  EXPECT_FALSE(api->catalog.lock()->has_value());
  *api->catalog.lock() = Api::Catalog{Clock::now(), orvel_core::json::Value{}, orvel_core::json::Value{}};
  api->forget_catalog();
  EXPECT_FALSE(api->catalog.lock()->has_value());
}

TEST(ClientState, RestoreBudgetSeedsTheFreshBudget) {
  auto api = fresh_api();
  const auto before = Clock::now();
  api->restore_budget(std::chrono::seconds(5), 40, std::nullopt);
  auto budget = api->budget.lock();
  EXPECT_EQ(budget->capacity, 50u);
  EXPECT_GE(budget->cooldown_until, before + std::chrono::seconds(5));
  EXPECT_GE(budget->pace_until, before + std::chrono::nanoseconds(3'225'806'452));
  EXPECT_TRUE(budget->window.empty());
}

}  // namespace
}  // namespace source_gmail::http
