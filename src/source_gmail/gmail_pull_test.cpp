#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "source_gmail/cursor.hpp"
#include "source_gmail/gmail.hpp"
#include "source_gmail/gmail_testing.hpp"

namespace source_gmail {
namespace pull_cases {

using orvel_source::ChangePage;
using orvel_source::PageEnd;
using orvel_source::PullRequest;

class GmailPull : public testing::GmailFixture {
 protected:
  // A stored message of this account, last seen by `generation`.
  static ReplicaEntry stored(std::string id, std::optional<std::string> generation) {
    ReplicaEntry e;
    e.id = "acct7:g:m:" + id;
    e.generation = std::move(generation);
    e.labels = {"acct7:g:l:INBOX"};
    e.history = 70;
    return e;
  }
  std::unique_ptr<Gmail> holding(std::vector<ReplicaEntry> entries) {
    return Gmail::make(api_, "acct7", std::nullopt, std::move(entries));
  }
  // The minimal form of message `id`, as the server keeps it now.
  void minimal(const std::string& id) {
    http_->answer_at("/messages/" + id + "?", 200,
                     R"({"id":")" + id + R"(","threadId":"t1","historyId":"80","labelIds":["INBOX"]})");
  }
  void deleted(const std::string& id) {
    http_->answer_at("/messages/" + id + "?", 404,
                     R"({"error":{"code":404,"message":"Requested entity was not found.",)"
                     R"("status":"NOT_FOUND"}})");
  }
  static std::string sweep_text(std::string generation, std::string head) {
    return cursor_text(Cursor(Cursor::Sweep{std::move(generation), std::move(head)}));
  }
  SourceResult<ChangePage> pull(Gmail& g, std::string stream, std::optional<std::string> checkpoint,
                                std::optional<std::string> continuation, uint64_t limit = 50) {
    return run(g.pull(PullRequest{std::move(stream), std::move(checkpoint), std::move(continuation),
                                  limit}));
  }
  std::vector<std::string> removed(const ChangePage& page) {
    std::vector<std::string> out;
    for (const auto& c : page.changes)
      if (auto* r = std::get_if<Change::RemoveEntry>(&c.v)) out.push_back(r->entry);
    return out;
  }
};

TEST_F(GmailPull, RefusesWhatNoStreamCanWalkWithoutARequest) {
  const std::string scan = cursor_text(Cursor(Cursor::Scan{Pass::Inbox, "g", "5", std::nullopt}));
  struct Case {
    const char* what;
    std::string stream;
    std::optional<std::string> checkpoint, continuation;
    uint64_t limit;
  } cases[] = {
      {"no room on the history stream", "gmail-history-v1", "5", std::nullopt, 0},
      {"no room on the visible stream", "gmail-visible-history-v1", "5", std::nullopt, 0},
      {"no room on the front stream", "gmail-front-v1", std::nullopt, R"({"generation":"g"})", 0},
      {"a stream name in another case", "Gmail-History-v1", "5", std::nullopt, 10},
      {"a stream name with a trailing character", "gmail-history-v1 ", "5", std::nullopt, 10},
      {"an empty object as a cursor", "gmail-history-v1", std::nullopt, "{}", 10},
      {"a cursor that is not JSON", "gmail-history-v1", std::nullopt, "History", 10},
      {"a listing cursor on the visible stream", "gmail-visible-history-v1", std::nullopt, scan, 10},
      {"the visible stream with no position", "gmail-visible-history-v1", std::nullopt,
       std::nullopt, 10},
      {"the front stream with only a checkpoint", "gmail-front-v1", "5", std::nullopt, 10},
      {"the front stream with a text that is no front", "gmail-front-v1", std::nullopt, "[]", 10},
  };
  auto g = gmail();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = pull(*g, c.stream, c.checkpoint, c.continuation, c.limit);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), SourceError(SourceError::InvalidCheckpoint{}));
  }
  EXPECT_TRUE(http_->sent().empty());
}

TEST_F(GmailPull, ASweepReadsStaleEntriesAPageAtATimeThenEndsAtItsHead) {
  auto g = holding({stored("m1", "old"), stored("m2", std::nullopt), stored("m3", "old"),
                    stored("m4", "gen")});
  minimal("m1");
  minimal("m2");
  const std::string cursor = sweep_text("gen", "90");
  auto first = pull(*g, "gmail-history-v1", "40", cursor, 2);
  ASSERT_TRUE(first) << first.error();
  // The same cursor again: the entries just read now carry the sweep's generation.
  EXPECT_EQ(first->end, PageEnd{PageEnd::More{cursor}});
  EXPECT_EQ(http_->sent().size(), 2u);

  minimal("m3");
  auto second = pull(*g, "gmail-history-v1", "40", cursor, 2);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->end, PageEnd{PageEnd::Done{"90"}});
  ASSERT_EQ(http_->sent().size(), 3u);
  EXPECT_NE(http_->sent()[2].url.find("/messages/m3?"), std::string::npos);
  EXPECT_NE(http_->sent()[2].url.find("fields=id%2CthreadId%2ChistoryId%2ClabelIds"),
            std::string::npos)
      << http_->sent()[2].url;

  auto entries = run(g->entries.lock());
  for (const auto& [id, e] : *entries) EXPECT_EQ(e.generation, "gen") << id;
}

TEST_F(GmailPull, ASweepRemovesTheEntriesOfMessagesDeletedOnTheServer) {
  auto g = holding({stored("m1", "old"), stored("m2", "old"), stored("m3", "old")});
  minimal("m1");
  deleted("m2");
  minimal("m3");
  auto r = pull(*g, "gmail-history-v1", std::nullopt, sweep_text("gen", "90"), 10);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(removed(*r), std::vector<std::string>{"acct7:g:m:m2"});
  EXPECT_EQ(r->end, PageEnd{PageEnd::Done{"90"}});
  auto entries = run(g->entries.lock());
  EXPECT_FALSE(entries->contains("acct7:g:m:m2"));
  EXPECT_EQ(entries->size(), 2u);
}

TEST_F(GmailPull, ASweepWithNothingStaleReadsNothingAndCarriesTheWaitingTotal) {
  auto g = holding({stored("m1", "gen")});
  *run(g->message_total.lock()) = 1234;
  auto r = pull(*g, "gmail-history-v1", std::nullopt, sweep_text("gen", "90"), 1000);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->end, PageEnd{PageEnd::Done{"90"}});
  // The total only: no label counts on a sweep's page.
  EXPECT_EQ(r->changes, std::vector<Change>{Change(Change::InventoryEstimate{1234})});
  EXPECT_TRUE(http_->sent().empty());
  EXPECT_FALSE(*run(g->message_total.lock()));
}

TEST_F(GmailPull, ASweepFailsOnAReadThatIsNeitherGoneNorUnreadable) {
  auto g = holding({stored("m1", "old"), stored("m2", "old")});
  minimal("m1");
  http_->answer_at("/messages/m2?", 500, R"({"error":{"code":500,"message":"backend"}})");
  for (int i = 0; i < 8; ++i)
    http_->answer_at("/messages/m2?", 500, R"({"error":{"code":500,"message":"backend"}})");
  auto r = pull(*g, "gmail-history-v1", std::nullopt, sweep_text("gen", "90"), 10);
  ASSERT_FALSE(r);
  // The entry stays for the next sweep to read again.
  auto entries = run(g->entries.lock());
  EXPECT_TRUE(entries->contains("acct7:g:m:m2"));
}

TEST_F(GmailPull, ANewPassStartsAtDiscoverysHistoryIdAndItsPageEndsWithTheTotalThenTheCounts) {
  auto g = holding({});
  *run(g->latest_history.lock()) = "100";
  *run(g->message_total.lock()) = 7;
  http_->answer_at("/labels/INBOX", 200,
                   R"({"id":"INBOX","messagesTotal":2,"messagesUnread":1,"threadsTotal":2})");
  http_->answer_at("/labels", 200, R"({"labels":[{"id":"INBOX","name":"INBOX","type":"system"}]})");
  http_->answer_at("labelIds=INBOX", 200, R"({})");
  auto r = pull(*g, "gmail-history-v1", std::nullopt, std::nullopt, 1000);
  ASSERT_TRUE(r) << r.error();
  for (const auto& sent : http_->sent()) {
    EXPECT_EQ(sent.url.find("/profile"), std::string::npos) << sent.url;
    if (sent.url.find("labelIds=INBOX") != std::string::npos) {
      EXPECT_NE(sent.url.find("maxResults=256"), std::string::npos) << sent.url;
    }
  }
  EXPECT_FALSE(*run(g->latest_history.lock()));
  EXPECT_FALSE(*run(g->message_total.lock()));
  ASSERT_GE(r->changes.size(), 2u);
  EXPECT_EQ(r->changes[r->changes.size() - 2], Change(Change::InventoryEstimate{7}));
  EXPECT_TRUE(std::holds_alternative<Change::Counts>(r->changes.back().v));
  auto next = Cursor::read(std::get<PageEnd::More>(r->end.v).value);
  ASSERT_TRUE(next);
  auto* scan = std::get_if<Cursor::Scan>(&next->v);
  ASSERT_TRUE(scan);
  EXPECT_EQ(scan->pass, Pass::Starred);
  EXPECT_EQ(scan->base, "100");
  EXPECT_EQ(scan->generation.size(), 36u);
}

TEST_F(GmailPull, TheFrontStreamNamesItsGenerationAndLeavesNoTotalWaiting) {
  auto g = holding({});
  *run(g->message_total.lock()) = 7;
  Front front;
  front.generation = "gen-1";
  // Nothing is scripted: the walk itself fails.
  auto r = pull(*g, "gmail-front-v1", std::nullopt, front_text(front));
  EXPECT_FALSE(r);
  EXPECT_EQ(*run(g->front_generation.lock()), std::optional<std::string>("gen-1"));
  EXPECT_FALSE(*run(g->message_total.lock()));
}

// A whole first pass of an account with two inbox messages, page by page as
// the engine pulls it: each page's end is what the next pull is given.
TEST_F(GmailPull, AFirstPassListsTheMailboxFollowsTheHistoryAndSweeps) {
  auto g = holding({});
  http_->answer_at("/profile", 200, R"({"emailAddress":"me@example.com","historyId":"100","messagesTotal":2})");
  http_->answer_at("/labels/INBOX", 200,
                   R"({"id":"INBOX","messagesTotal":2,"messagesUnread":1,"threadsTotal":2})");
  http_->answer_at("/labels", 200, R"({"labels":[{"id":"INBOX","name":"INBOX","type":"system"}]})");
  http_->answer_at("labelIds=INBOX", 200,
                   R"({"messages":[{"id":"m1","threadId":"t1"},{"id":"m2","threadId":"t2"}]})");
  http_->answer_at("labelIds=STARRED", 200, R"({})");
  http_->answer_at("/messages?", 200, R"({"messages":[{"id":"m2","threadId":"t2"},{"id":"m1","threadId":"t1"}]})");
  for (std::string id : {"m1", "m2"})
    http_->answer_at("/messages/" + id + "?", 200,
                     R"({"id":")" + id + R"(","threadId":"t)" + id.substr(1) +
                         R"(","labelIds":["INBOX"],"historyId":"90","internalDate":"1700000000000",)"
                         R"("sizeEstimate":1200,"snippet":"hi","payload":{"mimeType":"text/plain",)"
                         R"("filename":"","headers":[{"name":"Subject","value":"Hello"},)"
                         R"({"name":"From","value":"ann@example.com"}]}})");
  http_->answer_at("/history?", 200, R"({"historyId":"105"})");
  http_->answer_at("/history?", 200, R"({"historyId":"105"})");

  std::optional<std::string> checkpoint, continuation;
  std::vector<std::string> walks;  // each page's walk, from the cursor it leaves
  int entries = 0;
  for (int page = 0; page < 10; ++page) {
    auto r = pull(*g, "gmail-history-v1", checkpoint, continuation, 50);
    ASSERT_TRUE(r) << "page " << page << ": " << r.error();
    for (const auto& c : r->changes) entries += std::holds_alternative<Change::Entry>(c.v);
    if (auto* more = std::get_if<PageEnd::More>(&r->end.v)) {
      continuation = more->value;
      auto cursor = Cursor::read(more->value);
      ASSERT_TRUE(cursor);
      walks.push_back(std::visit([](const auto& v) { return std::string(v.tag); }, cursor->v));
      continue;
    }
    auto* done = std::get_if<PageEnd::Done>(&r->end.v);
    ASSERT_TRUE(done);
    walks.push_back("Done " + done->value);
    if (checkpoint) break;  // the history followed once more from the checkpoint
    checkpoint = done->value;
    continuation.reset();
  }
  EXPECT_EQ(walks, (std::vector<std::string>{"Scan", "Scan", "History", "Sweep", "Done 105", "Done 105"}));
  EXPECT_EQ(entries, 2);
  auto held = run(g->entries.lock());
  EXPECT_EQ(held->size(), 2u);
}

}  // namespace pull_cases
}  // namespace source_gmail
