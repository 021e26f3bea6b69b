#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "source_gmail/gmail.hpp"
#include "source_gmail/gmail_testing.hpp"
#include "source_gmail/testing.hpp"

namespace source_gmail {
namespace look_up_cases {

class GmailLookUp : public testing::GmailFixture {
 protected:
  void identity() {
    http_->answer(200, R"({"emailAddress":"me@example.com","historyId":"55","messagesTotal":3})");
  }
  void listing(std::vector<std::string> ids) {
    std::string body = R"({"messages":[)";
    for (std::size_t i = 0; i < ids.size(); ++i)
      body += (i ? "," : "") + std::string(R"({"id":")") + ids[i] + R"(","threadId":"t1"})";
    http_->answer(200, body + "]}");
  }
  void found(std::string_view id) {
    http_->answer(200, R"({"id":")" + std::string(id) +
                           R"(","threadId":"t1","labelIds":["INBOX"],"historyId":"80",)"
                           R"("internalDate":"1700000000000","snippet":"hi",)"
                           R"("payload":{"mimeType":"text/plain","filename":"","headers":[)"
                           R"({"name":"Subject","value":"Hello"},)"
                           R"({"name":"From","value":"ann@example.com"}]}})");
  }
  void not_found() {
    http_->answer(404, R"({"error":{"code":404,"message":"Requested entity was not found.",)"
                       R"("status":"NOT_FOUND"}})");
  }
  SourceResult<std::vector<Change>> look_up(std::optional<std::string> mid,
                                            std::vector<std::string> entries) {
    return run(gmail()->look_up(std::move(mid), entries));
  }
};

// Each RemoveEntry change with the entry ids taken after it, as
// "remove:<entry>" and "entry:<entry>".
std::vector<std::string> outline(const std::vector<Change>& changes) {
  std::vector<std::string> out;
  for (const auto& c : changes) {
    if (auto* r = std::get_if<Change::RemoveEntry>(&c.v)) out.push_back("remove:" + r->entry);
    if (auto* e = std::get_if<Change::Entry>(&c.v)) out.push_back("entry:" + e->value.id);
  }
  return out;
}

TEST_F(GmailLookUp, NothingAskedRunsOnlyTheIdentityCheck) {
  identity();
  auto r = look_up(std::nullopt, {});
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->empty());
  ASSERT_EQ(http_->sent().size(), 1u);
  EXPECT_NE(sent_url(0).find("/profile"), std::string::npos);
}

TEST_F(GmailLookUp, AFailedIdentityCheckEndsIt) {
  http_->answer(200, R"({"emailAddress":"other@example.com","historyId":"55"})");
  auto r = run(gmail("me@example.com")->look_up("<a@b.example>", std::vector<std::string>{}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), SourceError(SourceError::Authorization{}));
  EXPECT_EQ(http_->sent().size(), 1u);
}

TEST_F(GmailLookUp, SearchesByMessageIdWithOrWithoutBrackets) {
  for (std::string mid : {" <abc@mail.example.com> ", "abc@mail.example.com"}) {
    SCOPED_TRACE(mid);
    http_ = std::make_shared<testing::ScriptedHttp>();
    SetUp();
    identity();
    listing({"m2", "m1"});
    found("m1");
    found("m2");
    auto r = look_up(mid, {});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(outline(*r), (std::vector<std::string>{"remove:acct7:g:m:m1", "entry:acct7:g:m:m1",
                                                     "remove:acct7:g:m:m2", "entry:acct7:g:m:m2"}));
    auto url = sent_url(1);
    EXPECT_NE(url.find("/messages?q=rfc822msgid%3Aabc%40mail.example.com&includeSpamTrash=true&"
                       "maxResults=20&fields=messages%28id%2CthreadId%29"),
              std::string::npos)
        << url;
    EXPECT_EQ(http_->sent()[1].answer_limit, 65'536u);
    EXPECT_NE(sent_url(2).find("/messages/m1?format=metadata"), std::string::npos);
    TearDown();
  }
}

TEST_F(GmailLookUp, EntryIdsAreReadOnceInOrderAndOthersSkipped) {
  identity();
  listing({"m3"});
  found("m1");
  not_found();  // m2, deleted meanwhile
  found("m3");
  auto r = look_up("<x@example.com>", {"acct7:g:m:m3", "other:g:m:m9", "acct7:g:m:m1",
                                       "acct7:g:m:bad id", "acct7:g:m:m2", "acct7:g:l:INBOX"});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(outline(*r),
            (std::vector<std::string>{"remove:acct7:g:m:m1", "entry:acct7:g:m:m1",
                                      "remove:acct7:g:m:m2", "remove:acct7:g:m:m3",
                                      "entry:acct7:g:m:m3"}));
  EXPECT_EQ(http_->sent().size(), 5u);
  EXPECT_EQ(http_->left(), 0u);
}

TEST_F(GmailLookUp, ARefusedMessageIdMakesNoSearch) {
  identity();
  found("m1");
  auto r = look_up("no-at-sign", {"acct7:g:m:m1"});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(outline(*r), (std::vector<std::string>{"remove:acct7:g:m:m1", "entry:acct7:g:m:m1"}));
  EXPECT_EQ(http_->sent().size(), 2u);
  EXPECT_NE(sent_url(1).find("/messages/m1?"), std::string::npos);
}

TEST_F(GmailLookUp, AFailedSearchFallsBackToTheEntryIds) {
  testing::LogEnv env;
  setenv("ORVEL_LOG", "1", 1);
  identity();
  http_->answer(400, R"({"error":{"code":400,"message":"Invalid query","status":"INVALID_ARGUMENT"}})");
  found("m1");
  ::testing::internal::CaptureStderr();
  auto r = look_up("<x@example.com>", {"acct7:g:m:m1"});
  std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(outline(*r), (std::vector<std::string>{"remove:acct7:g:m:m1", "entry:acct7:g:m:m1"}));
  EXPECT_NE(log.find("source-gmail: the Message-ID search failed; read back by ID: "),
            std::string::npos)
      << log;
}

TEST_F(GmailLookUp, SearchFailuresThatEndTheLookUp) {
  // Nothing else to read: the search failure is the answer.
  identity();
  http_->answer(400, R"({"error":{"code":400,"message":"Invalid query","status":"INVALID_ARGUMENT"}})");
  auto alone = look_up("<x@example.com>", {"other:g:m:m1"});
  ASSERT_FALSE(alone);
  EXPECT_TRUE(std::holds_alternative<SourceError::Provider>(alone.error().v)) << alone.error();
}

TEST_F(GmailLookUp, OfflineSearchEndsItEvenWithEntryIds) {
  identity();
  http_->fail(http::TransportFailure::Kind::Other, true);
  auto r = look_up("<x@example.com>", {"acct7:g:m:m1"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), SourceError(SourceError::Offline{})) << r.error();
  for (const auto& sent : http_->sent())
    EXPECT_EQ(sent.url.find("/messages/m1"), std::string::npos) << sent.url;
}

TEST_F(GmailLookUp, OtherReadFailuresDiscardEverything) {
  identity();
  found("m1");
  http_->answer(200, R"({"id":"someone-else","threadId":"t1","historyId":"1"})");
  auto r = look_up(std::nullopt, {"acct7:g:m:m1", "acct7:g:m:m2"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), SourceError(SourceError::Protocol{}));
}

}  // namespace look_up_cases
}  // namespace source_gmail
