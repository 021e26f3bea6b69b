#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "orvel_source/download_pacer.hpp"
#include "source_gmail/gmail.hpp"
#include "source_gmail/gmail_testing.hpp"
#include "source_gmail/testing.hpp"

namespace source_gmail {
namespace listing_cases {

using orvel_source::ChangePage;
using orvel_source::PageEnd;

constexpr std::string_view kGeneration = "gen-1";

// A pacer that lets every request go at once.
class OpenPacer : public orvel_source::download::Download {
 public:
  boost::asio::awaitable<void> wait(std::uint64_t) override { co_return; }
  void response(std::chrono::nanoseconds) override {}
  void throttled() override {}
};

std::vector<Id> distinct_threads(std::size_t n, std::string_view prefix = "m") {
  std::vector<Id> out;
  for (std::size_t i = 0; i < n; ++i) {
    std::string suffix = (i < 10 ? "0" : "") + std::to_string(i);
    out.push_back(Id{std::string(prefix) + suffix, "t" + suffix});
  }
  return out;
}

std::vector<Id> one_thread(std::size_t n) {
  std::vector<Id> out;
  for (std::size_t i = 0; i < n; ++i) {
    std::string suffix = std::string(i < 10 ? "00" : i < 100 ? "0" : "") + std::to_string(i);
    out.push_back(Id{"m" + suffix, "t1"});
  }
  return out;
}

std::string message_json(const Id& id, std::optional<int64_t> date = 1'700'000'000'000,
                         std::string_view labels = R"(["INBOX"])",
                         std::string_view history = "150") {
  std::string body = R"({"id":")" + id.id + R"(","threadId":")" + id.thread_id +
                     R"(","labelIds":)" + std::string(labels) + R"(,"historyId":")" +
                     std::string(history) + R"(",)";
  if (date) body += R"("internalDate":")" + std::to_string(*date) + R"(",)";
  body += R"("sizeEstimate":100,"snippet":"hi",)"
          R"("payload":{"mimeType":"text/plain","filename":"","headers":[)"
          R"({"name":"Subject","value":"Hello"},)"
          R"({"name":"From","value":"ann@example.com"}]}})";
  return body;
}

std::string listing_json(const std::vector<Id>& ids, std::optional<std::string> next = {}) {
  std::string body = R"({"messages":[)";
  for (std::size_t i = 0; i < ids.size(); ++i)
    body += (i ? "," : "") + std::string(R"({"id":")") + ids[i].id + R"(","threadId":")" +
            ids[i].thread_id + R"("})";
  body += "]";
  if (next) body += R"(,"nextPageToken":")" + *next + R"(")";
  return body + "}";
}

constexpr std::string_view kNotFound =
    R"({"error":{"code":404,"message":"Requested entity was not found.","status":"NOT_FOUND"}})";
constexpr std::string_view kForbidden =
    R"({"error":{"code":403,"message":"Forbidden","status":"PERMISSION_DENIED"}})";
constexpr std::string_view kBadRequest = R"({"error":{"errors":[{"reason":"invalid"}]}})";

bool permission_denied(const SourceError& e) {
  const auto* p = std::get_if<SourceError::Provider>(&e.v);
  return p != nullptr && p->value.kind == orvel_source::FailureKind::Permission;
}

// The kinds of `changes`, in order.
std::vector<std::string_view> kinds(const std::vector<Change>& changes) {
  std::vector<std::string_view> out;
  for (const auto& c : changes)
    out.push_back(
        std::visit([](const auto& v) { return std::remove_cvref_t<decltype(v)>::tag; }, c.v));
  return out;
}

// The entry ids of the Entry changes, in order.
std::vector<std::string> entries_made(const std::vector<Change>& changes) {
  std::vector<std::string> out;
  for (const auto& c : changes)
    if (auto* e = std::get_if<Change::Entry>(&c.v)) out.push_back(e->value.id);
  return out;
}

template <class T>
std::vector<T> all_of(const std::vector<Change>& changes) {
  std::vector<T> out;
  for (const auto& c : changes)
    if (auto* v = std::get_if<T>(&c.v)) out.push_back(*v);
  return out;
}

// The text of the cursor a page hands on.
std::string next_of(const ChangePage& page) {
  auto* m = std::get_if<PageEnd::More>(&page.end.v);
  return m == nullptr ? "<no cursor>" : m->value;
}
std::string text_of(Cursor c) {
  return cursor_text(c);
}

ReplicaEntry known(std::string entry, std::optional<std::string> generation = std::nullopt) {
  ReplicaEntry e;
  e.id = std::move(entry);
  e.generation = std::move(generation);
  e.labels = {"acct7:g:l:INBOX"};
  e.history = 150;
  e.date_ms = 1'700'000'000'000;
  e.size_estimate = 100;
  return e;
}

class GmailListing : public testing::GmailFixture {
 protected:
  // Routes the answers read_many needs for `ids`, whatever order its reads
  // go in: one thread read for three or more ids of a thread, else one
  // message read each.
  void answer_reads(const std::vector<Id>& ids) {
    std::map<std::string, std::vector<Id>> by_thread;
    for (const auto& i : ids) by_thread[i.thread_id].push_back(i);
    for (const auto& [thread, list] : by_thread) {
      if (list.size() >= 3) {
        std::string body = R"({"messages":[)";
        for (std::size_t n = 0; n < list.size(); ++n)
          body += (n ? "," : "") + message_json(list[n]);
        http_->answer_at("/threads/" + thread + "?", 200, body + "]}");
      } else {
        for (const auto& i : list) http_->answer_at("/messages/" + i.id + "?", 200, message_json(i));
      }
    }
  }

  SourceResult<ChangePage> chunk(Gmail& g, Entries& entries, std::vector<Id> ids,
                                 std::optional<std::string> page, bool first, Pass pass,
                                 std::string base = "100") {
    return run(g.chunk(entries, std::string(kGeneration), std::move(base), std::move(ids),
                       std::move(page), first, pass));
  }
  SourceResult<ChangePage> scan(Gmail& g, Entries& entries, std::optional<std::string> page,
                                uint64_t limit, Pass pass) {
    return run(g.scan(entries, std::string(kGeneration), "100", std::move(page), limit, pass));
  }
  // An object whose first chunk is behind it: chunks get the full budget.
  std::unique_ptr<Gmail> warm() {
    auto g = gmail();
    g->first_chunk = false;
    return g;
  }
};

TEST_F(GmailListing, AChunkEndsWhereTheListingGoesNext) {
  const std::string gen(kGeneration);
  const std::vector<Id> rest = {Id{"m9", "t9"}};
  struct Case {
    const char* name;
    Pass pass;
    std::optional<std::string> page;
    bool leaves_rest;
    Cursor want;
  };
  const std::vector<Case> cases = {
      {"inbox read out", Pass::Inbox, std::nullopt, false,
       Cursor::Scan{Pass::Starred, gen, "100", std::nullopt}},
      {"starred read out", Pass::Starred, std::nullopt, false,
       Cursor::Scan{Pass::All, gen, "100", std::nullopt}},
      {"all mail read out", Pass::All, std::nullopt, false,
       Cursor::History{"100", std::nullopt, 0, std::nullopt, gen}},
      {"a next list page", Pass::Starred, "p2", false,
       Cursor::Scan{Pass::Starred, gen, "100", "p2"}},
      {"ids left over", Pass::Inbox, "p2", true,
       Cursor::Chunk{Pass::Inbox, gen, "100", "p2", rest}},
      {"ids left on the last page", Pass::All, std::nullopt, true,
       Cursor::Chunk{Pass::All, gen, "100", std::nullopt, rest}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    http_ = std::make_shared<testing::ScriptedHttp>();
    SetUp();  // a client of its own: the quota is not shared between cases
    auto g = warm();
    Entries entries;
    std::vector<Id> ids = distinct_threads(8);
    if (c.leaves_rest) ids.push_back(rest[0]);
    answer_reads(distinct_threads(8));
    auto page = chunk(*g, entries, ids, c.page, false, c.pass);
    ASSERT_TRUE(page) << page.error();
    EXPECT_EQ(entries_made(page->changes).size(), 8u);
    EXPECT_EQ(next_of(*page), text_of(c.want));
    EXPECT_EQ(http_->left(), 0u);
  }
}

TEST_F(GmailListing, TheBudgetDecidesHowManyIdsAreRead) {
  struct Case {
    const char* name;
    bool object_first;  // the object's first chunk is still to come
    bool first;         // the ids are a pass's first page
    bool background;
    std::vector<Id> ids;
    std::size_t read;
    std::size_t requests;
  };
  const std::vector<Case> cases = {
      {"full budget, ten threads", false, false, false, distinct_threads(10), 8, 8},
      {"full budget in the background", false, false, true, distinct_threads(10), 8, 8},
      {"first page of a pass", false, true, false, distinct_threads(10), 4, 4},
      {"first page of a pass in the background", false, true, true, distinct_threads(10), 1, 1},
      {"first chunk of the object", true, false, false, distinct_threads(10), 4, 4},
      {"first chunk of the object in the background", true, false, true, distinct_threads(10), 1,
       1},
      {"four ids of one thread within 80", false, true, false, one_thread(4), 4, 1},
      {"two of one thread then others", false, false, false,
       [] {
         auto ids = one_thread(2);
         for (auto& i : distinct_threads(9, "x")) ids.push_back(i);
         return ids;
       }(),
       8, 8},
      {"one thread stops at 128 ids", false, false, false, one_thread(200), 128, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    http_ = std::make_shared<testing::ScriptedHttp>();
    SetUp();
    auto g = c.object_first ? gmail() : warm();
    Entries entries;
    std::vector<Id> chosen(c.ids.begin(), c.ids.begin() + static_cast<std::ptrdiff_t>(c.read));
    std::vector<Id> rest(c.ids.begin() + static_cast<std::ptrdiff_t>(c.read), c.ids.end());
    answer_reads(chosen);
    auto work = g->chunk(entries, std::string(kGeneration), "100", c.ids, "p2", c.first, Pass::All);
    auto page = c.background ? run(http::Lane::make(3).run(std::move(work))) : run(std::move(work));
    ASSERT_TRUE(page) << page.error();
    EXPECT_EQ(entries_made(page->changes).size(), c.read);
    EXPECT_EQ(http_->sent().size(), c.requests);
    const std::string gen(kGeneration);
    EXPECT_EQ(next_of(*page), rest.empty()
                                  ? text_of(Cursor::Scan{Pass::All, gen, "100", "p2"})
                                  : text_of(Cursor::Chunk{Pass::All, gen, "100", "p2", rest}));
    EXPECT_FALSE(g->first_chunk.load());
  }
}

TEST_F(GmailListing, OnlyTheObjectsFirstChunkGetsTheSmallBudget) {
  auto g = gmail();
  Entries entries;
  answer_reads(distinct_threads(4));
  auto first = chunk(*g, entries, distinct_threads(10), std::nullopt, false, Pass::All);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(entries_made(first->changes).size(), 4u);

  auto more_ids = distinct_threads(10, "n");
  answer_reads(std::vector<Id>(more_ids.begin(), more_ids.begin() + 8));
  auto second = chunk(*g, entries, more_ids, std::nullopt, false, Pass::All);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(entries_made(second->changes).size(), 8u);
}

TEST_F(GmailListing, IdsTakenEarlierInTheListingAreNotReadAgain) {
  auto g = warm();
  Entries entries;
  const auto ids = distinct_threads(3);
  entries.emplace(g->mid("m00"), known(g->mid("m00"), std::string(kGeneration)));
  entries.emplace(g->mid("m01"), known(g->mid("m01"), "an older listing"));
  // m01 of an older listing and m02, which is new, are read.
  answer_reads({ids[1], ids[2]});
  auto page = chunk(*g, entries, ids, std::nullopt, false, Pass::Inbox);
  ASSERT_TRUE(page) << page.error();
  ASSERT_EQ(http_->sent().size(), 2u);
  EXPECT_NE(sent_url(0).find("/messages/m01?"), std::string::npos) << sent_url(0);
  EXPECT_NE(sent_url(1).find("/messages/m02?"), std::string::npos) << sent_url(1);
  EXPECT_EQ(entries_made(page->changes), std::vector<std::string>{"acct7:g:m:m02"});
  // Both now carry this listing's generation.
  auto seen = all_of<Change::Seen>(page->changes);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(entries.at(g->mid("m01")).generation, std::optional<std::string>(kGeneration));
  EXPECT_EQ(entries.at(g->mid("m02")).generation, std::optional<std::string>(kGeneration));
}

TEST_F(GmailListing, AChunkOfIdsAllTakenAlreadyReadsNothingAndMovesOn) {
  auto g = warm();
  Entries entries;
  const auto ids = distinct_threads(5);
  for (const auto& i : ids)
    entries.emplace(g->mid(i.id), known(g->mid(i.id), std::string(kGeneration)));
  auto page = chunk(*g, entries, ids, std::nullopt, false, Pass::Inbox);
  ASSERT_TRUE(page) << page.error();
  EXPECT_TRUE(page->changes.empty());
  EXPECT_TRUE(http_->sent().empty());
  EXPECT_EQ(next_of(*page),
            text_of(Cursor::Scan{Pass::Starred, std::string(kGeneration), "100", std::nullopt}));
}

TEST_F(GmailListing, AChunkHoldsAtMost500Ids) {
  auto g = gmail();
  Entries entries;
  auto ids = distinct_threads(501);
  for (const auto& i : ids)
    entries.emplace(g->mid(i.id), known(g->mid(i.id), std::string(kGeneration)));
  auto over = chunk(*g, entries, ids, std::nullopt, false, Pass::All);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), SourceError(SourceError::Limit{}));
  // Refused before anything: the first-chunk flag is still set.
  EXPECT_TRUE(g->first_chunk.load());

  ids.pop_back();
  auto full = chunk(*g, entries, ids, std::nullopt, false, Pass::All);
  ASSERT_TRUE(full) << full.error();
  EXPECT_TRUE(http_->sent().empty());
}

TEST_F(GmailListing, AnIdNotOfGmailsFormFailsTheChunkUnread) {
  const std::vector<std::pair<const char*, Id>> cases = {
      {"message id", Id{"a.b", "t5"}},
      {"thread id", Id{"m5", "t 5"}},
      {"empty thread id", Id{"m5", ""}},
  };
  for (const auto& [name, bad] : cases) {
    SCOPED_TRACE(name);
    auto g = warm();
    Entries entries;
    auto ids = distinct_threads(3);
    ids.push_back(bad);
    auto page = chunk(*g, entries, ids, std::nullopt, false, Pass::All);
    ASSERT_FALSE(page);
    EXPECT_EQ(page.error(), SourceError(SourceError::Protocol{}));
    EXPECT_TRUE(http_->sent().empty());
  }
}

TEST_F(GmailListing, GoneIdsAreErasedAndUnreadableOnesMarked) {
  auto g = warm();
  Entries entries;
  entries.emplace(g->mid("m01"), known(g->mid("m01")));
  const auto ids = distinct_threads(3);
  http_->answer_at("/messages/m00?", 200, message_json(ids[0]));
  http_->answer_at("/messages/m01?", 404, std::string(kNotFound));
  http_->answer_at("/messages/m02?", 400, std::string(kBadRequest));
  auto page = chunk(*g, entries, ids, std::nullopt, false, Pass::All);
  ASSERT_TRUE(page) << page.error();

  auto removed = all_of<Change::RemoveEntry>(page->changes);
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_EQ(removed[0].entry, "acct7:g:m:m01");
  EXPECT_FALSE(entries.contains(g->mid("m01")));

  auto problems = all_of<Change::Problem>(page->changes);
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_EQ(problems[0].entry, "acct7:g:m:m02");
  EXPECT_EQ(problems[0].reason, "unreadableMessage");
  // The placeholder lies in its thread's conversation, in the inbox, and is
  // stamped with the listing.
  EXPECT_EQ(entries_made(page->changes),
            (std::vector<std::string>{"acct7:g:m:m02", "acct7:g:m:m00"}));
  const auto placeholder = all_of<Change::Entry>(page->changes).front().value;
  EXPECT_EQ(placeholder.conversation, "acct7:g:t:t02");
  EXPECT_EQ(placeholder.boxes, std::vector<std::string>{"acct7:g:l:INBOX"});
  EXPECT_EQ(entries.at(g->mid("m02")).generation, std::optional<std::string>(kGeneration));
  // Removals and placeholders come before the messages taken.
  auto k = kinds(page->changes);
  EXPECT_EQ(k.front(), "RemoveEntry");
  EXPECT_EQ(next_of(*page), text_of(Cursor::History{"100", std::nullopt, 0, std::nullopt,
                                                    std::string(kGeneration)}));
}

TEST_F(GmailListing, MessagesAreTakenNewestFirst) {
  auto g = warm();
  Entries entries;
  // m04 is known and its answer carries no date: it counts as the oldest.
  entries.emplace(g->mid("m04"), known(g->mid("m04")));
  const auto ids = distinct_threads(5);
  http_->answer_at("/messages/m00?", 200, message_json(ids[0], 1000));
  http_->answer_at("/messages/m01?", 200, message_json(ids[1], 3000));
  http_->answer_at("/messages/m02?", 200, message_json(ids[2], 2000));
  http_->answer_at("/messages/m03?", 200, message_json(ids[3], 3000));
  http_->answer_at("/messages/m04?", 200, message_json(ids[4], std::nullopt, R"(["INBOX","STARRED"])"));
  auto page = chunk(*g, entries, ids, std::nullopt, false, Pass::All);
  ASSERT_TRUE(page) << page.error();
  EXPECT_EQ(entries_made(page->changes),
            (std::vector<std::string>{"acct7:g:m:m01", "acct7:g:m:m03", "acct7:g:m:m02",
                                      "acct7:g:m:m00"}));
  auto labels = all_of<Change::Labels>(page->changes);
  ASSERT_FALSE(labels.empty());
  EXPECT_EQ(labels.back().entry, "acct7:g:m:m04");
  EXPECT_TRUE(labels.back().starred);
}

TEST_F(GmailListing, TheBaseIsTheFloorOfWhatCountsAsFresh) {
  struct Case {
    const char* base;
    bool labels;  // a known, unchanged message yields its labels
  };
  const std::vector<Case> cases = {
      {"100", true}, {"+100", true}, {"150", false}, {"", false}, {"abc", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base);
    auto g = warm();
    Entries entries;
    entries.emplace(g->mid("m00"), known(g->mid("m00")));
    http_->answer(200, message_json(Id{"m00", "t00"}));
    auto page = chunk(*g, entries, {Id{"m00", "t00"}}, std::nullopt, false, Pass::All, c.base);
    ASSERT_TRUE(page) << page.error();
    EXPECT_EQ(all_of<Change::Labels>(page->changes).size(), c.labels ? 1u : 0u);
  }
}

TEST_F(GmailListing, AFailedReadOrTakeFailsTheChunk) {
  auto g = warm();
  Entries entries;
  http_->answer_at("/messages/m00?", 200, message_json(Id{"m00", "t00"}));
  http_->answer_at("/messages/m01?", 403, std::string(kForbidden));
  auto page = chunk(*g, entries, distinct_threads(2), std::nullopt, false, Pass::All);
  ASSERT_FALSE(page);
  EXPECT_TRUE(permission_denied(page.error())) << page.error();
}

TEST_F(GmailListing, ScanAsksForThePassesListPage) {
  struct Case {
    Pass pass;
    std::optional<std::string> page;
    std::string tail;
  };
  const std::vector<Case> cases = {
      {Pass::Inbox, std::nullopt, "&maxResults=50&labelIds=INBOX"},
      {Pass::Starred, "tok", "&maxResults=50&labelIds=STARRED&pageToken=tok"},
      {Pass::All, "tok", "&maxResults=50&pageToken=tok"},
      {Pass::All, std::nullopt, "&maxResults=50"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tail);
    http_ = std::make_shared<testing::ScriptedHttp>();
    SetUp();
    auto g = warm();
    Entries entries;
    http_->answer(200, listing_json({}));
    auto page = scan(*g, entries, c.page, 50, c.pass);
    ASSERT_TRUE(page) << page.error();
    ASSERT_EQ(http_->sent().size(), 1u);
    const std::string url = sent_url(0);
    const std::string want =
        "/gmail/v1/users/me/messages?includeSpamTrash=true&fields=messages%28id%2CthreadId%29%"
        "2CnextPageToken" +
        c.tail;
    ASSERT_NE(url.find(want), std::string::npos) << url;
    EXPECT_TRUE(url.ends_with(want)) << url;
    EXPECT_EQ(http_->sent()[0].answer_limit, 2'097'152u);
  }
}

TEST_F(GmailListing, ScanHandsItsIdsToAChunk) {
  // Without a page token the ids are a pass's first page: the small budget.
  auto g = warm();
  Entries entries;
  const auto ids = distinct_threads(10);
  http_->answer(200, listing_json(ids, "next"));
  answer_reads(std::vector<Id>(ids.begin(), ids.begin() + 4));
  auto first = scan(*g, entries, std::nullopt, 10, Pass::Starred);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(entries_made(first->changes).size(), 4u);
  EXPECT_EQ(next_of(*first),
            text_of(Cursor::Chunk{Pass::Starred, std::string(kGeneration), "100", "next",
                                  std::vector<Id>(ids.begin() + 4, ids.end())}));

  // A later page of the pass has the full budget.
  const auto later = distinct_threads(10, "n");
  http_->answer(200, listing_json(later));
  answer_reads(std::vector<Id>(later.begin(), later.begin() + 8));
  auto second = scan(*g, entries, "next", 10, Pass::Starred);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(entries_made(second->changes).size(), 8u);
  EXPECT_EQ(next_of(*second),
            text_of(Cursor::Chunk{Pass::Starred, std::string(kGeneration), "100", std::nullopt,
                                  std::vector<Id>(later.begin() + 8, later.end())}));
}

TEST_F(GmailListing, AnInventoryReadListsPagesOf500) {
  auto g = warm();
  Entries entries;
  http_->answer(200, listing_json({}));
  http::Locals values;
  values.inventory_read = std::make_shared<OpenPacer>();
  auto page = run(http::with_locals(
      values, g->scan(entries, std::string(kGeneration), "100", std::nullopt, 50, Pass::All)));
  ASSERT_TRUE(page) << page.error();
  EXPECT_NE(sent_url(0).find("&maxResults=500"), std::string::npos) << sent_url(0);
}

TEST_F(GmailListing, AListOfMoreIdsThanAskedForIsRefused) {
  auto g = warm();
  Entries entries;
  http_->answer(200, listing_json(distinct_threads(3)));
  auto page = scan(*g, entries, std::nullopt, 2, Pass::Inbox);
  ASSERT_FALSE(page);
  EXPECT_EQ(page.error(), SourceError(SourceError::Limit{}));
  EXPECT_EQ(http_->sent().size(), 1u);
}

TEST_F(GmailListing, ARejectedPageTokenStartsTheListingAfresh) {
  auto g = warm();
  Entries entries;
  http_->answer(400, std::string(kBadRequest));
  http_->answer(200, R"({"emailAddress":"me@example.com","historyId":"987","messagesTotal":3})");
  auto page = scan(*g, entries, "stale", 50, Pass::Starred);
  ASSERT_TRUE(page) << page.error();
  EXPECT_TRUE(page->changes.empty());
  auto next = Cursor::read(next_of(*page));
  ASSERT_TRUE(next) << next_of(*page);
  auto* s = std::get_if<Cursor::Scan>(&next->v);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->pass, Pass::Inbox);
  EXPECT_EQ(s->base, "987");
  EXPECT_EQ(s->page, std::nullopt);
  EXPECT_NE(s->generation, kGeneration);
  EXPECT_EQ(s->generation.size(), 36u);
  ASSERT_EQ(http_->sent().size(), 2u);
  EXPECT_NE(sent_url(1).find("/profile"), std::string::npos) << sent_url(1);
}

TEST_F(GmailListing, ScanFailuresComeBack) {
  {
    SCOPED_TRACE("the profile after a rejected token");
    auto g = warm();
    Entries entries;
    http_->answer(400, std::string(kBadRequest));
    http_->answer(200, R"({"emailAddress":"","historyId":"987"})");
    auto page = scan(*g, entries, "stale", 50, Pass::All);
    ASSERT_FALSE(page);
    EXPECT_EQ(page.error(), SourceError(SourceError::Authorization{}));
  }
  {
    SCOPED_TRACE("the list itself");
    auto g = warm();
    Entries entries;
    const auto before = http_->sent().size();
    http_->answer(404, std::string(kNotFound));
    auto page = scan(*g, entries, "tok", 50, Pass::All);
    ASSERT_FALSE(page);
    EXPECT_TRUE(gone(page.error())) << page.error();
    EXPECT_EQ(http_->sent().size(), before + 1);
  }
}

class GmailNewestInbox : public GmailListing {
 protected:
  // A loader that notes what it was asked and answers with `stored`.
  EntryLoader loader(std::vector<ReplicaEntry> stored) {
    return [this, stored](std::vector<std::string> ids) -> Pending<std::vector<ReplicaEntry>> {
      asked_.push_back(std::move(ids));
      co_return stored;
    };
  }
  std::vector<std::vector<std::string>> asked_;
};

TEST_F(GmailNewestInbox, AddsWhatNeitherTheStoreNorThePageHas) {
  auto g = gmail();
  const std::vector<Id> ids = {Id{"m1", "t1"}, Id{"m2", "t2"}, Id{"m3", "t3"}, Id{"m4", "t4"},
                               Id{"m5", "t5"}};
  http_->answer(200, listing_json(ids));
  http_->answer(200, message_json(ids[2]));      // m3: read
  http_->answer(400, std::string(kBadRequest));  // m4: unreadable
  http_->answer(404, std::string(kNotFound));    // m5: gone

  ChangePage page;
  orvel_source::Entry in_page;
  in_page.id = "acct7:g:m:m2";
  page.changes.push_back(Change::Entry{in_page});
  auto r = run(g->newest_inbox(page, loader({known("acct7:g:m:m1")})));
  ASSERT_TRUE(r) << r.error();

  ASSERT_EQ(asked_.size(), 1u);
  EXPECT_EQ(asked_[0], (std::vector<std::string>{"acct7:g:m:m1", "acct7:g:m:m2", "acct7:g:m:m3",
                                                 "acct7:g:m:m4", "acct7:g:m:m5"}));
  auto sent = http_->sent();
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_NE(
      sent[0].url.find("/gmail/v1/users/me/"
                       "messages?labelIds=INBOX&maxResults=16&fields=messages%28id%2CthreadId%29"),
      std::string::npos)
      << sent[0].url;
  EXPECT_EQ(sent[0].answer_limit, 262'144u);
  EXPECT_NE(sent[1].url.find("/messages/m3?format=metadata"), std::string::npos) << sent[1].url;
  EXPECT_NE(sent[2].url.find("/messages/m4?format=metadata"), std::string::npos) << sent[2].url;
  EXPECT_NE(sent[3].url.find("/messages/m5?format=metadata"), std::string::npos) << sent[3].url;

  EXPECT_EQ(entries_made(page.changes),
            (std::vector<std::string>{"acct7:g:m:m2", "acct7:g:m:m3", "acct7:g:m:m4"}));
  auto problems = all_of<Change::Problem>(page.changes);
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_EQ(problems[0].entry, "acct7:g:m:m4");
  const auto made = all_of<Change::Entry>(page.changes);
  EXPECT_EQ(made.back().value.boxes, std::vector<std::string>{"acct7:g:l:INBOX"});
  EXPECT_EQ(made.back().value.conversation, "acct7:g:t:t4");
  // Nothing is stamped with a generation.
  EXPECT_TRUE(all_of<Change::Seen>(page.changes).empty());

  // The loaded entry and those taken are the object's now.
  auto held = run([](Gmail& gm) -> boost::asio::awaitable<std::vector<std::string>> {
    auto e = co_await gm.entries.lock();
    std::vector<std::string> keys;
    for (const auto& [k, v] : *e) keys.push_back(k);
    co_return keys;
  }(*g));
  EXPECT_EQ(held, (std::vector<std::string>{"acct7:g:m:m1", "acct7:g:m:m3", "acct7:g:m:m4"}));
}

TEST_F(GmailNewestInbox, AFreshMessageYieldsItsLabels) {
  auto g = gmail();
  http_->answer(200, listing_json({Id{"m1", "t1"}}));
  http_->answer(200, message_json(Id{"m1", "t1"}));
  ChangePage page;
  auto r = run(g->newest_inbox(page, loader({})));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(entries_made(page.changes), std::vector<std::string>{"acct7:g:m:m1"});
  EXPECT_EQ(all_of<Change::Labels>(page.changes).size(), 1u);
}

TEST_F(GmailNewestInbox, Failures) {
  {
    // The list reader leaves such an item out: it never reaches a request path.
    SCOPED_TRACE("an id not of Gmail's form");
    auto g = gmail();
    http_->answer(200, listing_json({Id{"m/2", "t2"}, Id{"m1", "t1"}}));
    http_->answer(200, message_json(Id{"m1", "t1"}));
    ChangePage page;
    auto r = run(g->newest_inbox(page, loader({})));
    ASSERT_TRUE(r) << r.error();
    ASSERT_EQ(asked_.size(), 1u);
    EXPECT_EQ(asked_[0], std::vector<std::string>{"acct7:g:m:m1"});
    EXPECT_EQ(entries_made(page.changes), std::vector<std::string>{"acct7:g:m:m1"});
  }
  {
    SCOPED_TRACE("the loader");
    auto g = gmail();
    http_->answer(200, listing_json({Id{"m1", "t1"}}));
    ChangePage page;
    EntryLoader failing = [](std::vector<std::string>) -> Pending<std::vector<ReplicaEntry>> {
      co_return orvel_core::Err(SourceError(SourceError::Offline{}));
    };
    const auto before = http_->sent().size();
    auto r = run(g->newest_inbox(page, failing));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), SourceError(SourceError::Offline{}));
    EXPECT_EQ(http_->sent().size(), before + 1);  // the list alone
  }
  {
    SCOPED_TRACE("a read that fails for another reason");
    auto g = gmail();
    http_->answer(200, listing_json({Id{"m1", "t1"}}));
    http_->answer(403, std::string(kForbidden));
    ChangePage page;
    auto r = run(g->newest_inbox(page, loader({})));
    ASSERT_FALSE(r);
    EXPECT_TRUE(permission_denied(r.error())) << r.error();
  }
}

}  // namespace listing_cases
}  // namespace source_gmail
