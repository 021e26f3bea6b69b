#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orvel_core/json/json.hpp"
#include "orvel_source/error.hpp"

namespace orvel_source {
namespace {

namespace json = orvel_core::json;

TEST(ProviderFailureJson, WritesAllFiveMembersAndReadsWhatIsGiven) {
  ProviderFailure f{FailureKind::InvalidResponse, 502, "invalidJsonShape", "client at Labels", 30};
  EXPECT_EQ(json::to_text(f),
            R"({"kind":"InvalidResponse","status":502,"reason":"invalidJsonShape","domain":"client at Labels","retry_after":30})");
  EXPECT_EQ(json::render(json::to_value(f)),
            R"({"domain":"client at Labels","kind":"InvalidResponse","reason":"invalidJsonShape","retry_after":30,"status":502})");
  EXPECT_EQ(*json::from_text<ProviderFailure>(json::to_text(f)), f);
  EXPECT_EQ(*json::from_value<ProviderFailure>(json::to_value(f)), f);

  auto partial = json::from_text<ProviderFailure>(R"({"kind":"Limit","reason":"r","domain":"d","extra":[1]})");
  ASSERT_TRUE(partial);
  EXPECT_FALSE(partial->status);
  EXPECT_FALSE(partial->retry_after);
  EXPECT_EQ(json::to_text(*partial), R"({"kind":"Limit","status":null,"reason":"r","domain":"d","retry_after":null})");
  EXPECT_EQ(json::debug_text(*partial),
            R"(ProviderFailure { kind: Limit, status: None, reason: "r", domain: "d", retry_after: None })");

  // Texts read from JSON are kept, cut to 128 bytes.
  auto long_reason = json::from_text<ProviderFailure>(
      R"({"kind":"Refused","reason":")" + std::string(200, 'x') + R"(","domain":"d"})");
  ASSERT_TRUE(long_reason);
  EXPECT_EQ(long_reason->reason.size(), 128u);
}

TEST(ProviderFailureJson, Refusals) {
  struct Case {
    std::string in, want;
  };
  const std::vector<Case> cases = {
      {R"({"kind":"Limit","reason":"r"})", "missing field `domain` at line 1 column 29"},
      {R"({"kind":"Limit","reason":"r","domain":"d","reason":"s"})", "duplicate field `reason` at line 1 column 50"},
      {R"({"kind":"Slow","reason":"r","domain":"d"})",
       "unknown variant `Slow`, expected one of `RateLimited`, `Permission`, `NotFound`, `InvalidRequest`, "
       "`Refused`, `Unavailable`, `InvalidResponse`, `Limit` at line 1 column 14"},
      {R"({"kind":"Limit","status":70000,"reason":"r","domain":"d"})",
       "invalid value: integer `70000`, expected u16 at line 1 column 30"},
      {R"({"kind":"Limit","retry_after":-1,"reason":"r","domain":"d"})",
       "invalid value: integer `-1`, expected u64 at line 1 column 32"},
      {R"({"kind":"Limit","reason":5,"domain":"d"})", "invalid type: integer `5`, expected a string at line 1 column 26"},
      {R"("Limit")", "invalid type: string \"Limit\", expected struct ProviderFailure at line 1 column 7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = json::from_text<ProviderFailure>(c.in);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.want);
  }
}

TEST(SendFailureJson, Forms) {
  struct Case {
    SendFailure value;
    std::string text;
    std::string debug;
  };
  const std::vector<Case> cases = {
      {SendFailure::RecipientRefused{}, R"("RecipientRefused")", "RecipientRefused"},
      {SendFailure::SubmissionDisabled{}, R"("SubmissionDisabled")", "SubmissionDisabled"},
      {SendFailure::RateLimited{std::nullopt}, R"({"RateLimited":{"retry_after":null}})",
       "RateLimited { retry_after: None }"},
      {SendFailure::ServerSaidNo{550, "no such user"}, R"({"ServerSaidNo":{"code":550,"text":"no such user"}})",
       R"(ServerSaidNo { code: Some(550), text: "no such user" })"},
      {SendFailure::SentElsewhere{"e1"}, R"({"SentElsewhere":{"entry":"e1"}})", R"(SentElsewhere { entry: Some("e1") })"},
      {SendFailure::MaybeSentElsewhere{std::nullopt}, R"({"MaybeSentElsewhere":{"entry":null}})",
       "MaybeSentElsewhere { entry: None }"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(json::to_text(c.value), c.text);
    EXPECT_EQ(json::debug_text(c.value), c.debug);
    EXPECT_EQ(*json::from_text<SendFailure>(c.text), c.value);
    EXPECT_EQ(*json::from_value<SendFailure>(json::to_value(c.value)), c.value);
  }
  // The stored text of MaybeSentElsewhere holds both names the stores search for.
  auto stored = json::to_text(SendFailure(SendFailure::MaybeSentElsewhere{}));
  EXPECT_NE(stored.find("SentElsewhere"), std::string::npos);
}

TEST(SendFailureJson, Reading) {
  EXPECT_EQ(*json::from_text<SendFailure>(R"({"SentElsewhere":{}})"), SendFailure(SendFailure::SentElsewhere{}));
  EXPECT_EQ(*json::from_text<SendFailure>(R"({"ServerSaidNo":{"text":"t","x":1}})"),
            SendFailure(SendFailure::ServerSaidNo{std::nullopt, "t"}));
  struct Case {
    std::string in, want;
  };
  const std::vector<Case> cases = {
      {R"({"ServerSaidNo":{"code":421}})", "missing field `text` at line 1 column 28"},
      {R"({"ServerSaidNo":{"text":"a","text":"b"}})", "duplicate field `text` at line 1 column 34"},
      {R"({"ServerSaidNo":7})", "invalid type: integer `7`, expected struct variant SendFailure::ServerSaidNo at line 1 column 17"},
      {R"("Nope")",
       "unknown variant `Nope`, expected one of `RecipientRefused`, `MessageTooLarge`, `SignInNeeded`, "
       "`SenderNotAllowed`, `RateLimited`, `ServerSaidNo`, `SentElsewhere`, `MaybeSentElsewhere`, "
       "`SubmissionDisabled` at line 1 column 6"},
      {R"("RateLimited")", "invalid type: unit variant, expected struct variant at line 1 column 13"},
      // A stored column holds one value and nothing but white space after it.
      {"\"RecipientRefused\" \f", "trailing characters at line 1 column 20"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = json::from_text<SendFailure>(c.in);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.want);
  }
  EXPECT_TRUE(json::from_text<SendFailure>("\"RecipientRefused\" \t\r\n"));
}

TEST(SourceErrorDebug, NameAndPayload) {
  EXPECT_EQ(json::debug_text(SourceError(SourceError::Gone{})), "Gone");
  EXPECT_EQ(json::debug_text(SourceError(SourceError::NotSent{})), "NotSent");
  EXPECT_EQ(json::debug_text(SourceError(SourceError::RetryAfter{30})), "RetryAfter(30)");
  EXPECT_EQ(json::debug_text(SourceError(SourceError::SendRejected{SendFailure::MessageTooLarge{}})),
            "SendRejected(MessageTooLarge)");
  EXPECT_EQ(json::debug_text(SourceError(SourceError::Provider{
                ProviderFailure{FailureKind::NotFound, 404, "notFound", "global", std::nullopt}})),
            R"(Provider(ProviderFailure { kind: NotFound, status: Some(404), reason: "notFound", domain: "global", retry_after: None }))");
}

}  // namespace
}  // namespace orvel_source
