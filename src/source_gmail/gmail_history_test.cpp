#include "source_gmail/gmail_history.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "source_gmail/gmail_testing.hpp"

namespace source_gmail {
namespace history_cases {

namespace asio = boost::asio;
using orvel_source::ChangePage;
using orvel_source::LabelEvent;
using orvel_source::PageEnd;

// Answers Gmail requests by what they ask for: the history and profile
// requests from queues, message reads by message id (404 when none is
// scripted), so that reads made at once get their own answers. Message reads
// wait, yielding, until `together` of them are under way, which shows how
// many the walk makes at once.
class RoutedHttp : public http::HttpClient {
 public:
  void queue(std::string path, std::uint16_t status, std::string body) {
    std::lock_guard lock(mu_);
    queues_[std::move(path)].emplace_back(status, std::move(body));
  }
  void message(std::string id, std::uint16_t status, std::string body) {
    std::lock_guard lock(mu_);
    messages_[std::move(id)] = {status, std::move(body)};
  }

  asio::awaitable<orvel_core::Result<http::HttpAnswer, http::TransportFailure>> send(
      http::HttpRequest request) override {
    constexpr std::string_view kBase = "/gmail/v1/users/me/";
    std::string_view url = request.url;
    std::string_view rest = url.substr(url.find(kBase) + kBase.size());
    std::string path(rest.substr(0, rest.find('?')));
    std::pair<std::uint16_t, std::string> answer{404, kNotFound};
    if (path.starts_with("messages/")) {
      {
        std::lock_guard lock(mu_);
        urls_.push_back(request.url);
        most_ = std::max(most_, ++reading_);
      }
      for (int i = 0; i < 1000 && reading() < together; ++i)
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      std::lock_guard lock(mu_);
      --reading_;
      if (auto it = messages_.find(path.substr(9)); it != messages_.end()) answer = it->second;
    } else {
      std::lock_guard lock(mu_);
      urls_.push_back(request.url);
      auto& q = queues_[path];
      if (!q.empty()) {
        answer = std::move(q.front());
        q.pop_front();
      }
    }
    http::HttpAnswer a;
    a.status = answer.first;
    a.body = std::move(answer.second);
    co_return a;
  }

  std::vector<std::string> urls() const {
    std::lock_guard lock(mu_);
    return urls_;
  }
  int most() const {
    std::lock_guard lock(mu_);
    return most_;
  }
  int together = 1;

 private:
  static constexpr const char* kNotFound =
      R"({"error":{"code":404,"message":"Requested entity was not found.","status":"NOT_FOUND"}})";
  int reading() const {
    std::lock_guard lock(mu_);
    return reading_;
  }
  mutable std::mutex mu_;
  std::map<std::string, std::deque<std::pair<std::uint16_t, std::string>>> queues_;
  std::map<std::string, std::pair<std::uint16_t, std::string>> messages_;
  std::vector<std::string> urls_;
  int reading_ = 0;
  int most_ = 0;
};

class GmailHistory : public testing::GmailFixture {
 protected:
  void SetUp() override {
    testing::GmailFixture::SetUp();
    auto endpoints = oauth::Endpoints::make(std::nullopt);
    ASSERT_TRUE(endpoints);
    api_ = http::Api::assemble(
        std::move(*endpoints), routed_, oauth::ClientConfig(oauth::ClientConfig::File{config_}),
        oauth::Access{orvel_core::SecretText("token"), http::Clock::now() + std::chrono::hours(1)},
        vault_);
    api_->pause = [](http::Clock::duration) -> boost::asio::awaitable<void> { co_return; };
    g_ = gmail();
  }

  SourceResult<ChangePage> walk(HistoryWalk w, EntryLoader loader = {}) {
    return run(g_->history(entries_, std::move(w), std::move(loader)));
  }
  void page(std::string body) { routed_->queue("history", 200, std::move(body)); }
  // The message reads sent, as "<id> <form>".
  std::vector<std::string> reads() const {
    std::vector<std::string> out;
    for (const auto& url : routed_->urls()) {
      auto at = url.find("/messages/");
      if (at == std::string::npos) continue;
      std::string id = url.substr(at + 10, url.find('?') - at - 10);
      out.push_back(id +
                    (url.find("format=metadata") != std::string::npos ? " metadata" : " minimal"));
    }
    return out;
  }
  std::vector<std::string> history_urls() const {
    std::vector<std::string> out;
    for (const auto& url : routed_->urls())
      if (url.find("/users/me/history?") != std::string::npos) out.push_back(url);
    return out;
  }
  void stored(std::string id, std::vector<std::string> labels, uint64_t history,
              std::optional<uint32_t> size = 1200, std::optional<std::string> generation = {}) {
    ReplicaEntry e;
    e.id = "acct7:g:m:" + id;
    for (auto& l : labels) e.labels.push_back("acct7:g:l:" + l);
    e.history = history;
    e.size_estimate = size;
    e.generation = std::move(generation);
    entries_[e.id] = std::move(e);
  }

  std::shared_ptr<RoutedHttp> routed_ = std::make_shared<RoutedHttp>();
  std::unique_ptr<Gmail> g_;
  Entries entries_;
};

HistoryWalk from(std::string start, uint64_t limit = 200) {
  HistoryWalk w;
  w.start = std::move(start);
  w.limit = limit;
  return w;
}

// A history answer: `records` inside "history", then the page's fields.
std::string history_json(std::string records, std::string history_id = "500",
                         std::optional<std::string> next = std::nullopt) {
  std::string out = R"({"history":[)" + records + R"(],"historyId":")" + history_id + "\"";
  if (next) out += R"(,"nextPageToken":")" + *next + "\"";
  return out + "}";
}
std::string added(uint64_t h, std::string id) {
  return R"({"id":")" + std::to_string(h) + R"(","messagesAdded":[{"message":{"id":")" + id +
         R"(","threadId":"t)" + id + R"(","labelIds":["INBOX"]}}]})";
}
std::string deleted(uint64_t h, std::string id) {
  return R"({"id":")" + std::to_string(h) + R"(","messagesDeleted":[{"message":{"id":")" + id +
         R"("}}]})";
}
// A label record; `labels` is the message's whole label list when given.
std::string labelled(uint64_t h, std::string id, std::string event_labels, bool add = true,
                     std::optional<std::string> labels = std::nullopt, bool thread = true) {
  std::string message = R"({"id":")" + id + "\"";
  if (thread) message += R"(,"threadId":"t)" + id + "\"";
  if (labels) message += R"(,"labelIds":[)" + *labels + "]";
  message += "}";
  return R"({"id":")" + std::to_string(h) + R"(",")" + (add ? "labelsAdded" : "labelsRemoved") +
         R"(":[{"message":)" + message + R"(,"labelIds":[)" + event_labels + "]}]}";
}
std::string joined(std::vector<std::string> parts) {
  std::string out;
  for (auto& p : parts) out += (out.empty() ? "" : ",") + p;
  return out;
}

std::string metadata_json(std::string id, std::string labels = R"("INBOX")") {
  return R"({"id":")" + id + R"(","threadId":"t)" + id + R"(","labelIds":[)" + labels +
         R"(],"historyId":"700","internalDate":"1700000000000","sizeEstimate":900,"snippet":"hi",)"
         R"("payload":{"mimeType":"text/plain","filename":"","headers":[{"name":"Subject",)"
         R"("value":"Hello"},{"name":"From","value":"Ann <ann@example.com>"}]}})";
}
std::string minimal_json(std::string id, std::string labels = R"("INBOX")") {
  return R"({"id":")" + id + R"(","threadId":"t)" + id + R"(","labelIds":[)" + labels +
         R"(],"historyId":"700"})";
}

std::vector<std::string_view> kinds(const std::vector<Change>& changes) {
  std::vector<std::string_view> out;
  for (const auto& c : changes)
    out.push_back(
        std::visit([](const auto& v) { return std::remove_cvref_t<decltype(v)>::tag; }, c.v));
  return out;
}
template <class T>
std::vector<T> all_of(const std::vector<Change>& changes) {
  std::vector<T> out;
  for (const auto& c : changes)
    if (auto* v = std::get_if<T>(&c.v)) out.push_back(*v);
  return out;
}
std::vector<std::string> entries_made(const std::vector<Change>& changes) {
  std::vector<std::string> out;
  for (const auto& e : all_of<Change::Entry>(changes)) out.push_back(e.value.id);
  return out;
}

Cursor cursor_of(const PageEnd& end) {
  auto* m = std::get_if<PageEnd::More>(&end.v);
  EXPECT_NE(m, nullptr);
  if (m == nullptr) return {};
  auto c = Cursor::read(m->value);
  EXPECT_TRUE(c) << m->value;
  return c ? *c : Cursor{};
}

// ---- folding ----

History record(uint64_t h) {
  History r;
  r.id.value = h;
  return r;
}
Event event(std::string id, std::vector<std::string> own,
            std::optional<std::vector<std::string>> labels = std::nullopt,
            std::optional<std::string> thread = "t1") {
  Event e;
  e.message.id = std::move(id);
  e.message.thread_id = std::move(thread);
  e.message.label_ids = std::move(labels);
  e.label_ids = std::move(own);
  return e;
}

TEST(HistoryFold, LabelEventsAreKeptOncePerRecordAndDirection) {
  History a = record(10);
  a.labels_added.items = {event("m1", {"Work", "Work"}), event("m1", {"Work"})};
  History b = record(12);
  b.labels_added.items = {event("m1", {"Work"})};
  b.labels_removed.items = {event("m1", {"Work"})};
  auto folded = fold_history("acct7", {a, b});
  ASSERT_TRUE(folded);
  const Told& t = folded->at("m1");
  EXPECT_EQ(t.events, (std::vector<LabelEvent>{{"acct7:g:l:Work", 10, true},
                                               {"acct7:g:l:Work", 12, true},
                                               {"acct7:g:l:Work", 12, false}}));
  EXPECT_EQ(t.label_change, 12u);
  EXPECT_EQ(t.latest, 12u);
  EXPECT_FALSE(t.added);
  EXPECT_FALSE(t.deleted);
}

TEST(HistoryFold, WhatEachRecordLeavesOfTheMessage) {
  struct Case {
    const char* name;
    std::vector<History> records;
    bool added, deleted;
    std::optional<Told::Snapshot> snapshot;
    std::optional<std::string> thread;
    uint64_t latest;
  };
  auto with = [](History r, auto member, std::vector<Event> events) {
    (r.*member).items = std::move(events);
    return r;
  };
  using H = History;
  std::vector<Case> cases;
  cases.push_back({"a label record gives the whole state",
                   {with(record(7), &H::labels_added, {event("m1", {"X"}, {{"INBOX", "X"}})})},
                   false,
                   false,
                   Told::Snapshot{"t1", {"INBOX", "X"}, 7},
                   std::nullopt,
                   7});
  cases.push_back({"a label record gives only the thread",
                   {with(record(7), &H::labels_removed, {event("m1", {"X"})})},
                   false,
                   false,
                   std::nullopt,
                   "t1",
                   7});
  cases.push_back({"a label record without a thread gives nothing",
                   {with(record(7), &H::labels_added, {event("m1", {"X"}, {{"X"}}, std::nullopt)})},
                   false,
                   false,
                   std::nullopt,
                   std::nullopt,
                   7});
  cases.push_back({"after messagesAdded no snapshot is kept",
                   {with(record(5), &H::messages_added, {event("m1", {})}),
                    with(record(7), &H::labels_added, {event("m1", {"X"}, {{"X"}})})},
                   true,
                   false,
                   std::nullopt,
                   std::nullopt,
                   7});
  cases.push_back({"added then deleted is deleted",
                   {with(record(5), &H::messages_added, {event("m1", {})}),
                    with(record(9), &H::messages_deleted, {event("m1", {})})},
                   false,
                   true,
                   std::nullopt,
                   std::nullopt,
                   9});
  cases.push_back({"deleted then added is read",
                   {with(record(5), &H::messages_deleted, {event("m1", {})}),
                    with(record(9), &H::messages_added, {event("m1", {})})},
                   true,
                   false,
                   std::nullopt,
                   std::nullopt,
                   9});
  cases.push_back({"an older record does not lower the latest",
                   {with(record(9), &H::messages_added, {event("m1", {})}),
                    with(record(4), &H::labels_added, {event("m1", {"X"})})},
                   true,
                   false,
                   std::nullopt,
                   std::nullopt,
                   9});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto folded = fold_history("acct7", c.records);
    ASSERT_TRUE(folded);
    const Told& t = folded->at("m1");
    EXPECT_EQ(t.added, c.added);
    EXPECT_EQ(t.deleted, c.deleted);
    EXPECT_EQ(t.snapshot, c.snapshot);
    EXPECT_EQ(t.thread, c.thread);
    EXPECT_EQ(t.latest, c.latest);
  }
}

TEST(HistoryFold, AMessageIdOfAnotherFormFailsTheFold) {
  History r = record(3);
  r.labels_added.items = {event("m1", {"X"}), event("a/b", {"X"})};
  auto folded = fold_history("acct7", {r});
  ASSERT_FALSE(folded);
  EXPECT_EQ(folded.error(), SourceError(SourceError::Protocol{}));
}

// ---- page ends and requests ----

TEST_F(GmailHistory, APageWithoutRecordsEndsAsItsPositionSays) {
  struct Case {
    std::optional<std::string> generation;
    std::optional<std::string> next;
    PageEnd end;
  } cases[] = {
      {std::nullopt, std::nullopt, PageEnd(PageEnd::Done{"120"})},
      {"g1", std::nullopt, *more(Cursor::Sweep{"g1", "120"})},
      {"g1", "p2", *more(Cursor::History{"100", "p2", 0, std::nullopt, "g1"})},
      {std::nullopt, "p2", *more(Cursor::History{"100", "p2", 0, std::nullopt, std::nullopt})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.next.value_or("-") + " " + c.generation.value_or("-"));
    page(history_json("", "120", c.next));
    HistoryWalk w = from("100");
    w.generation = c.generation;
    auto r = walk(std::move(w));
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(r->changes.empty());
    EXPECT_EQ(r->end, c.end);
  }
  auto urls = history_urls();
  ASSERT_EQ(urls.size(), 4u);
  EXPECT_NE(urls[0].find("/gmail/v1/users/me/history?startHistoryId=100&fields=history%28id%"
                         "2CmessagesAdded%2ClabelsAdded%2ClabelsRemoved%2CmessagesDeleted%29%"
                         "2ChistoryId%2CnextPageToken&maxResults=500"),
            std::string::npos)
      << urls[0];
  EXPECT_EQ(urls[0].find("pageToken"), std::string::npos);
}

TEST_F(GmailHistory, PageSizeFollowsTheLimitUntilResumedOrLarge) {
  struct Case {
    uint64_t limit;
    bool after;
    std::optional<std::string> page;
    std::string tail;
  } cases[] = {
      {16, false, std::nullopt, "&maxResults=16"},
      {16, true, std::nullopt, "&maxResults=500"},
      {63, false, "tok", "&maxResults=63&pageToken=tok"},
      {64, false, std::nullopt, "&maxResults=500"},
      {200, false, std::nullopt, "&maxResults=500"},
      {0, false, std::nullopt, "&maxResults=1"},
  };
  for (const auto& c : cases) {
    page(history_json(""));
    HistoryWalk w = from("100", c.limit);
    if (c.after) w.after = std::pair<uint64_t, std::string>{5, "m1"};
    w.page = c.page;
    ASSERT_TRUE(walk(std::move(w)));
    auto url = history_urls().back();
    EXPECT_TRUE(url.ends_with(c.tail)) << url;
  }
}

TEST_F(GmailHistory, AnAnswerWithABadHistoryIdIsAnInvalidCheckpoint) {
  for (std::string id : {"", "12.5"}) {
    page(history_json(added(5, "m1"), id));
    auto r = walk(from("100"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), SourceError(SourceError::InvalidCheckpoint{}));
  }
  EXPECT_TRUE(reads().empty());
}

// ---- deciding and reading ----

TEST_F(GmailHistory, CurrentCopiesAreNotReadAndSeenOnceInANewGeneration) {
  stored("m1", {"INBOX"}, 30, 1200, "old");
  stored("m2", {"INBOX"}, 30, 1200, "g1");
  stored("m3", {"INBOX"}, 40);
  page(history_json(joined(
      {labelled(20, "m1", R"("X")"), labelled(25, "m2", R"("X")"), labelled(40, "m3", R"("X")")})));
  HistoryWalk w = from("10");
  w.generation = "g1";
  auto r = walk(std::move(w));
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(reads().empty());
  EXPECT_EQ(r->changes, (std::vector<Change>{Change::Seen{"acct7:g:m:m1", "g1"},
                                             Change::Seen{"acct7:g:m:m3", "g1"}}));
  EXPECT_EQ(entries_.at("acct7:g:m:m1").generation, "g1");
  EXPECT_EQ(r->end, *more(Cursor::Sweep{"g1", "500"}));

  // Without a generation of its own the walk stamps the front's.
  stored("m4", {"INBOX"}, 50);
  page(history_json(labelled(45, "m4", R"("X")")));
  HistoryWalk front = from("10");
  front.front_generation = "f1";
  auto f = walk(std::move(front));
  ASSERT_TRUE(f);
  EXPECT_EQ(f->changes, (std::vector<Change>{Change::Seen{"acct7:g:m:m4", "f1"}}));
  EXPECT_EQ(f->end, PageEnd(PageEnd::Done{"500"}));
}

TEST_F(GmailHistory, AWholeLabelStateIsTakenWithoutAReadWhenTheSizeIsKnown) {
  stored("m1", {"INBOX"}, 10);
  stored("m2", {"INBOX"}, 10, std::nullopt);
  routed_->message("m2", 200, metadata_json("m2", R"("INBOX","Label_9")"));
  page(history_json(joined({labelled(20, "m1", R"("Label_9")", true, R"("INBOX","Label_9")"),
                            labelled(21, "m2", R"("Label_9")", true, R"("INBOX","Label_9")")})));
  auto r = walk(from("10"));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(reads(), (std::vector<std::string>{"m2 metadata"}));
  auto labels = all_of<Change::Labels>(r->changes);
  ASSERT_EQ(labels.size(), 2u);
  EXPECT_EQ(labels[0].entry, "acct7:g:m:m1");
  EXPECT_EQ(labels[0].history, 20u);
  EXPECT_FALSE(labels[0].listed);
  EXPECT_EQ(labels[0].events, (std::vector<LabelEvent>{{"acct7:g:l:Label_9", 20, true}}));
  EXPECT_EQ(labels[0].labels, (std::vector<std::string>{"acct7:g:l:INBOX", "acct7:g:l:Label_9"}));
  EXPECT_EQ(labels[1].entry, "acct7:g:m:m2");
  EXPECT_EQ(labels[1].history, 700u);
  EXPECT_EQ(entries_.at("acct7:g:m:m1").history, 20u);
}

TEST_F(GmailHistory, EventsThatLeaveNoLabelNeedNoRead) {
  // The record names the thread but not the label list; removing the
  // entry's only label leaves it without any.
  stored("m1", {"Label_3"}, 10);
  page(history_json(labelled(20, "m1", R"("Label_3")", false)));
  auto r = walk(from("10"));
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(reads().empty());
  auto labels = all_of<Change::Labels>(r->changes);
  ASSERT_EQ(labels.size(), 1u);
  EXPECT_TRUE(labels[0].labels.empty());
  EXPECT_EQ(labels[0].history, 20u);

  // One label left: the message is read, in the minimal form.
  stored("m2", {"Label_3", "INBOX"}, 10);
  routed_->message("m2", 200, minimal_json("m2"));
  page(history_json(labelled(21, "m2", R"("Label_3")", false)));
  ASSERT_TRUE(walk(from("10")));
  EXPECT_EQ(reads(), (std::vector<std::string>{"m2 minimal"}));
}

TEST_F(GmailHistory, ReadsKeepTheKeyOrderAndRunSixAtOnce) {
  // Record ids fall as message ids rise: the key order is by record id.
  std::vector<std::string> records;
  std::vector<std::string> want;
  for (int i = 0; i < 8; ++i) {
    std::string id = "m" + std::to_string(10 + i);
    records.push_back(added(100 - i, id));
    routed_->message(id, 200, metadata_json(id));
  }
  for (int i = 7; i >= 0; --i) want.push_back("acct7:g:m:m" + std::to_string(10 + i));
  page(history_json(joined(records)));
  routed_->together = 6;
  auto r = walk(from("10"));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(entries_made(r->changes), want);
  EXPECT_EQ(routed_->most(), 6);
  EXPECT_EQ(reads().size(), 8u);
  EXPECT_EQ(entries_.size(), 8u);
  EXPECT_EQ(r->end, PageEnd(PageEnd::Done{"500"}));
}

TEST_F(GmailHistory, TheFormOfARead) {
  stored("known", {"INBOX"}, 10);
  stored("nosize", {"INBOX"}, 10, std::nullopt);
  routed_->message("known", 200, minimal_json("known"));
  routed_->message("nosize", 200, metadata_json("nosize"));
  routed_->message("fresh", 200, metadata_json("fresh"));
  page(history_json(joined({added(20, "known"), added(21, "nosize"), added(22, "fresh")})));
  ASSERT_TRUE(walk(from("10")));
  auto got = reads();
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"fresh metadata", "known minimal", "nosize metadata"}));
}

TEST_F(GmailHistory, GoneMessages) {
  struct Case {
    const char* name;
    bool visible, had_entry;
    bool removed;
  } cases[] = {
      {"ordinary, with an entry", false, true, true},
      {"ordinary, without an entry", false, false, false},
      {"visible, with an entry", true, true, true},
      {"visible, without an entry", true, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool in_page : {false, true}) {
      entries_.clear();
      if (c.had_entry) stored("m1", {"INBOX"}, 1);
      // Gone on the server (404), or added and deleted within the page.
      page(history_json(in_page ? joined({added(20, "m1"), deleted(21, "m1")}) : added(20, "m1")));
      HistoryWalk w = from("10", 64);
      w.visible = c.visible;
      const auto before = reads().size();
      auto r = walk(std::move(w));
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(reads().size(), before + (in_page ? 0 : 1));
      EXPECT_EQ(r->changes, c.removed ? std::vector<Change>{Change::RemoveEntry{"acct7:g:m:m1"}}
                                      : std::vector<Change>{});
      EXPECT_FALSE(entries_.contains("acct7:g:m:m1"));
    }
  }
}

TEST_F(GmailHistory, AnUnreadableMessageBecomesAPlaceholder) {
  stored("m1", {"INBOX"}, 10, std::nullopt);
  routed_->message("m1", 400,
                   R"({"error":{"code":400,"message":"Invalid id","status":"INVALID_ARGUMENT"}})");
  page(history_json(labelled(20, "m1", R"("Label_5")", true, R"("INBOX","Label_5")")));
  HistoryWalk w = from("10");
  w.generation = "g1";
  auto r = walk(std::move(w));
  ASSERT_TRUE(r) << r.error();
  auto problems = all_of<Change::Problem>(r->changes);
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_EQ(problems[0].reason, "unreadableMessage");
  auto made = all_of<Change::Entry>(r->changes);
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(made[0].value.conversation, "acct7:g:t:tm1");
  EXPECT_EQ(made[0].value.boxes,
            (std::vector<std::string>{"acct7:g:l:INBOX", "acct7:g:l:Label_5"}));
  EXPECT_EQ(entries_.at("acct7:g:m:m1").generation, "g1");
}

TEST_F(GmailHistory, AReadThatFailsOtherwiseFailsTheWalk) {
  routed_->message("m1", 403,
                   R"({"error":{"code":403,"message":"Forbidden","status":"PERMISSION_DENIED"}})");
  page(history_json(added(20, "m1")));
  auto r = walk(from("10"));
  ASSERT_FALSE(r);
  auto* p = std::get_if<SourceError::Provider>(&r.error().v);
  ASSERT_NE(p, nullptr) << r.error();
  EXPECT_EQ(p->value.kind, orvel_source::FailureKind::Permission);
}

TEST_F(GmailHistory, TheBudgetStopsInsideAPageAndTheNextCallGoesOn) {
  // m00 and m01 are current; 18 more have to be read, 8 a call.
  std::vector<std::string> records;
  for (int i = 0; i < 20; ++i) {
    std::string id = (i < 10 ? "m0" : "m") + std::to_string(i);
    records.push_back(added(100 + i, id));
    if (i < 2)
      stored(id, {"INBOX"}, 500);
    else
      routed_->message(id, 200, metadata_json(id));
  }
  const std::string body = history_json(joined(records), "900", "next");
  page(body);
  HistoryWalk w = from("10", 8);
  w.page = "p1";
  auto r = walk(w);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(reads().size(), 8u);
  EXPECT_EQ(entries_made(r->changes).front(), "acct7:g:m:m02");
  EXPECT_EQ(entries_made(r->changes).size(), 8u);
  // Two current items and eight reads: the tenth item is the last consumed,
  // the one at which the walk stopped is not.
  const Cursor::History resumed{"10", "p1", 0, std::pair<uint64_t, std::string>{109, "m09"},
                                std::nullopt};
  EXPECT_EQ(cursor_of(r->end), Cursor(resumed));

  page(body);
  w.after = resumed.after;
  auto next = walk(w);
  ASSERT_TRUE(next) << next.error();
  EXPECT_TRUE(history_urls().back().ends_with("&maxResults=500&pageToken=p1"));
  EXPECT_EQ(entries_made(next->changes).front(), "acct7:g:m:m10");
  EXPECT_EQ(entries_made(next->changes).size(), 8u);
  EXPECT_EQ(cursor_of(next->end),
            Cursor(Cursor::History{"10", "p1", 0, std::pair<uint64_t, std::string>{117, "m17"},
                                   std::nullopt}));

  // The rest fits: the page is done and the walk goes on to the next one.
  page(body);
  w.after = std::pair<uint64_t, std::string>{117, "m17"};
  auto last = walk(w);
  ASSERT_TRUE(last) << last.error();
  EXPECT_EQ(entries_made(last->changes),
            (std::vector<std::string>{"acct7:g:m:m18", "acct7:g:m:m19"}));
  EXPECT_EQ(cursor_of(last->end),
            Cursor(Cursor::History{"10", "next", 0, std::nullopt, std::nullopt}));
}

TEST_F(GmailHistory, OnlyInboxLooksAtUnknownMessagesThatReachTheInbox) {
  routed_->message("m2", 200, metadata_json("m2"));
  page(history_json(joined({labelled(20, "m1", R"("STARRED")", true, R"("STARRED")"),
                            labelled(21, "m2", R"("INBOX")", true, R"("INBOX")")})));
  HistoryWalk w = from("10", 64);
  w.visible = true;
  w.only_inbox = true;
  auto r = walk(std::move(w));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(reads(), (std::vector<std::string>{"m2 metadata"}));
  EXPECT_EQ(entries_made(r->changes), (std::vector<std::string>{"acct7:g:m:m2"}));
}

TEST_F(GmailHistory, TheLoaderIsAskedOnceAndItsEntriesCount) {
  std::vector<std::vector<std::string>> asked;
  EntryLoader loader = [&](std::vector<std::string> ids) -> Pending<std::vector<ReplicaEntry>> {
    asked.push_back(ids);
    ReplicaEntry e;
    e.id = "acct7:g:m:m2";
    e.labels = {"acct7:g:l:INBOX"};
    e.history = 99;
    e.size_estimate = 10;
    co_return std::vector<ReplicaEntry>{e};
  };
  routed_->message("m1", 200, metadata_json("m1"));
  page(history_json(joined({labelled(30, "m2", R"("X")"), added(20, "m1")})));
  auto r = walk(from("10", 64), loader);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(asked, (std::vector<std::vector<std::string>>{{"acct7:g:m:m1", "acct7:g:m:m2"}}));
  EXPECT_EQ(reads(), (std::vector<std::string>{"m1 metadata"}));
  EXPECT_TRUE(entries_.contains("acct7:g:m:m2"));

  EntryLoader failing = [](std::vector<std::string>) -> Pending<std::vector<ReplicaEntry>> {
    co_return orvel_core::Err(SourceError(SourceError::Offline{}));
  };
  page(history_json(added(20, "m1")));
  auto f = walk(from("10", 64), failing);
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error(), SourceError(SourceError::Offline{}));
}

// ---- starting over ----

constexpr const char* kHistoryGone =
    R"({"error":{"code":404,"message":"Requested entity was not found.","status":"NOT_FOUND"}})";

TEST_F(GmailHistory, ARefusedPageTokenReadsTheHistoryAgainFromTheStart) {
  routed_->queue("history", 400, R"({"error":{"code":400,"message":"Invalid pageToken"}})");
  HistoryWalk w = from("10");
  w.page = "stale";
  w.after = std::pair<uint64_t, std::string>{5, "m1"};
  w.generation = "g1";
  auto r = walk(std::move(w));
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->changes.empty());
  EXPECT_EQ(cursor_of(r->end), Cursor(Cursor::History{"10", std::nullopt, 0, std::nullopt, "g1"}));
}

TEST_F(GmailHistory, AnExpiredHistoryWithEntriesStartsARelisting) {
  stored("m1", {"INBOX"}, 10);
  {
    auto known = run(g_->known_labels.lock());
    *known = {"Label_2", "CHAT", "INBOX"};
  }
  routed_->queue("history", 404, kHistoryGone);
  routed_->queue("profile", 200, R"({"emailAddress":"me@example.com","historyId":"777"})");
  auto r = walk(from("10"));
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->changes.empty());
  auto c = cursor_of(r->end);
  auto* relist = std::get_if<Cursor::Relist>(&c.v);
  ASSERT_NE(relist, nullptr);
  EXPECT_EQ(relist->generation.size(), 36u);
  EXPECT_EQ(relist->base, "777");
  EXPECT_EQ(relist->labels,
            (std::vector<std::string>{"INBOX", "Label_2", "UNREAD", "STARRED", "SENT", "DRAFT",
                                      "SPAM", "TRASH", "IMPORTANT"}));
  EXPECT_EQ(relist->at, 0u);
  EXPECT_FALSE(relist->page);
  EXPECT_TRUE(relist->fetch.empty());

  // An answer that marks the history unreadable counts as expired too.
  routed_->queue("history", 400, R"({"error":{"code":400,"message":"Invalid startHistoryId"}})");
  routed_->queue("profile", 200, R"({"emailAddress":"me@example.com","historyId":"778"})");
  auto again = walk(from("10"));
  ASSERT_TRUE(again) << again.error();
  EXPECT_TRUE(std::holds_alternative<Cursor::Relist>(cursor_of(again->end).v));
}

TEST_F(GmailHistory, AnExpiredHistoryWithoutEntriesStartsANewInventory) {
  routed_->queue("history", 404, kHistoryGone);
  routed_->queue("profile", 200, R"({"emailAddress":"me@example.com","historyId":"777"})");
  (void)walk(from("10"));
  // What follows the profile read, and the page, are the listing's.
  auto urls = routed_->urls();
  ASSERT_GE(urls.size(), 2u);
  EXPECT_NE(urls[0].find("/history?"), std::string::npos);
  EXPECT_NE(urls[1].find("/profile?"), std::string::npos);

  // An unreadable history without entries is no reason to start over.
  routed_->queue("history", 400, R"({"error":{"code":400,"message":"Invalid startHistoryId"}})");
  auto bad = walk(from("10"));
  ASSERT_FALSE(bad);
  auto* p = std::get_if<SourceError::Provider>(&bad.error().v);
  ASSERT_NE(p, nullptr) << bad.error();
  EXPECT_EQ(p->value.kind, orvel_source::FailureKind::InvalidRequest);
}

TEST_F(GmailHistory, TheVisibleWalkNeverStartsOver) {
  for (bool with_entries : {false, true}) {
    if (with_entries) stored("m1", {"INBOX"}, 10);
    routed_->queue("history", 404, kHistoryGone);
    HistoryWalk w = from("10", 64);
    w.visible = true;
    auto r = walk(std::move(w));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), SourceError(SourceError::InvalidCheckpoint{}));
  }
  for (const auto& url : routed_->urls()) EXPECT_EQ(url.find("/profile"), std::string::npos);
}

TEST_F(GmailHistory, OtherFailuresOfTheRequestComeBack) {
  routed_->queue("history", 403,
                 R"({"error":{"code":403,"message":"Forbidden","status":"PERMISSION_DENIED"}})");
  stored("m1", {"INBOX"}, 10);
  auto r = walk(from("10"));
  ASSERT_FALSE(r);
  auto* p = std::get_if<SourceError::Provider>(&r.error().v);
  ASSERT_NE(p, nullptr) << r.error();
  EXPECT_EQ(p->value.kind, orvel_source::FailureKind::Permission);
}

}  // namespace history_cases
}  // namespace source_gmail
