#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "source_gmail/gmail.hpp"
#include "source_gmail/gmail_testing.hpp"

namespace source_gmail {
namespace search_cases {

constexpr std::string_view kFieldsPair = "fields=messages%28id%2CthreadId%29%2CnextPageToken";

class GmailSearch : public testing::GmailFixture {
 protected:
  void SetUp() override {
    GmailFixture::SetUp();
    api_->verified_address = "me@example.com";
  }
  static orvel_source::RemoteQuery asking(std::string text, uint64_t limit) {
    orvel_source::RemoteQuery q;
    q.text = std::move(text);
    q.limit = limit;
    return q;
  }
  SourceResult<orvel_source::SearchPage> search(orvel_source::RemoteQuery q) {
    return run(gmail()->search(std::move(q)));
  }
  // The query part of the n-th request sent.
  std::string sent_query(size_t n) {
    std::string url = sent_url(n);
    auto at = url.find('?');
    return at == std::string::npos ? url : url.substr(at + 1);
  }
};

TEST_F(GmailSearch, SendsTheFourPairsInOrder) {
  http_->answer(200, "{}");
  auto r = search(asking("is:unread", 20));
  ASSERT_TRUE(r) << r.error();
  auto sent = http_->sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "GET");
  EXPECT_NE(sent[0].url.find("/gmail/v1/users/me/messages?"), std::string::npos) << sent[0].url;
  EXPECT_EQ(sent_query(0),
            "q=is%3Aunread&maxResults=20&includeSpamTrash=false&" + std::string(kFieldsPair));
  EXPECT_EQ(sent[0].answer_limit, 2'097'152u);
}

TEST_F(GmailSearch, TheLimitAndTheSpamFlagShapeTheRequest) {
  struct Case {
    uint64_t limit;
    bool spam_and_trash;
    const char* pairs;
  };
  const std::vector<Case> cases = {
      {0, false, "maxResults=1&includeSpamTrash=false"},
      {1, true, "maxResults=1&includeSpamTrash=true"},
      {200, false, "maxResults=200&includeSpamTrash=false"},
      {500, true, "maxResults=500&includeSpamTrash=true"},
      {501, false, "maxResults=500&includeSpamTrash=false"},
      {~uint64_t{0}, false, "maxResults=500&includeSpamTrash=false"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].limit);
    http_->answer(200, "{}");
    auto q = asking("x", cases[i].limit);
    q.spam_and_trash = cases[i].spam_and_trash;
    ASSERT_TRUE(search(std::move(q)));
    EXPECT_EQ(sent_query(i), "q=x&" + std::string(cases[i].pairs) + "&" + std::string(kFieldsPair));
  }
}

TEST_F(GmailSearch, ALabelAndAPageTokenFollowTheFour) {
  http_->answer(200, "{}");
  auto q = asking("from:ann", 50);
  q.folder = "acct7:g:l:Label_12";
  q.page_token = "p2";
  // The other fields mean nothing to Gmail.
  q.words = {"ignored"};
  q.unread = true;
  q.box_only = true;
  ASSERT_TRUE(search(std::move(q)));
  EXPECT_EQ(sent_query(0), "q=from%3Aann&maxResults=50&includeSpamTrash=false&" +
                               std::string(kFieldsPair) + "&labelIds=Label_12&pageToken=p2");
}

TEST_F(GmailSearch, ALabelOfAnotherKindMakesNoRequest) {
  for (std::string folder :
       {"acct8:g:l:INBOX", "acct7:g:m:m1", "acct7:g:l:", "acct7:g:l:My Label"}) {
    SCOPED_TRACE(folder);
    auto q = asking("x", 10);
    q.folder = folder;
    auto r = search(std::move(q));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), SourceError(SourceError::Protocol{}));
  }
  EXPECT_TRUE(http_->sent().empty());
}

TEST_F(GmailSearch, PagesOfHits) {
  struct Case {
    const char* name;
    std::string answer;
    orvel_source::SearchPage want;
  };
  const std::vector<Case> cases = {
      {"nothing", "{}", {{}, std::nullopt, true}},
      {"an empty list and an estimate",
       R"({"messages":[],"resultSizeEstimate":0})",
       {{}, std::nullopt, true}},
      {"hits and a further page",
       R"({"messages":[{"id":"m2","threadId":"t1"},{"id":"m1","threadId":"t1"}],"nextPageToken":"p9"})",
       {{"acct7:g:m:m2", "acct7:g:m:m1"}, "p9", false}},
      {"one message twice",
       R"({"messages":[{"id":"m1","threadId":"t1"},{"id":"m1","threadId":"t1"}]})",
       {{"acct7:g:m:m1", "acct7:g:m:m1"}, std::nullopt, true}},
      {"no thread ids", R"({"messages":[{"id":"m1"}]})", {{"acct7:g:m:m1"}, std::nullopt, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    http_->answer(200, c.answer);
    auto r = search(asking("x", 10));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, c.want);
  }
}

TEST_F(GmailSearch, OneMalformedIdFailsTheWholePage) {
  for (std::string answer :
       {R"({"messages":[{"id":"m1"},{"id":"m.2"}]})", R"({"messages":[{"id":""}]})",
        R"({"messages":[{"threadId":"t1"}]})"}) {
    SCOPED_TRACE(answer);
    http_->answer(200, answer);
    auto r = search(asking("x", 10));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), SourceError(SourceError::Protocol{}));
  }
}

TEST_F(GmailSearch, FailuresArePassedOn) {
  // Gmail refuses the query.
  http_->answer(400,
                R"({"error":{"code":400,"message":"Invalid query","status":"INVALID_ARGUMENT"}})");
  auto refused = search(asking("(", 10));
  ASSERT_FALSE(refused);
  auto* p = std::get_if<SourceError::Provider>(&refused.error().v);
  ASSERT_NE(p, nullptr) << refused.error();
  EXPECT_EQ(p->value.kind, orvel_source::FailureKind::InvalidRequest);

  // The same refusal of a request with a page token: the token is spent.
  http_->answer(
      400, R"({"error":{"code":400,"message":"Invalid pageToken","status":"INVALID_ARGUMENT"}})");
  auto q = asking("x", 10);
  q.page_token = "old";
  auto spent = search(std::move(q));
  ASSERT_FALSE(spent);
  EXPECT_EQ(spent.error(), SourceError(SourceError::InvalidCheckpoint{}));

  // Not signed in to this account: nothing is asked.
  auto other = run(gmail("you@example.com")->search(asking("x", 10)));
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error(), SourceError(SourceError::Authorization{}));
  EXPECT_EQ(http_->sent().size(), 2u);
}

}  // namespace search_cases
}  // namespace source_gmail
