// The jobs that work on a Gmail account through its shared API client, with
// the client's HTTP scripted: the attachment scan's pages, the one-click
// check of a Gmail message, and the look-up of messages.

#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <vector>

#include "orvel_engine/worker/gmail_testing.hpp"
#include "orvel_engine/worker/jobs/attachment_scan.hpp"
#include "orvel_engine/worker/jobs/unsubscribe.hpp"
#include "orvel_engine/worker/mail/lookup.hpp"
#include "orvel_store/ingest_testing.hpp"
#include "orvel_store/intake/intake.hpp"
#include "orvel_store/schema/schema_steps.hpp"
#include "orvel_store/testing.hpp"
#include "source_gmail/http/admission.hpp"

namespace orvel_engine::worker {
namespace gmail_jobs_test {

using orvel_source::SourceError;

// The scripted HTTP client, keeping the rank of the lane each request was
// sent in (none outside any lane).
class LaneHttp : public source_gmail::testing::ScriptedHttp {
 public:
  boost::asio::awaitable<Outcome> send(source_gmail::http::HttpRequest request) override {
    auto here = co_await source_gmail::http::locals();
    {
      std::lock_guard lock(mu_);
      ranks_.push_back(here.lane ? std::optional<int>(here.lane->rank()) : std::nullopt);
    }
    auto sending = ScriptedHttp::send(std::move(request));
    co_return co_await std::move(sending);
  }
  std::vector<std::optional<int>> ranks() const {
    std::lock_guard lock(mu_);
    return ranks_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::optional<int>> ranks_;
};

class GmailJobs : public source_gmail::testing::GmailFixture {
 protected:
  void identity() { http_->answer(200, testing::gmail_profile("me@example.com")); }
  Remote remote() { return testing::gmail_remote(api_); }
  orvel_core::Result<std::vector<std::string>, Fault> scan() {
    auto gmail = gmail_scan(remote());
    EXPECT_TRUE(gmail);
    Done done = run(attachment_scan_job("acct7", std::move(gmail)));
    return std::move(std::get<Done::AttachmentScan>(done.v).outcome);
  }
};

// A piece of work on a Gmail account gets the Gmail source over the
// account's client; any other account's source is opened as a sync run's.
TEST_F(GmailJobs, WorkOnAGmailAccountGetsItsGmailSource) {
  struct Counting : SourceOpener {
    boost::asio::awaitable<orvel_core::Result<FreshSource, Fault>> open_source(
        const Remote&, const std::filesystem::path&) override {
      ++opened;
      co_return orvel_core::Err(Fault(Fault::Invalid{}));
    }
    int opened = 0;
  } opener;
  auto gmail = run(opener.source(remote(), {}));
  ASSERT_TRUE(gmail) << gmail.error();
  auto* source = dynamic_cast<source_gmail::Gmail*>(gmail->get());
  ASSERT_TRUE(source);
  EXPECT_EQ(source->account(), "acct7");
  EXPECT_EQ(source->expected(), std::optional<std::string>("me@example.com"));
  EXPECT_EQ(source->api(), api_);
  EXPECT_EQ(opener.opened, 0);

  auto without_client = remote();
  without_client.gmail.reset();
  auto refused = run(opener.source(without_client, {}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), Fault(Fault::Invalid{}));
  EXPECT_EQ(opener.opened, 1);
}

// A sync run's source of a Gmail account holds what the profile has of the
// account, and its discovery names the one stream the account is pulled by.
TEST_F(GmailJobs, ASyncRunOpensTheGmailSourceWithWhatTheProfileHolds) {
  orvel_store::testing::TempDir dir;
  {
    auto store = orvel_store::Store::create(dir.path(), std::nullopt, false);
    ASSERT_TRUE(store);
    ASSERT_TRUE(store->schema_steps().init_google());
    ASSERT_TRUE(store->connection().batch(
        "INSERT INTO accounts VALUES('acct7','Mail','google','Me',NULL,0,'labels',1);"
        "INSERT INTO collections VALUES('acct7','acct7:g:l:INBOX','Inbox','inbox');"));
    auto e = orvel_store::testing::entry("acct7:g:m:m1", "acct7:g:t:t1", 1000, {"acct7:g:l:INBOX"});
    ASSERT_TRUE(store->intake().ingest_target(
        "acct7", {orvel_store::testing::conversation("acct7:g:t:t1", "Hello", 1000),
                  orvel_source::Change::Entry{e}}));
  }
  http_->answer_at("/profile", 200, testing::gmail_profile("me@example.com"));
  http_->answer_at("/labels", 200, R"({"labels":[{"id":"INBOX","name":"INBOX","type":"system"}]})");
  SourceOpener opener;
  auto where = remote();
  where.load = true;
  auto opened = run(opener.open(where, dir.path()));
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(opened->collections, std::vector<std::string>{"gmail-history-v1"});
  EXPECT_EQ(opened->features, "gmail.readonly history native-threads labels");
  auto* gmail = dynamic_cast<source_gmail::Gmail*>(opened->source.get());
  ASSERT_TRUE(gmail);
  {
    auto held = run(gmail->entries.lock());
    ASSERT_EQ(held->size(), 1u);
    EXPECT_EQ(held->begin()->second.labels, std::vector<std::string>{"acct7:g:l:INBOX"});
  }
  // The history id discovery read waits for the first pull.
  EXPECT_EQ(*run(gmail->latest_history.lock()), std::optional<std::string>("55"));

  // Without a profile to read, opening fails before any request.
  const auto sent = http_->sent().size();
  auto missing = run(opener.open(where, dir.path() / "none"));
  EXPECT_FALSE(missing);
  EXPECT_EQ(http_->sent().size(), sent);
}

TEST_F(GmailJobs, TheScanListsEveryPageOnce) {
  identity();
  http_->answer(200, R"({"messages":[{"id":"a1","threadId":"t1"},{"id":"a2","threadId":"t1"}],"nextPageToken":"p2"})");
  http_->answer(200, R"({"messages":[{"id":"b1","threadId":"t2"}]})");
  auto found = scan();
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(*found, (std::vector<std::string>{"acct7:g:m:a1", "acct7:g:m:a2", "acct7:g:m:b1"}));
  auto sent = http_->sent();
  // The identity is read once for the client, then each page.
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_NE(sent[1].url.find("/users/me/messages?q=has%3Aattachment&maxResults=500&includeSpamTrash=true&"
                             "fields=messages%28id%2CthreadId%29%2CnextPageToken"),
            std::string::npos)
      << sent[1].url;
  EXPECT_EQ(sent[1].url.find("pageToken"), std::string::npos);
  EXPECT_NE(sent[2].url.find("&pageToken=p2"), std::string::npos) << sent[2].url;
  EXPECT_EQ(sent[1].answer_limit, 2097152u);
}

TEST_F(GmailJobs, TheScanEndsOnAMalformedIdOrAnotherMailbox) {
  identity();
  http_->answer(200, R"({"messages":[{"id":"a1"},{"id":"b.2","threadId":"t"}]})");
  auto bad = scan();
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), Fault::from(SourceError(SourceError::Protocol{})));

  http_ = std::make_shared<source_gmail::testing::ScriptedHttp>();
  SetUp();
  http_->answer(200, testing::gmail_profile("you@example.com"));
  auto other = scan();
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error(), Fault::from(SourceError(SourceError::Authorization{})));
  EXPECT_EQ(http_->sent().size(), 1u);
}

TEST_F(GmailJobs, AGmailOfferIsJudgedThroughTheApiBeforeAnyPost) {
  http_->answer(200, R"({"id":"m1","payload":{"headers":[{"name":"Authentication-Results",)"
                     R"("value":"mx.google.com; dkim=pass header.d=list.example"}]}})");
  unsubscribe::OneClickJob job{7, "acct7", "acct7:g:m:m1", "https://list.example/u", std::make_shared<SourceOpener>(),
                               remote(), {},
                               false, {}};
  Done done = run(unsubscribe::one_click_job(std::move(job)));
  auto& clicked = std::get<Done::OneClick>(done.v);
  ASSERT_FALSE(clicked.outcome);
  EXPECT_EQ(clicked.outcome.error(),
            Fault(Fault::Provider{orvel_source::ProviderFailure{orvel_source::FailureKind::Permission, std::nullopt,
                                                                "oneClickUnsigned", "client", std::nullopt}}));
  auto sent = http_->sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_NE(sent[0].url.find("/users/me/messages/m1?format=metadata"), std::string::npos) << sent[0].url;
}

TEST_F(GmailJobs, TheLookUpReadsThroughTheGmailSourceOnly) {
  identity();
  http_->answer(404, R"({"error":{"code":404,"message":"Requested entity was not found.","status":"NOT_FOUND"}})");
  auto changes = run(lookup::gmail_look_up(remote(), std::nullopt, {"acct7:g:m:m2"}));
  ASSERT_TRUE(changes) << changes.error();
  ASSERT_EQ(changes->size(), 1u);
  EXPECT_EQ(std::get<orvel_source::Change::RemoveEntry>((*changes)[0].v).entry, "acct7:g:m:m2");

  Remote imap;
  imap.kind = Remote::Kind::Imap;
  auto refused = run(lookup::gmail_look_up(imap, std::nullopt, {"acct7:g:m:m2"}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), SourceError(SourceError::Unsupported{}));
}

// The look-up's requests go in a lane of their own at foreground priority,
// whatever lane the task that asked is in.
TEST_F(GmailJobs, TheLookUpRunsInAForegroundLaneOfItsOwn) {
  auto http = std::make_shared<LaneHttp>();
  http_ = http;
  SetUp();
  identity();
  http_->answer(404, R"({"error":{"code":404,"message":"Requested entity was not found.","status":"NOT_FOUND"}})");
  std::vector<std::string> entries{"acct7:g:m:m2"};
  auto looking = lookup::gmail_look_up(remote(), std::nullopt, entries);
  auto changes = run(source_gmail::http::Lane::make(3).run(std::move(looking)));
  ASSERT_TRUE(changes) << changes.error();
  EXPECT_EQ(http->ranks(), (std::vector<std::optional<int>>(http_->sent().size(), 0)));
  EXPECT_EQ(http_->sent().size(), 2u);
}

}  // namespace gmail_jobs_test
}  // namespace orvel_engine::worker
