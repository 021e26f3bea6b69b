#include "source_gmail/http/classify.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orvel_core/json/json.hpp"

namespace source_gmail::http {
namespace {

using orvel_core::json::Value;
using orvel_source::FailureKind;
using orvel_source::ProviderFailure;
using orvel_source::SendFailure;
using orvel_source::SourceError;

Value json(std::string_view text) {
  auto v = orvel_core::json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? std::move(*v) : Value();
}

ProviderFailure classified_provider(const SourceError& e) {
  auto* p = std::get_if<SourceError::Provider>(&e.v);
  EXPECT_NE(p, nullptr);
  return p ? p->value : ProviderFailure{};
}

TEST(GmailIssue, NormalisesTheRefusal) {
  struct Case {
    const char* name;
    std::uint16_t status;
    const char* answer;
    bool throttled;
    FailureKind kind;
    const char* reason;
    const char* domain;
  };
  const std::vector<Case> cases = {
      {"429 without a body", 429, "null", false, FailureKind::RateLimited, "absent", "absent"},
      {"throttled 403", 403, R"({"error":{"errors":[{"reason":"rateLimitExceeded","domain":"usageLimits"}]}})", true,
       FailureKind::RateLimited, "rateLimitExceeded", "usageLimits"},
      {"the same 403 unthrottled", 403,
       R"({"error":{"errors":[{"reason":"rateLimitExceeded","domain":"usageLimits"}]}})", false,
       FailureKind::Permission, "rateLimitExceeded", "usageLimits"},
      {"disabled service in details", 403,
       R"({"error":{"details":[{"reason":"SERVICE_DISABLED","domain":"googleapis.com"}]}})", false,
       FailureKind::Permission, "apiNotEnabled", "googleapis.com"},
      {"access not configured", 403, R"({"error":{"errors":[{"reason":"accessNotConfigured"}]}})", false,
       FailureKind::Permission, "apiNotEnabled", "absent"},
      {"reasonless error item, then details", 400,
       R"({"error":{"errors":[{"message":"x"}],"details":[{"reason":"badRequest"}]}})", false,
       FailureKind::InvalidRequest, "badRequest", "absent"},
      {"token answer", 400, R"({"error":"invalid_grant"})", false, FailureKind::InvalidRequest, "invalid_grant",
       "absent"},
      {"status word", 403, R"({"error":{"status":"PERMISSION_DENIED"}})", false, FailureKind::Permission,
       "PERMISSION_DENIED", "absent"},
      {"number reason, global domain", 403, R"({"error":{"errors":[{"reason":7,"domain":"global"}]}})", false,
       FailureKind::Permission, "absent", "global"},
      {"number reason falls to status", 403,
       R"({"error":{"status":"NOT_FOUND","errors":[{"reason":7,"domain":"gmail"}]}})", false,
       FailureKind::Permission, "NOT_FOUND", "gmail"},
      {"other letter case", 403, R"({"error":{"errors":[{"reason":"Forbidden"}]}})", false, FailureKind::Permission,
       "unrecognized", "absent"},
      {"trailing space", 403, R"({"error":{"errors":[{"reason":"forbidden "}]}})", false, FailureKind::Permission,
       "unrecognized", "absent"},
      {"unknown domain", 404, R"({"error":{"errors":[{"reason":"notFound","domain":"elsewhere.example"}]}})", false,
       FailureKind::NotFound, "notFound", "unrecognized"},
      {"domain not a string", 404, R"({"error":{"errors":[{"reason":"notFound","domain":3}]}})", false,
       FailureKind::NotFound, "notFound", "absent"},
      {"errors not an array", 400, R"({"error":{"errors":{"reason":"badRequest"},"status":"INVALID_ARGUMENT"}})",
       false, FailureKind::InvalidRequest, "INVALID_ARGUMENT", "absent"},
      {"not an object", 500, R"([1,2])", false, FailureKind::Unavailable, "absent", "absent"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProviderFailure f = classified_provider(issue(c.status, json(c.answer), c.throttled));
    EXPECT_EQ(f.kind, c.kind);
    EXPECT_EQ(f.status, c.status);
    EXPECT_EQ(f.reason, std::string_view(c.reason));
    EXPECT_EQ(f.domain, std::string_view(c.domain));
    EXPECT_EQ(f.retry_after, std::nullopt);
  }
}

TEST(GmailIssue, KindFollowsTheStatus) {
  struct Case {
    std::uint16_t status;
    FailureKind kind;
  };
  const std::vector<Case> cases = {
      {402, FailureKind::Refused},     {409, FailureKind::Refused},        {410, FailureKind::Refused},
      {418, FailureKind::Refused},     {422, FailureKind::InvalidRequest}, {400, FailureKind::InvalidRequest},
      {401, FailureKind::Permission},  {404, FailureKind::NotFound},       {500, FailureKind::Unavailable},
      {503, FailureKind::Unavailable}, {599, FailureKind::Unavailable},    {600, FailureKind::Refused},
      {304, FailureKind::Refused},     {429, FailureKind::RateLimited},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    EXPECT_EQ(classified_provider(issue(c.status, Value(), false)).kind, c.kind);
  }
}

TEST(GmailSendFailure, SaysWhyTheSendWasRefused) {
  auto with = [](std::string_view message) {
    return json(std::string(R"({"error":{"message":")") + std::string(message) + "\"}}");
  };
  struct Case {
    const char* name;
    std::uint16_t status;
    Value answer;
    SourceError want;
  };
  const SourceError too_large = SourceError::SendRejected{SendFailure::MessageTooLarge{}};
  const SourceError sender = SourceError::SendRejected{SendFailure::SenderNotAllowed{}};
  const SourceError recipient = SourceError::SendRejected{SendFailure::RecipientRefused{}};
  const std::vector<Case> cases = {
      {"too large in capitals", 400, with("MESSAGE TOO LARGE"), too_large},
      {"payload", 400, with("Bad payload here"), too_large},
      {"exceeds a size", 400, with("exceeds the size"), too_large},
      {"exceeds without a size word", 400, with("Exceeded something"),
       SourceError::SendRejected{SendFailure::server(400, "Exceeded something")}},
      {"recipient and sender", 400, with("recipient and sender"), sender},
      {"to header", 400, with("Invalid To header"), recipient},
      {"403 about a recipient", 403, with("Bad Recipient"),
       SourceError::SendRejected{SendFailure::server(403, "Bad Recipient")}},
      {"403 about send-as", 403, with("not a send-as alias"), sender},
      {"401", 401, with("anything"), SourceError::SendRejected{SendFailure::SignInNeeded{}}},
      {"413", 413, with("whatever"), too_large},
      {"408", 408, with("late"), SourceError::Uncertain{}},
      {"400 without a message", 400, Value(), SourceError::SendRejected{SendFailure::server(400, "")}},
      {"message not a string", 400, json(R"({"error":{"message":5}})"),
       SourceError::SendRejected{SendFailure::server(400, "")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(send_failure(c.status, c.answer), c.want);
  }
}

TEST(GmailTransport, SortsFailuresWithoutAnAnswer) {
  using K = TransportFailure::Kind;
  EXPECT_EQ(transport({K::Tls, false, "certificate"}), SourceError(SourceError::Tls{}));
  EXPECT_EQ(transport({K::Connect, false, "refused"}), SourceError(SourceError::NotSent{}));
  EXPECT_EQ(transport({K::Refused, false, ""}), SourceError(SourceError::NotSent{}));
  EXPECT_EQ(transport({K::Timeout, true, ""}), SourceError(SourceError::Offline{}));
  EXPECT_EQ(transport({K::Other, true, ""}), SourceError(SourceError::Offline{}));
  EXPECT_EQ(transport({K::Timeout, false, "while connecting"}), SourceError(SourceError::NotSent{}));
  EXPECT_EQ(transport({K::Other, false, "not an absolute URL"}), SourceError(SourceError::NotSent{}));
}

TEST(GmailPathTemplate, HidesIdentifiers) {
  const std::vector<std::pair<std::string_view, std::string_view>> cases = {
      {"labels", "/gmail/v1/users/me/labels"},
      {"messages", "/gmail/v1/users/me/messages"},
      {"profile", "/gmail/v1/users/me/profile"},
      {"history", "/gmail/v1/users/me/history"},
      {"threads/abc", "/gmail/v1/users/me/threads/{thread}"},
      {"messages/send", "/gmail/v1/users/me/messages/{message}"},
      {"messages/batchModify", "/gmail/v1/users/me/messages/{message}"},
      {"messages/m1/attachments/a1", "/gmail/v1/users/me/messages/{message}/attachments/{attachment}"},
      {"drafts", "/{resource}"},
      {"threads", "/{resource}"},
      {"labels/Label_1", "/{resource}"},
      {"settings/sendAs", "/{resource}"},
      {"messages/m1/modify", "/{resource}"},
      {"messages/", "/gmail/v1/users/me/messages/{message}"},
      {"", "/{resource}"},
  };
  for (const auto& [path, want] : cases) {
    SCOPED_TRACE(path);
    EXPECT_EQ(path_template(path), want);
  }
}

TEST(GmailCallName, NamesTheMethod) {
  struct Case {
    const char* method;
    const char* path;
    const char* name;
  };
  const std::vector<Case> cases = {
      {"GET", "profile", "getProfile"},
      {"GET", "history", "history.list"},
      {"GET", "threads", "threads.list"},
      {"GET", "labels", "labels.list"},
      {"POST", "labels", "labels.create"},
      {"get", "labels", "labels.create"},
      {"GET", "drafts", "drafts.list"},
      {"POST", "drafts", "drafts.create"},
      {"POST", "messages", "messages.list"},
      {"GET", "labels/L1", "labels.get"},
      {"DELETE", "labels/L1", "labels.patch"},
      {"POST", "drafts/send", "drafts.send"},
      {"GET", "drafts/d1", "drafts.get"},
      {"PUT", "drafts/d1", "drafts.update"},
      {"GET", "threads/t1", "threads.get"},
      {"DELETE", "threads/t1", "a Gmail call"},
      {"POST", "messages/send", "messages.send"},
      {"POST", "messages/batchModify", "messages.batchModify"},
      {"GET", "messages/m1", "messages.get"},
      {"GET", "messages/m1?format=raw", "messages.get"},
      {"DELETE", "messages/m1", "a Gmail call"},
      {"GET", "settings/sendAs", "settings.sendAs.list"},
      {"POST", "threads/t1/modify", "threads.modify"},
      {"POST", "messages/m1/trash", "messages.trash"},
      {"POST", "messages/m1/untrash", "messages.untrash"},
      {"POST", "messages/m1/modify", "messages.modify"},
      {"GET", "settings/sendAs/a@b", "settings.sendAs.get"},
      {"GET", "messages/m1/attachments/a1", "messages.attachments.get"},
      {"PUT", "settings/filters", "settings"},
      {"GET", "labels/L1/x", "a Gmail call"},
      {"GET", "/messages", "a Gmail call"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    EXPECT_EQ(call_name(c.method, c.path), std::string_view(c.name));
  }
}

TEST(GmailTrace, OutlinesTheQueryWithoutUserData) {
  using Q = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(query_outline(Q{{"format", "raw"}, {"maxResults", "501"}, {"pageToken", "x"}, {"q", "y"}}),
            "format maxResults other pageToken");
  EXPECT_EQ(query_outline(Q{{"fields", "messages(id,threadId),nextPageToken"}}),
            "fields=messages(id,threadId),nextPageToken");
  EXPECT_EQ(query_outline(Q{{"fields", "id,foo"}}), "fields");
  EXPECT_EQ(query_outline(Q{{"format", "metadata"}, {"maxResults", "+500"}}), "format=metadata maxResults=+500");
  EXPECT_EQ(query_outline(Q{{"maxResults", "-1"}, {"maxResults", ""}}), "maxResults");
  Q headers(10, {"metadataHeaders", "Subject"});
  EXPECT_EQ(query_outline(headers), "metadataHeaders");
  EXPECT_EQ(query_outline(Q{}), "");
}

TEST(GmailTrace, WritesOneLinePerExchange) {
  using Q = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(trace_line("GET", path_template("messages"), Q{{"maxResults", "100"}, {"pageToken", "t"}}, 200, nullptr),
            "http method=GET path=/gmail/v1/users/me/messages query=[maxResults=100 pageToken] status=200");
  EXPECT_EQ(trace_line("POST", "/oauth/token", Q{}, std::nullopt, nullptr),
            "http method=POST path=/oauth/token query=[] status=no-response");
  ProviderFailure f = classified_provider(issue(404, json(R"({"error":{"errors":[{"reason":"notFound","domain":"global"}]}})"),
                                     false));
  EXPECT_EQ(trace_line("GET", path_template("messages/m1"), Q{}, 404, &f),
            "http method=GET path=/gmail/v1/users/me/messages/{message} query=[] status=404 reason=notFound "
            "domain=global");
}

TEST(GmailRateLimited, ReadsTheRateWords) {
  struct Case {
    const char* name;
    std::uint16_t status;
    const char* answer;
    bool limited;
  };
  const std::vector<Case> cases = {
      {"429", 429, "null", true},
      {"403 user rate", 403, R"({"error":{"errors":[{"reason":"userRateLimitExceeded"}]}})", true},
      {"403 forbidden", 403, R"({"error":{"errors":[{"reason":"forbidden"}]}})", false},
      {"403 later item", 403, R"({"error":{"errors":[{"reason":"forbidden"},{"reason":"quotaExceeded"}]}})", true},
      {"403 details", 403, R"({"error":{"details":[{"reason":"RATE_LIMIT_EXCEEDED"}]}})", true},
      {"403 status", 403, R"({"error":{"status":"RESOURCE_EXHAUSTED"}})", true},
      {"403 other case", 403, R"({"error":{"errors":[{"reason":"ratelimitexceeded"}]}})", false},
      {"400 with a rate word", 400, R"({"error":{"errors":[{"reason":"rateLimitExceeded"}]}})", false},
      {"403 null", 403, "null", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(rate_limited(c.status, json(c.answer)), c.limited);
  }
}

}  // namespace
}  // namespace source_gmail::http
