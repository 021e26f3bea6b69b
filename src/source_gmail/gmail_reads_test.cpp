#include "source_gmail/gmail.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include "orvel_core/task/runtime.hpp"
#include "orvel_source/unreadable.hpp"
#include "source_gmail/http/api.hpp"
#include "source_gmail/gmail_testing.hpp"
#include "source_gmail/http/stand_in_http.hpp"
#include "source_gmail/testing.hpp"

namespace source_gmail {
namespace {

using namespace std::chrono_literals;
using orvel_core::SecretText;
using source_gmail::testing::ScriptedHttp;

const SourceError kReadProtocol{SourceError::Protocol{}};
const SourceError kReadAuthorization{SourceError::Authorization{}};

class GmailReads : public testing::GmailFixture {};

std::string read_message_json(std::string_view id) {
  return R"({"id":")" + std::string(id) +
         R"(","threadId":"t1","labelIds":["INBOX"],"historyId":"77"})";
}

TEST_F(GmailReads, FetchAsksForTheFormAndGivesTheMessage) {
  auto g = gmail();
  http_->answer(200, read_message_json("m1"));
  http_->answer(200, read_message_json("m2"));
  auto minimal = run(g->fetch("m1", false));
  ASSERT_TRUE(minimal) << minimal.error();
  EXPECT_EQ(minimal->id, "m1");
  EXPECT_EQ(minimal->thread_id, "t1");
  EXPECT_EQ(minimal->history_id, 77u);
  auto meta = run(g->fetch("m2", true));
  ASSERT_TRUE(meta) << meta.error();

  auto sent = http_->sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].method, "GET");
  EXPECT_NE(sent[0].url.find("/gmail/v1/users/me/messages/"
                             "m1?format=minimal&fields=id%2CthreadId%2ChistoryId%2ClabelIds"),
            std::string::npos)
      << sent[0].url;
  EXPECT_EQ(sent[0].answer_limit, 1'048'576u);
  EXPECT_NE(sent[1].url.find("/messages/m2?format=metadata&fields=id%2CthreadId"),
            std::string::npos)
      << sent[1].url;
  EXPECT_NE(sent[1].url.find("&metadataHeaders=Message-ID&metadataHeaders=References&"),
            std::string::npos);
  EXPECT_NE(sent[1].url.find("&metadataHeaders=Content-Disposition"), std::string::npos);
}

TEST_F(GmailReads, FetchRefusesBadIdsWithoutARequest) {
  auto g = gmail();
  const std::vector<std::string> bad = {"", "a.b", "a b", std::string(513, 'a'), "../labels"};
  for (const auto& id : bad) {
    SCOPED_TRACE(id);
    auto r = run(g->fetch(id, true));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), kReadProtocol);
  }
  EXPECT_TRUE(http_->sent().empty());

  http_->answer(200, read_message_json(std::string(512, 'a')));
  EXPECT_TRUE(run(g->fetch(std::string(512, 'a'), false)));
  EXPECT_EQ(http_->sent().size(), 1u);
}

TEST_F(GmailReads, FetchRefusesAnAnswerAboutAnotherMessage) {
  auto g = gmail();
  http_->answer(200, read_message_json("other"));
  auto r = run(g->fetch("m1", false));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), kReadProtocol);
}

TEST_F(GmailReads, FetchPassesFailuresOn) {
  auto g = gmail();
  http_->answer(
      404,
      R"({"error":{"code":404,"message":"Requested entity was not found.","status":"NOT_FOUND"}})");
  auto r = run(g->fetch("m1", true));
  ASSERT_FALSE(r);
  auto* p = std::get_if<SourceError::Provider>(&r.error().v);
  ASSERT_NE(p, nullptr) << r.error();
  EXPECT_EQ(p->value.kind, orvel_source::FailureKind::NotFound);
}

std::string read_profile_json(std::string_view address, std::string_view history = "55") {
  return R"({"emailAddress":")" + std::string(address) + R"(","historyId":")" +
         std::string(history) + R"(","messagesTotal":3})";
}

TEST_F(GmailReads, VerifyIdentityReadsTheProfileOnceForTheClient) {
  auto g = gmail("Me@Example.com");
  http_->answer(200, read_profile_json("me@example.COM"));
  auto first = run(g->verify_identity());
  EXPECT_TRUE(first) << first.error();
  auto again = run(gmail("ME@example.com")->verify_identity());
  EXPECT_TRUE(again) << again.error();
  ASSERT_EQ(http_->sent().size(), 1u);
  EXPECT_NE(sent_url(0).find(
                "/gmail/v1/users/me/profile?fields=emailAddress%2ChistoryId%2CmessagesTotal"),
            std::string::npos)
      << sent_url(0);
  EXPECT_EQ(http_->sent()[0].answer_limit, 65'536u);
  EXPECT_EQ(api_->verified_address, std::optional<std::string>("me@example.COM"));

  // Another expected address against the kept one: refused without asking again.
  auto other = run(gmail("someone@example.com")->verify_identity());
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error(), kReadAuthorization);
  // Without an expected address anything signed in passes.
  EXPECT_TRUE(run(gmail()->verify_identity()));
  EXPECT_EQ(http_->sent().size(), 1u);
}

TEST_F(GmailReads, VerifyIdentityRefusals) {
  struct Case {
    const char* name;
    std::optional<std::string> expected;
    std::string answer;
    SourceError want;
  };
  const std::vector<Case> cases = {
      {"another account", "me@example.com", read_profile_json("you@example.com"),
       kReadAuthorization},
      {"no address", std::nullopt, read_profile_json(""), kReadAuthorization},
      {"history id longer than an id may be", std::nullopt,
       read_profile_json("me@example.com", std::string(513, '5')), kReadProtocol},
      {"not ASCII-only case", "me@exämple.com", read_profile_json("ME@EXÄMPLE.COM"),
       kReadAuthorization},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    api_->verified_address.reset();
    http_->answer(200, c.answer);
    auto r = run(gmail(c.expected)->verify_identity());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.want);
    EXPECT_FALSE(api_->verified_address.has_value());
  }
}

TEST_F(GmailReads, VerifyIdentityPassesAFailedProfileReadOn) {
  http_->answer(
      401, R"({"error":{"code":401,"message":"Invalid Credentials","status":"UNAUTHENTICATED"}})");
  http_->answer(
      401, R"({"error":{"code":401,"message":"Invalid Credentials","status":"UNAUTHENTICATED"}})");
  auto r = run(gmail("me@example.com")->verify_identity());
  EXPECT_FALSE(r);
  EXPECT_FALSE(api_->verified_address.has_value());
}

constexpr std::string_view kReadSigned =
    "v=1; a=rsa-sha256; d=news.example; s=s1; h=From:To:List-Unsubscribe:List-Unsubscribe-Post; "
    "b=AbCd";

std::string read_headers_json(std::string_view id,
                              std::vector<std::pair<std::string, std::string>> headers) {
  std::string out = R"({"id":")" + std::string(id) + R"(","payload":{"headers":[)";
  bool first = true;
  for (const auto& [n, v] : headers) {
    if (!first) out += ',';
    first = false;
    out += R"({"name":")" + n + R"(","value":")" + v + R"("})";
  }
  return out + "]}}";
}

TEST_F(GmailReads, OneClickCheck) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {"signed and stamped by Google",
       {{"DKIM-Signature", std::string(kReadSigned)},
        {"Authentication-Results",
         "mx.google.com; dkim=pass header.i=@news.example header.b=AbCd"}},
       "news.example"},
      {"header names in any case",
       {{"dkim-signature", std::string(kReadSigned)},
        {"AUTHENTICATION-RESULTS", "mx.google.com; dkim=pass header.d=news.example"}},
       "news.example"},
      {"stamped by someone else",
       {{"DKIM-Signature", std::string(kReadSigned)},
        {"Authentication-Results", "mx.attacker.example; dkim=pass header.d=news.example"}},
       std::nullopt},
      {"only the topmost stamp counts",
       {{"DKIM-Signature", std::string(kReadSigned)},
        {"Authentication-Results", "mx.attacker.example; dkim=pass header.d=news.example"},
        {"Authentication-Results", "mx.google.com; dkim=pass header.d=news.example"}},
       std::nullopt},
      {"failed signature",
       {{"DKIM-Signature", std::string(kReadSigned)},
        {"Authentication-Results", "mx.google.com; dkim=fail header.d=news.example"}},
       std::nullopt},
      {"no headers", {}, std::nullopt},
  };
  auto g = gmail();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    http_->answer(200, read_headers_json("m1", c.headers));
    auto r = run(g->one_click_check("acct7:g:m:m1"));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, c.want);
  }
  auto sent = http_->sent();
  ASSERT_EQ(sent.size(), cases.size());
  EXPECT_NE(
      sent[0].url.find("/messages/m1?format=metadata&fields=id%2Cpayload%28headers%29"
                       "&metadataHeaders=DKIM-Signature&metadataHeaders=Authentication-Results"),
      std::string::npos)
      << sent[0].url;
}

TEST_F(GmailReads, OneClickCheckRefusals) {
  auto g = gmail();
  auto other = run(g->one_click_check("acct8:g:m:m1"));
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error(), SourceError(SourceError::Gone{}));
  auto bad = run(g->one_click_check("acct7:g:m:a.b"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), kReadProtocol);
  EXPECT_TRUE(http_->sent().empty());

  http_->answer(200, read_headers_json("m2", {}));
  auto wrong = run(g->one_click_check("acct7:g:m:m1"));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(), kReadProtocol);
}

TEST_F(GmailReads, MaterializeThreadChecksTheAccountAndNamesEntries) {
  auto g = gmail("me@example.com");
  http_->answer(200, read_profile_json("me@example.com"));
  http_->answer(200, R"({"messages":[{"id":"m1","threadId":"t9"},{"id":"m2","threadId":"t9"}]})");
  size_t permits = api_->read_permits.available_permits();
  auto r = run(g->materialize_thread("acct7:g:t:t9", 1 << 20));
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0].first, "acct7:g:m:m1");
  EXPECT_EQ((*r)[1].first, "acct7:g:m:m2");
  // Messages without a payload cannot be made into parts; each fails alone.
  ASSERT_FALSE((*r)[0].second);
  EXPECT_EQ((*r)[0].second.error(), kReadProtocol);
  auto sent = http_->sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_NE(sent[0].url.find("/profile?"), std::string::npos);
  EXPECT_NE(sent[1].url.find("/threads/t9?"), std::string::npos) << sent[1].url;
  EXPECT_EQ(api_->read_permits.available_permits(), permits);
}

TEST_F(GmailReads, MaterializeThreadRefusals) {
  api_->verified_address = "me@example.com";
  struct Case {
    const char* name;
    std::optional<std::string> expected;
    std::string reference;
    SourceError want;
  };
  const std::vector<Case> cases = {
      {"another account's thread", std::nullopt, "acct8:g:t:t9", kReadProtocol},
      {"a message entry", std::nullopt, "acct7:g:m:t9", kReadProtocol},
      {"an empty thread id", std::nullopt, "acct7:g:t:", kReadProtocol},
      {"a thread id with a slash", std::nullopt, "acct7:g:t:t9/../x", kReadProtocol},
      {"another signed-in account", "you@example.com", "acct7:g:t:t9", kReadAuthorization},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = run(gmail(c.expected)->materialize_thread(c.reference, 1 << 20));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.want);
  }
  EXPECT_TRUE(http_->sent().empty());
  EXPECT_EQ(api_->read_permits.available_permits(), 3u);
}

std::string batch_message_json(std::string_view id, std::string_view thread) {
  return R"({"id":")" + std::string(id) + R"(","threadId":")" + std::string(thread) + R"("})";
}
constexpr std::string_view kNotFound =
    R"({"error":{"code":404,"message":"Requested entity was not found.","status":"NOT_FOUND"}})";

// (id, thread id, "message"/"gone"/the unreadable reason) of each result.
std::vector<std::tuple<std::string, std::string, std::string>> outcomes(const std::vector<BatchRead>& r) {
  std::vector<std::tuple<std::string, std::string, std::string>> out;
  for (const auto& b : r) {
    std::string what = std::visit(
        [](const auto& g) -> std::string {
          using G = std::decay_t<decltype(g)>;
          if constexpr (std::is_same_v<G, Got::Message>) return "message";
          else if constexpr (std::is_same_v<G, Got::Gone>) return "gone";
          else return std::string(g.reason);
        },
        b.got.v);
    out.emplace_back(b.id, b.thread_id, what);
  }
  return out;
}

TEST_F(GmailReads, ReadManyOfNothingSendsNothing) {
  auto r = run(gmail()->read_many({}));
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->empty());
  EXPECT_TRUE(http_->sent().empty());
}

TEST_F(GmailReads, ReadManyReadsSmallThreadsMessageByMessageInThreadOrder) {
  // Read side by side, so each answer goes to its own message's request.
  http_->answer_at("/messages/a1?", 200, batch_message_json("a1", "ta"));
  http_->answer_at("/messages/b1?", 200, batch_message_json("b1", "tb"));
  http_->answer_at("/messages/b2?", 200, batch_message_json("b2", "tb"));
  auto r = run(gmail()->read_many({{"b1", "tb"}, {"a1", "ta"}, {"b2", "tb"}, {"x.y", "tc"}}));
  ASSERT_TRUE(r) << r.error();
  using O = std::tuple<std::string, std::string, std::string>;
  EXPECT_EQ(outcomes(*r), (std::vector<O>{{"a1", "ta", "message"},
                                          {"b1", "tb", "message"},
                                          {"b2", "tb", "message"},
                                          {"x.y", "tc", "unreadableMessage"}}));
  auto sent = http_->sent();
  ASSERT_EQ(sent.size(), 3u);  // the malformed id never reached the server
  for (const auto& s : sent) EXPECT_EQ(s.url.find("/threads/"), std::string::npos) << s.url;
  EXPECT_TRUE(std::ranges::any_of(
      sent, [](const auto& s) { return s.url.find("/messages/a1?format=metadata") != std::string::npos; }));
}

TEST_F(GmailReads, ReadManyReadsAThreadOfThreeAtOnce) {
  // The answer lacks m3, carries a message of another thread and two extras.
  http_->answer(200, R"({"messages":[)" + batch_message_json("m2", "t1") + "," +
                         batch_message_json("z9", "t1") + "," + batch_message_json("m1", "t1") + "," +
                         batch_message_json("o1", "t2") + "," + batch_message_json("e5", "t1") +
                         "]}");
  http_->answer(404, std::string(kNotFound));  // m3 on its own
  testing::LogEnv env;
  setenv("ORVEL_LOG", "", 1);
  ::testing::internal::CaptureStderr();
  auto r = run(gmail()->read_many({{"m1", "t1"}, {"m3", "t1"}, {"m2", "t1"}}));
  std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r) << r.error();
  using O = std::tuple<std::string, std::string, std::string>;
  EXPECT_EQ(outcomes(*r), (std::vector<O>{{"m1", "t1", "message"},
                                          {"m3", "t1", "gone"},
                                          {"m2", "t1", "message"},
                                          {"e5", "t1", "message"},
                                          {"z9", "t1", "message"}}));
  EXPECT_EQ(log, "source-gmail: a thread message of the wrong shape left out\n");
  auto sent = http_->sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_NE(sent[0].url.find("/threads/t1?format=metadata&fields=messages%28"), std::string::npos)
      << sent[0].url;
  EXPECT_EQ(sent[0].answer_limit, 2'097'152u);
  EXPECT_NE(sent[1].url.find("/messages/m3?"), std::string::npos);
}

TEST_F(GmailReads, ReadManyReadsAThreadOfAnotherFormMessageByMessage) {
  for (std::string id : {"m1", "m2", "m3"})
    http_->answer_at("/messages/" + id + "?", 200, batch_message_json(id, "../t"));
  auto r = run(gmail()->read_many({{"m1", "../t"}, {"m2", "../t"}, {"m3", "../t"}}));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->size(), 3u);
  auto sent = http_->sent();
  ASSERT_EQ(sent.size(), 3u);
  for (const auto& s : sent) EXPECT_EQ(s.url.find("/threads/"), std::string::npos) << s.url;
}

TEST_F(GmailReads, ReadManyFallsBackToSingleReadsWhenTheThreadIsNotFound) {
  http_->answer(404, std::string(kNotFound));
  http_->answer_at("/messages/m1?", 200, batch_message_json("m1", "t1"));
  http_->answer_at("/messages/m1?", 200, batch_message_json("m1", "t1"));  // the same id asked twice
  http_->answer_at("/messages/m2?", 200, batch_message_json("m2", "t1"));
  auto r = run(gmail()->read_many({{"m1", "t1"}, {"m1", "t1"}, {"m2", "t1"}}));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->size(), 3u);
  EXPECT_EQ(http_->sent().size(), 4u);
}

TEST_F(GmailReads, ReadManyFailsAsAWholeOnANetworkFailure) {
  http_->answer_at("/messages/a1?", 200, batch_message_json("a1", "ta"));
  http_->fail(http::TransportFailure::Kind::Connect);
  http_->fail(http::TransportFailure::Kind::Connect);
  http_->fail(http::TransportFailure::Kind::Connect);
  http_->fail(http::TransportFailure::Kind::Connect);
  http_->fail(http::TransportFailure::Kind::Connect);
  auto r = run(gmail()->read_many({{"a1", "ta"}, {"b1", "tb"}, {"b2", "tb"}, {"b3", "tb"}}));
  ASSERT_FALSE(r);
  EXPECT_FALSE(orvel_source::unreadable(r.error()).has_value()) << r.error();
}

}  // namespace
}  // namespace source_gmail
