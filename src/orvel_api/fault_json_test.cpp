#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "orvel_api/fault.hpp"
#include "orvel_api/state.hpp"
#include "orvel_core/json/json.hpp"

namespace orvel_api::fault {
namespace {

namespace json = orvel_core::json;
using orvel_source::FailureKind;
using orvel_source::ProviderFailure;

TEST(FaultJson, WrittenByKind) {
  struct Case {
    Fault fault;
    std::string text, debug;
  };
  const std::vector<Case> cases = {
      {Fault::Busy{}, R"("Busy")", "Busy"},
      {Fault::ServerRefused{}, R"("ServerRefused")", "ServerRefused"},
      {Fault::Closed{}, R"("Closed")", "Closed"},
      {Fault::RateLimited{30}, R"({"RateLimited":30})", "RateLimited(30)"},
      {Fault::RateLimited{0}, R"({"RateLimited":0})", "RateLimited(0)"},
      {Fault::RateLimited{std::numeric_limits<uint64_t>::max()}, R"({"RateLimited":18446744073709551615})",
       "RateLimited(18446744073709551615)"},
      {Fault::Provider{ProviderFailure{FailureKind::Permission, std::nullopt, "fromGone", "client", std::nullopt}},
       R"({"Provider":{"kind":"Permission","status":null,"reason":"fromGone","domain":"client","retry_after":null}})",
       R"(Provider(ProviderFailure { kind: Permission, status: None, reason: "fromGone", domain: "client", retry_after: None }))"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(json::to_text(c.fault), c.text);
    EXPECT_EQ(json::debug_text(c.fault), c.debug);
    // Read back from text and from a value tree: the same fault, so the same code and message.
    auto back = json::from_text<Fault>(c.text);
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(*back, c.fault);
    EXPECT_EQ(back->code(), c.fault.code());
    EXPECT_EQ(back->message(), c.fault.message());
    auto tree = json::from_value<Fault>(json::to_value(c.fault));
    ASSERT_TRUE(tree);
    EXPECT_EQ(*tree, c.fault);
  }
  // The tree of a provider fault sorts the failure's members.
  EXPECT_EQ(json::render(json::to_value(cases.back().fault)),
            R"({"Provider":{"domain":"client","kind":"Permission","reason":"fromGone","retry_after":null,"status":null}})");
}

TEST(FaultJson, ReadingAcceptsNullForKindsWithoutValue) {
  for (std::string_view in : {R"("Busy")", R"({"Busy":null})", R"( { "Busy" : null } )"}) {
    SCOPED_TRACE(in);
    auto f = json::from_text<Fault>(in);
    ASSERT_TRUE(f);
    EXPECT_TRUE(std::holds_alternative<Fault::Busy>(f->v));
    auto v = json::parse(in);
    ASSERT_TRUE(v);
    EXPECT_TRUE(json::from_value<Fault>(*v));
  }
}

TEST(FaultJson, Refusals) {
  const std::string kinds =
      "expected one of `Provider`, `Busy`, `Offline`, `AuthRequired`, `Certificate`, `ServerRefused`, "
      "`Credentials`, `RateLimited`, `ReadOnly`, `Stale`, `Invalid`, `Storage`, `Full`, `Closed`";
  struct Case {
    std::string in, text_error, value_error;
  };
  const std::vector<Case> cases = {
      {R"({"Busy":1})", "invalid type: integer `1`, expected unit at line 1 column 9",
       "invalid type: integer `1`, expected unit"},
      {R"("RateLimited")", "invalid type: unit variant, expected newtype variant at line 1 column 13",
       "invalid type: unit variant, expected newtype variant"},
      {R"("Provider")", "invalid type: unit variant, expected newtype variant at line 1 column 10",
       "invalid type: unit variant, expected newtype variant"},
      {R"({"RateLimited":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 17",
       "invalid value: integer `-1`, expected u64"},
      {R"({"RateLimited":2.5})", "invalid type: floating point `2.5`, expected u64 at line 1 column 18",
       "invalid type: floating point `2.5`, expected u64"},
      {R"("busy")", "unknown variant `busy`, " + kinds + " at line 1 column 6", "unknown variant `busy`, " + kinds},
      {R"({"Busy":null,"Full":null})", "expected value at line 1 column 12",
       "invalid value: map, expected map with a single key"},
      {R"({})", "expected value at line 1 column 2", "invalid value: map, expected map with a single key"},
      {"5", "expected value at line 1 column 1", "invalid type: integer `5`, expected string or map"},
      {"null", "expected value at line 1 column 1", "invalid type: null, expected string or map"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto t = json::from_text<Fault>(c.in);
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().text(), c.text_error);
    auto v = json::parse(c.in);
    ASSERT_TRUE(v);
    auto r = json::from_value<Fault>(*v);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.value_error);
  }
}

TEST(FaultJson, StorageMessageFollowsTheFlagWhenShownNotWhenWritten) {
  state::DISK_FULL = true;
  auto text = json::to_text(Fault(Fault::Storage{}));
  state::DISK_FULL = false;
  auto f = json::from_text<Fault>(text);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->message(), "The local database could not complete the request.");
  state::DISK_FULL = true;
  EXPECT_EQ(f->message(), "The disk is full: Tovra can't save mail until some space is freed.");
  state::DISK_FULL = false;
}

}  // namespace
}  // namespace orvel_api::fault
