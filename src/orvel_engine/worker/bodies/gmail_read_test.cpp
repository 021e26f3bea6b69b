// The Gmail account's body reads on a real API client whose HTTP is
// scripted: the plan by size, the identity check before any read, the
// placeholder's outline read first for a warm-up, a warm-up stopped at its
// cap, the permits, and the whole-conversation read.

#include <gtest/gtest.h>

#include "orvel_engine/worker/bodies/bodies.hpp"
#include "orvel_engine/worker/jobs/done.hpp"
#include "orvel_engine/worker/gmail_testing.hpp"

namespace orvel_engine::worker {
namespace gmail_read_test {

using orvel_source::SourceError;
using testing::gmail_profile;

// "Just text" as one plain-text root, its data included.
constexpr std::string_view kPlainMessage =
    R"({"id":"m1","threadId":"t1","payload":{"partId":"","mimeType":"text/plain","filename":"",)"
    R"("headers":[{"name":"Content-Type","value":"text/plain; charset=UTF-8"}],)"
    R"("body":{"size":9,"data":"SnVzdCB0ZXh0"}}})";

// The value of the query parameter `name` in a request's URL.
std::string param(const std::string& url, std::string_view name) {
  const std::string key = std::string(name) + "=";
  auto at = url.find("?" + key);
  if (at == std::string::npos) at = url.find("&" + key);
  if (at == std::string::npos) return "<none>";
  at += key.size() + 1;
  return url.substr(at, url.find('&', at) - at);
}

class GmailBodyRead : public source_gmail::testing::GmailFixture {
 protected:
  // A new client over a new script, for the next case.
  void fresh() {
    http_ = std::make_shared<source_gmail::testing::ScriptedHttp>();
    SetUp();
  }
  Remote remote() { return testing::gmail_remote(api_); }
  BodyJob job(std::string part, bool background, std::optional<std::uint32_t> size = std::nullopt) {
    BodyJob j;
    j.remote = remote();
    j.parts = {std::move(part)};
    j.size = size;
    j.background = background;
    j.key = orvel_api::list::Key("acct7", "acct7:g:t:t1");
    j.message = "acct7:g:m:m1";
    j.cap = kBodyCap;
    j.lane = source_gmail::http::Lane::make(background ? 2 : 0);
    return j;
  }
  orvel_core::Result<Bodies, Fault> fetch(BodyJob j) {
    Done done = run(single_body_job(std::move(j)));
    auto* bodies = std::get_if<Done::Bodies>(&done.v);
    EXPECT_TRUE(bodies);
    if (!bodies) return orvel_core::Err(Fault(Fault::Closed{}));
    return std::move(bodies->outcome);
  }
};

TEST_F(GmailBodyRead, APersonsReadChecksTheAccountThenReadsByPlan) {
  struct Case {
    const char* name;
    std::optional<std::uint32_t> size;
    const char* fields;  // of the read, URL-encoded
  };
  for (const auto& c : std::vector<Case>{
           {"size unknown: whole", std::nullopt, "id%2CthreadId%2Cpayload"},
           {"large: the root part alone", 300000,
            "id%2CthreadId%2Cpayload%28partId%2CmimeType%2Cfilename%2Cheaders%2Cbody%28size%2CattachmentId%2Cdata%29%29"}}) {
    SCOPED_TRACE(c.name);
    fresh();
    http_->answer(200, gmail_profile("Me@Example.com"));
    http_->answer(200, std::string(kPlainMessage));
    auto got = fetch(job("gmail-root-plain", false, c.size));
    ASSERT_TRUE(got) << got.error();
    auto* gmail = std::get_if<Bodies::Gmail>(&got->v);
    ASSERT_TRUE(gmail);
    ASSERT_EQ(gmail->parts.size(), 1u);
    ASSERT_TRUE(gmail->parts[0].text);
    EXPECT_EQ(gmail->parts[0].text->text, "Just text");
    auto sent = http_->sent();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_NE(sent[0].url.find("/users/me/profile?"), std::string::npos);
    EXPECT_NE(sent[1].url.find("/users/me/messages/m1?"), std::string::npos) << sent[1].url;
    EXPECT_EQ(param(sent[1].url, "fields"), c.fields);
    // The permit went back when the read ended.
    EXPECT_EQ(api_->read_permits.available_permits(), 3u);
  }
}

TEST_F(GmailBodyRead, TheTracingSwitchWritesThePlan) {
  api_->tracing = true;
  http_->answer(200, gmail_profile("me@example.com"));
  http_->answer(200, std::string(kPlainMessage));
  ::testing::internal::CaptureStderr();
  auto got = fetch(job("gmail-root-plain", false, 262145));
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(got) << got.error();
  EXPECT_NE(err.find("reader_plan=targeted size_estimate=262145\n"), std::string::npos) << err;
}

TEST_F(GmailBodyRead, AWarmUpOfAPlaceholderReadsTheOutlineFirst) {
  http_->answer(200, gmail_profile("me@example.com"));
  http_->answer(200,
                R"({"id":"m1","threadId":"t1","historyId":"9","sizeEstimate":700,"payload":{"partId":"",)"
                R"("mimeType":"text/plain","filename":"","headers":[{"name":"Content-Type","value":"text/plain"}]}})");
  http_->answer(200, std::string(kPlainMessage));
  auto got = fetch(job("gmail-manifest", true));
  ASSERT_TRUE(got) << got.error();
  ASSERT_TRUE(std::holds_alternative<Bodies::Gmail>(got->v));
  auto sent = http_->sent();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(param(sent[1].url, "format"), "metadata");
  // The outline named a plain root: that alone is asked for, with its data.
  EXPECT_NE(param(sent[2].url, "fields").find("body%28size%2CattachmentId%2Cdata%29"), std::string::npos)
      << sent[2].url;
}

TEST_F(GmailBodyRead, OnlyAWarmUpStoppedAtItsCapIsCapped) {
  for (bool background : {true, false}) {
    SCOPED_TRACE(background ? "warm-up" : "a person's read");
    fresh();
    http_->answer(200, gmail_profile("me@example.com"));
    http_->answer(200, std::string(kPlainMessage));
    auto j = job("gmail-root-plain", background);
    j.cap = 4;
    auto got = fetch(std::move(j));
    if (background) {
      ASSERT_TRUE(got) << got.error();
      EXPECT_TRUE(std::holds_alternative<Bodies::Capped>(got->v));
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), Fault::from(SourceError(SourceError::Limit{})));
    }
  }
}

TEST_F(GmailBodyRead, RefusalsBeforeAnyMessageRead) {
  // Another mailbox signed in: nothing of the message is asked for.
  http_->answer(200, gmail_profile("someone@example.com"));
  auto other = fetch(job("gmail-root-plain", false));
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error(), Fault::from(SourceError(SourceError::Authorization{})));
  EXPECT_EQ(http_->sent().size(), 1u);

  // A message of another account is not this client's to read.
  fresh();
  http_->answer(200, gmail_profile("me@example.com"));
  auto j = job("gmail-root-plain", false);
  j.message = "acct8:g:m:m1";
  auto foreign = fetch(std::move(j));
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error(), Fault::from(SourceError(SourceError::Gone{})));
  EXPECT_EQ(http_->sent().size(), 1u);

  // The client's permits are closed: the account is going away.
  fresh();
  api_->read_permits.close();
  auto closed = fetch(job("gmail-root-plain", false));
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error(), Fault::from(SourceError(SourceError::Offline{})));
  EXPECT_TRUE(http_->sent().empty());
}

TEST_F(GmailBodyRead, AWholeConversationIsReadOnlyOverGmail) {
  http_->answer(200, gmail_profile("me@example.com"));
  http_->answer(200, R"({"messages":[)" + std::string(kPlainMessage) + "]}");
  ThreadReader reader;
  auto read = run(reader.read(remote(), "acct7:g:t:t1", kBodyCap));
  ASSERT_TRUE(read) << read.error();
  ASSERT_EQ(read->size(), 1u);
  EXPECT_EQ((*read)[0].first, "acct7:g:m:m1");
  ASSERT_TRUE((*read)[0].second);
  EXPECT_EQ((*read)[0].second->size(), 1u);
  EXPECT_NE(http_->sent().at(1).url.find("/users/me/threads/t1?"), std::string::npos);

  Remote imap;
  imap.kind = Remote::Kind::Imap;
  auto refused = run(reader.read(imap, "acct7:g:t:t1", kBodyCap));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), SourceError(SourceError::Unsupported{}));
}

}  // namespace gmail_read_test
}  // namespace orvel_engine::worker
