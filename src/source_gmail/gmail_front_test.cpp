#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "source_gmail/gmail.hpp"
#include "source_gmail/gmail_testing.hpp"

namespace source_gmail {
namespace front_cases {

constexpr int64_t kDay = 86'400'000;

int64_t wall_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

ReplicaEntry known(std::string id, int64_t date, int64_t order,
                   std::optional<std::string> generation = "g0") {
  ReplicaEntry e;
  e.id = "acct7:g:m:" + id;
  e.date_ms = date;
  e.order = order;
  e.generation = std::move(generation);
  e.labels = {"acct7:g:l:INBOX"};
  return e;
}

Entries held(std::vector<ReplicaEntry> list) {
  Entries out;
  for (auto& e : list) {
    std::string key = e.id;
    out.emplace(std::move(key), std::move(e));
  }
  return out;
}

// A front under way whose first pull has read the profile.
Front started(std::optional<int64_t> floor, bool all = false) {
  Front f;
  f.generation = "gen1";
  f.history = "55";
  f.floor = floor;
  f.all = all;
  return f;
}

std::vector<Id> pairs(const std::vector<std::string>& ids) {
  std::vector<Id> out;
  for (const auto& id : ids) out.push_back(Id{id, "t" + id});
  return out;
}

// The kinds of `changes`, in order.
std::vector<std::string_view> kinds(const std::vector<Change>& changes) {
  std::vector<std::string_view> out;
  for (const auto& c : changes)
    out.push_back(
        std::visit([](const auto& v) { return std::remove_cvref_t<decltype(v)>::tag; }, c.v));
  return out;
}

std::vector<std::string> entry_ids(const std::vector<Change>& changes) {
  std::vector<std::string> out;
  for (const auto& c : changes)
    if (auto* e = std::get_if<Change::Entry>(&c.v)) out.push_back(e->value.id);
  return out;
}

class GmailFront : public testing::GmailFixture {
 protected:
  void listing(const std::vector<std::string>& ids, std::optional<std::string> next = {}) {
    std::string body = R"({"messages":[)";
    for (std::size_t i = 0; i < ids.size(); ++i)
      body += (i ? "," : "") + std::string(R"({"id":")") + ids[i] + R"(","threadId":"t)" +
              ids[i] + R"("})";
    body += "]";
    if (next) body += R"(,"nextPageToken":")" + *next + R"(")";
    http_->answer(200, body + "}");
  }
  // The metadata read of `id`, answered whenever it comes: new mail is read
  // side by side.
  void found(const std::string& id, int64_t date) {
    http_->answer_at("/messages/" + id + "?", 200, R"({"id":")" + id + R"(","threadId":"t)" + id +
                           R"(","labelIds":["INBOX"],"historyId":"80","internalDate":")" +
                           std::to_string(date) +
                           R"(","snippet":"hi","payload":{"mimeType":"text/plain",)"
                           R"("filename":"","headers":[{"name":"Subject","value":"Hello"},)"
                           R"({"name":"From","value":"ann@example.com"}]}})");
  }
  // The front record a finished walk left, or the walk's next position.
  static FrontDone done_of(const orvel_source::ChangePage& page) {
    auto* d = std::get_if<orvel_source::PageEnd::Done>(&page.end.v);
    EXPECT_NE(d, nullptr);
    if (d == nullptr) return {};
    auto f = read_front_done(d->value);
    EXPECT_TRUE(f) << d->value;
    return f.value_or(FrontDone{});
  }
  static Front next_of(const orvel_source::ChangePage& page) {
    auto* m = std::get_if<orvel_source::PageEnd::More>(&page.end.v);
    EXPECT_NE(m, nullptr);
    if (m == nullptr) return {};
    auto f = read_front(m->value);
    EXPECT_TRUE(f) << m->value;
    return f.value_or(Front{});
  }
};

TEST_F(GmailFront, ARunOfOldKnownMailEndsTheWalk) {
  // The first known message is newer than the floor, then nine older ones.
  std::vector<ReplicaEntry> list = {known("k00", 5000, 1)};
  std::vector<std::string> ids = {"k00"};
  for (int i = 1; i <= 9; ++i) {
    list.push_back(known("k0" + std::to_string(i), 1000 - i, 1 + i));
    ids.push_back("k0" + std::to_string(i));
  }
  auto g = gmail();
  Entries entries = held(list);
  listing(ids, "p2");
  auto page = run(g->front(entries, started(1000)));
  ASSERT_TRUE(page) << page.error();
  EXPECT_TRUE(page->changes.empty());
  EXPECT_EQ(done_of(*page), (FrontDone{"gen1", 5000, "55"}));

  auto sent = http_->sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_NE(sent[0].url.find("/gmail/v1/users/me/messages?includeSpamTrash=true&fields=messages%"
                             "28id%2CthreadId%29%2CnextPageToken&maxResults=500&labelIds=INBOX"),
            std::string::npos)
      << sent[0].url;
  EXPECT_EQ(sent[0].url.find("pageToken"), std::string::npos);
  EXPECT_EQ(sent[0].answer_limit, 524'288u);
}

TEST_F(GmailFront, NewMailIsReadTenAtATimeNewestFirst) {
  const int64_t base = 1'700'000'000'000;
  std::vector<std::string> ids;
  for (int i = 1; i <= 15; ++i) ids.push_back((i < 10 ? "n0" : "n") + std::to_string(i));
  auto g = gmail();
  Entries entries;
  listing(ids, "p2");
  // Single reads go in thread order; a later id is a newer message.
  for (int i = 0; i < 10; ++i) found(ids[i], base + i);
  auto page = run(g->front(entries, started(base - kDay)));
  ASSERT_TRUE(page) << page.error();
  std::vector<std::string> want;
  for (int i = 9; i >= 0; --i) want.push_back("acct7:g:m:" + ids[i]);
  EXPECT_EQ(entry_ids(page->changes), want);
  EXPECT_EQ(http_->sent().size(), 11u);
  EXPECT_EQ(http_->left(), 0u);

  Front next = next_of(*page);
  EXPECT_EQ(next.ids, pairs({"n11", "n12", "n13", "n14", "n15"}));
  EXPECT_TRUE(next.gap);
  EXPECT_EQ(next.page, "p2");
  EXPECT_FALSE(next.last);
  EXPECT_EQ(next.met, 0);
  EXPECT_TRUE(next.listed);
  EXPECT_EQ(next.newest, base);  // the first listed id now known
  EXPECT_EQ(next.floor, base - kDay);
  EXPECT_EQ(entries.size(), 10u);
  EXPECT_EQ(entries.at("acct7:g:m:n01").generation, "gen1");

  // The rest is read in the next call, without listing again; the gap stays.
  for (int i = 10; i < 15; ++i) found(ids[i], base + i);
  auto second = run(g->front(entries, next));
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(entry_ids(second->changes).size(), 5u);
  Front after = next_of(*second);
  EXPECT_TRUE(after.ids.empty());
  EXPECT_TRUE(after.gap);
  EXPECT_EQ(after.page, "p2");
  EXPECT_EQ(after.newest, base);
  EXPECT_EQ(http_->sent().size(), 16u);
}

TEST_F(GmailFront, AnEmptyAccountListsTheInboxThenAllMail) {
  auto g = gmail();
  Entries entries;
  http_->answer(200, R"({"emailAddress":"me@example.com","historyId":"61","messagesTotal":3})");
  listing({});
  Front f;
  f.generation = "gen1";
  f.all = true;
  const int64_t before = wall_ms();
  auto first = run(g->front(entries, f));
  const int64_t after = wall_ms();
  ASSERT_TRUE(first) << first.error();
  ASSERT_EQ(first->changes.size(), 1u);
  EXPECT_EQ(std::get<Change::InventoryEstimate>(first->changes[0].v).messages, 3u);
  Front next = next_of(*first);
  EXPECT_TRUE(next.everything);
  EXPECT_EQ(next.history, "61");
  ASSERT_TRUE(next.floor);
  EXPECT_GE(*next.floor, before);
  EXPECT_LE(*next.floor, after);
  EXPECT_FALSE(next.last);
  EXPECT_FALSE(next.page);
  EXPECT_NE(sent_url(0).find("/profile"), std::string::npos);
  EXPECT_NE(sent_url(1).find("labelIds=INBOX"), std::string::npos);

  listing({});
  auto second = run(g->front(entries, next));
  ASSERT_TRUE(second) << second.error();
  EXPECT_TRUE(second->changes.empty());
  EXPECT_EQ(done_of(*second), (FrontDone{"gen1", *next.floor, "61"}));
  EXPECT_EQ(sent_url(2).find("labelIds"), std::string::npos) << sent_url(2);
  EXPECT_EQ(http_->sent().size(), 3u);
}

TEST_F(GmailFront, AnExpiredPageTokenListsFromTheTopNextTime) {
  auto g = gmail();
  Entries entries;
  http_->answer(400, R"({"error":{"code":400,"message":"Invalid pageToken","status":"INVALID_ARGUMENT"}})");
  Front f = started(1000);
  f.page = "p9";
  f.met = 3;
  f.listed = true;
  f.newest = 900;
  auto page = run(g->front(entries, f));
  ASSERT_TRUE(page) << page.error();
  EXPECT_TRUE(page->changes.empty());
  Front next = next_of(*page);
  EXPECT_FALSE(next.page);
  EXPECT_EQ(next.met, 0);
  EXPECT_FALSE(next.listed);
  EXPECT_TRUE(next.ids.empty());
  EXPECT_FALSE(next.last);
  EXPECT_NE(sent_url(0).find("pageToken=p9"), std::string::npos);

  // Without a page token the same refusal is a failure.
  http_->answer(400, R"({"error":{"code":400,"message":"Bad","status":"INVALID_ARGUMENT"}})");
  auto top = run(g->front(entries, next));
  EXPECT_FALSE(top);
}

TEST_F(GmailFront, TheFloorComesFromTheEarliestListedEntry) {
  const int64_t now = wall_ms();
  struct Case {
    const char* name;
    std::vector<ReplicaEntry> entries;
    int64_t want;  // -1: now
  } cases[] = {
      {"smallest order among listed, past ones",
       {known("a", 3000, 5), known("b", 2000, 2), known("c", 1000, 1, std::nullopt),
        known("d", now + kDay, 0)},
       2000},
      {"equal orders: the first entry id", {known("x", 4000, 1), known("w", 5000, 1)}, 5000},
      {"nothing listed yet", {known("a", 3000, 1, std::nullopt)}, -1},
      {"no entries", {}, -1},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto g = gmail();
    Entries entries = held(c.entries);
    listing({});
    const int64_t before = wall_ms();
    auto page = run(g->front(entries, started(std::nullopt)));
    const int64_t after = wall_ms();
    ASSERT_TRUE(page) << page.error();
    FrontDone d = done_of(*page);
    if (c.want >= 0) {
      EXPECT_EQ(d.upto, c.want);
    } else {
      EXPECT_GE(d.upto, before);
      EXPECT_LE(d.upto, after);
    }
  }
}

TEST_F(GmailFront, AKnownMessageNewerThanTheFloorBreaksTheRun) {
  // Seven old ones, one newer, then eight old ones: the walk stops after the
  // sixteenth; its newest is below the floor, which is what it reached.
  std::vector<ReplicaEntry> list;
  std::vector<std::string> ids;
  for (int i = 0; i < 16; ++i) {
    std::string id = "k" + std::to_string(100 + i);
    list.push_back(known(id, i == 7 ? 9000 : 900 - i, i));
    ids.push_back(id);
  }
  ids.push_back("n1");  // never reached
  auto g = gmail();
  Entries entries = held(list);
  listing(ids);
  auto page = run(g->front(entries, started(1000)));
  ASSERT_TRUE(page) << page.error();
  EXPECT_EQ(done_of(*page), (FrontDone{"gen1", 1000, "55"}));
  EXPECT_EQ(http_->sent().size(), 1u);
}

TEST_F(GmailFront, GoneAndUnreadableMessagesDoNotStopTheWalk) {
  auto g = gmail();
  Entries entries;
  listing({"n1", "n2", "n3"});
  http_->answer_at("/messages/n1?", 404,
                   R"({"error":{"code":404,"message":"Requested entity was not found.",)"
                   R"("status":"NOT_FOUND"}})");
  http_->answer_at("/messages/n2?", 400,
                   R"({"error":{"code":400,"message":"Invalid id","status":"INVALID_ARGUMENT"}})");
  found("n3", 1'700'000'000'000);
  auto page = run(g->front(entries, started(1000)));
  ASSERT_TRUE(page) << page.error();
  EXPECT_FALSE(entries.contains("acct7:g:m:n1"));
  ASSERT_TRUE(entries.contains("acct7:g:m:n2"));
  EXPECT_EQ(entries.at("acct7:g:m:n2").generation, "gen1");
  bool problem = false;
  for (const auto& c : page->changes)
    if (auto* p = std::get_if<Change::Problem>(&c.v))
      problem = p->entry == "acct7:g:m:n2" && p->reason == "unreadableMessage";
  EXPECT_TRUE(problem);
  EXPECT_EQ(entry_ids(page->changes).back(), "acct7:g:m:n3");
  // The listing is done: the walk is too.
  EXPECT_GE(done_of(*page).upto, 1'700'000'000'000);
}

TEST_F(GmailFront, FailuresEndTheCall) {
  auto g = gmail();
  Entries entries;
  // A listed id that may not go into a request path never reaches the
  // server: its message counts as unreadable and the walk goes on.
  Front bad = started(1000);
  bad.ids = {Id{"../n1", "t1"}};
  auto marked = run(g->front(entries, bad));
  ASSERT_TRUE(marked) << marked.error();
  EXPECT_TRUE(http_->sent().empty());
  EXPECT_TRUE(entries.contains("acct7:g:m:../n1"));

  // A profile that names another account.
  http_->answer(200, R"({"emailAddress":"other@example.com","historyId":"61"})");
  Front fresh;
  fresh.generation = "gen1";
  auto other = run(gmail("me@example.com")->front(entries, fresh));
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error(), SourceError(SourceError::Authorization{}));
}

}  // namespace front_cases
}  // namespace source_gmail
