#include <gtest/gtest.h>

#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "source_gmail/gmail.hpp"
#include "source_gmail/gmail_testing.hpp"

namespace source_gmail {
namespace relist_cases {

ReplicaEntry stored(std::string id, std::vector<std::string> labels,
                    std::optional<std::string> generation = "old") {
  ReplicaEntry e;
  e.id = "acct7:g:m:" + id;
  e.date_ms = 1'600'000'000'000;
  e.generation = std::move(generation);
  for (auto& l : labels) e.labels.push_back("acct7:g:l:" + l);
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

cursor::Relist relisting(uint64_t at, std::vector<Id> fetch = {},
                         std::optional<std::string> page = {}) {
  return cursor::Relist{"gen2", "50", {"INBOX", "STARRED"}, at, std::move(page), std::move(fetch)};
}

std::vector<std::string_view> kinds(const std::vector<Change>& changes) {
  std::vector<std::string_view> out;
  for (const auto& c : changes)
    out.push_back(
        std::visit([](const auto& v) { return std::remove_cvref_t<decltype(v)>::tag; }, c.v));
  return out;
}

class GmailRelist : public testing::GmailFixture {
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
  static std::string message_json(const std::string& id, const std::string& labels) {
    return R"({"id":")" + id + R"(","threadId":"t)" + id + R"(","labelIds":[)" + labels +
           R"(],"historyId":"80","internalDate":"1700000000000",)"
           R"("snippet":"hi","payload":{"mimeType":"text/plain",)"
           R"("filename":"","headers":[{"name":"Subject","value":"Hello"},)"
           R"({"name":"From","value":"ann@example.com"}]}})";
  }
  static constexpr const char* kNotFound =
      R"({"error":{"code":404,"message":"Requested entity was not found.","status":"NOT_FOUND"}})";
  static constexpr const char* kBadId =
      R"({"error":{"code":400,"message":"Invalid id","status":"INVALID_ARGUMENT"}})";
  void found(const std::string& id, std::string labels = R"("INBOX")") {
    http_->answer(200, message_json(id, labels));
  }
  void not_found() { http_->answer(404, kNotFound); }
  // Reads run side by side: their answers go by the message they ask for.
  void found_at(const std::string& id, std::string labels = R"("INBOX")") {
    http_->answer_at("/messages/" + id + "?", 200, message_json(id, labels));
  }
  // The cursor a page ends with.
  static Cursor next_of(const orvel_source::ChangePage& page) {
    auto* m = std::get_if<orvel_source::PageEnd::More>(&page.end.v);
    EXPECT_NE(m, nullptr);
    if (m == nullptr) return {};
    auto c = Cursor::read(m->value);
    EXPECT_TRUE(c) << m->value;
    return c ? std::move(*c) : Cursor{};
  }
  static cursor::Relist relist_of(const orvel_source::ChangePage& page) {
    Cursor c = next_of(page);
    auto* r = std::get_if<Cursor::Relist>(&c.v);
    EXPECT_NE(r, nullptr);
    return r ? *r : cursor::Relist{};
  }
};

TEST_F(GmailRelist, AfterEveryListingTheSweepTakesOver) {
  auto g = gmail();
  Entries entries;
  auto page = run(g->relist(entries, relisting(3), 64));
  ASSERT_TRUE(page) << page.error();
  EXPECT_TRUE(page->changes.empty());
  EXPECT_EQ(next_of(*page), Cursor(Cursor::Sweep{"gen2", "50"}));
  EXPECT_TRUE(http_->sent().empty());

  // The last label still has its listing to do.
  listing({});
  auto last = run(g->relist(entries, relisting(2), 64));
  ASSERT_TRUE(last) << last.error();
  EXPECT_EQ(relist_of(*last).at, 3u);
  EXPECT_NE(sent_url(0).find("labelIds=STARRED"), std::string::npos) << sent_url(0);
}

TEST_F(GmailRelist, AllMailIsListedAgainstTheEntriesThenReadThenListedOn) {
  auto g = gmail();
  Entries entries = held({stored("k1", {"INBOX"}), stored("k2", {"INBOX"}, "gen2")});
  listing({"k1", "k2", "n1"}, "p2");
  auto first = run(g->relist(entries, relisting(0), 64));
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->changes,
            (std::vector<Change>{Change::Seen{"acct7:g:m:k1", "gen2"}}));
  EXPECT_EQ(entries.at("acct7:g:m:k1").generation, "gen2");
  cursor::Relist next = relist_of(*first);
  EXPECT_EQ(next.fetch, (std::vector<Id>{{"n1", "tn1"}}));
  EXPECT_EQ(next.page, "p2");
  EXPECT_EQ(next.at, 0u);
  EXPECT_NE(sent_url(0).find("/messages?includeSpamTrash=true&fields=messages%28id%2CthreadId%29%"
                             "2CnextPageToken&maxResults=500"),
            std::string::npos)
      << sent_url(0);
  EXPECT_EQ(sent_url(0).find("labelIds"), std::string::npos);
  EXPECT_EQ(sent_url(0).find("pageToken"), std::string::npos);
  EXPECT_EQ(http_->sent()[0].answer_limit, 2'097'152u);

  // What the listing found missing is read before it goes on; the message
  // is newer than the relisting's base, so its labels count as fresh.
  found("n1");
  auto read = run(g->relist(entries, next, 64));
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(kinds(read->changes),
            (std::vector<std::string_view>{"Collection", "Conversation", "Entry", "Labels",
                                           "Headers", "Seen"}));
  EXPECT_NE(sent_url(1).find("/messages/n1?format=metadata"), std::string::npos) << sent_url(1);
  cursor::Relist after = relist_of(*read);
  EXPECT_TRUE(after.fetch.empty());
  EXPECT_EQ(after.page, "p2");
  EXPECT_EQ(entries.at("acct7:g:m:n1").generation, "gen2");

  // The same object goes on with the listing's next page.
  listing({"n1"});
  auto end = run(g->relist(entries, after, 64));
  ASSERT_TRUE(end) << end.error();
  EXPECT_TRUE(end->changes.empty());
  cursor::Relist label = relist_of(*end);
  EXPECT_EQ(label.at, 1u);
  EXPECT_FALSE(label.page);
  EXPECT_TRUE(label.fetch.empty());
  EXPECT_NE(sent_url(2).find("&pageToken=p2"), std::string::npos) << sent_url(2);
}

TEST_F(GmailRelist, ALabelListingQueuesMessagesWhoseLabelsDisagree) {
  auto g = gmail();
  Entries entries = held({
      stored("a", {"INBOX"}),    // listed and filed: nothing to do
      stored("b", {"INBOX"}),    // filed here, not listed: lost the label
      stored("c", {"STARRED"}),  // listed, not filed here: gained it
      stored("d", {"STARRED"}),  // neither
  });
  listing({"a", "c", "n1"});
  auto page = run(g->relist(entries, relisting(1), 64));
  ASSERT_TRUE(page) << page.error();
  EXPECT_TRUE(page->changes.empty());
  cursor::Relist next = relist_of(*page);
  EXPECT_EQ(next.fetch, (std::vector<Id>{{"c", "tc"}, {"b", ""}}));
  EXPECT_EQ(next.at, 2u);
  EXPECT_FALSE(next.page);
  EXPECT_NE(sent_url(0).find("&labelIds=INBOX"), std::string::npos) << sent_url(0);
}

TEST_F(GmailRelist, ALabelSplitOverPagesComparesWithEveryPage) {
  auto g = gmail();
  Entries entries = held({stored("a", {"INBOX"}), stored("b", {"INBOX"})});
  listing({"a"}, "p2");
  auto first = run(g->relist(entries, relisting(1), 64));
  ASSERT_TRUE(first) << first.error();
  cursor::Relist next = relist_of(*first);
  EXPECT_TRUE(next.fetch.empty());
  EXPECT_EQ(next.page, "p2");
  listing({"b"});
  auto second = run(g->relist(entries, next, 64));
  ASSERT_TRUE(second) << second.error();
  cursor::Relist done = relist_of(*second);
  EXPECT_TRUE(done.fetch.empty());  // both were seen, on one page or the other
  EXPECT_EQ(done.at, 2u);
}

TEST_F(GmailRelist, AListingThisObjectDidNotBeginStartsOver) {
  Entries entries = held({stored("a", {"INBOX"})});
  struct Case {
    const char* name;
    std::optional<Relisting> slot;
    bool keeps_page;
  } cases[] = {
      {"no relisting here", std::nullopt, false},
      {"another relisting", Relisting{"gen1", "INBOX", {}}, false},
      {"another label", Relisting{"gen2", "STARRED", {}}, false},
      {"this listing", Relisting{"gen2", "INBOX", {"a"}}, true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto g = gmail();
    run([&]() -> boost::asio::awaitable<void> {
      auto slot = co_await g->relisting.lock();
      *slot = c.slot;
    }());
    const std::size_t before = http_->sent().size();
    listing({});
    auto page = run(g->relist(entries, relisting(1, {}, "p7"), 64));
    ASSERT_TRUE(page) << page.error();
    const std::string url = sent_url(before);
    EXPECT_EQ(url.find("pageToken=p7") != std::string::npos, c.keeps_page) << url;
    // Only the listing this object saw whole knows "a" was in it.
    EXPECT_EQ(relist_of(*page).fetch.empty(), c.keeps_page);
  }
}

TEST_F(GmailRelist, ALabelGoneFromTheServerListsAsEmpty) {
  const std::pair<int, std::string> refusals[] = {
      {404, R"({"error":{"code":404,"message":"Not Found","status":"NOT_FOUND"}})"},
      {400, R"({"error":{"code":400,"message":"Invalid label","status":"INVALID_ARGUMENT"}})"},
  };
  for (const auto& [status, body] : refusals) {
    SCOPED_TRACE(status);
    auto g = gmail();
    Entries entries = held({stored("b", {"INBOX"})});
    http_->answer(status, body);
    auto page = run(g->relist(entries, relisting(1), 64));
    ASSERT_TRUE(page) << page.error();
    cursor::Relist next = relist_of(*page);
    EXPECT_EQ(next.at, 2u);
    EXPECT_EQ(next.fetch, (std::vector<Id>{{"b", ""}}));
  }

  // Not so for all mail.
  auto g = gmail();
  Entries entries;
  not_found();
  auto all = run(g->relist(entries, relisting(0), 64));
  EXPECT_FALSE(all);
}

TEST_F(GmailRelist, ReadsTakeTheLimitAndClassifyEachMessage) {
  auto g = gmail();
  Entries entries = held({stored("a", {"INBOX"}), stored("b", {"INBOX"}), stored("c", {"INBOX"})});
  // "a" lost INBOX, "b" is gone, "c" cannot be read; "d" waits for the next call.
  found_at("a", R"("STARRED")");
  http_->answer_at("/messages/b?", 404, kNotFound);
  http_->answer_at("/messages/c?", 400, kBadId);
  auto page = run(g->relist(
      entries, relisting(2, {{"a", "ta"}, {"b", ""}, {"c", ""}, {"d", ""}}), 3));
  ASSERT_TRUE(page) << page.error();
  EXPECT_EQ(entries.at("acct7:g:m:a").labels, (std::vector<std::string>{"acct7:g:l:STARRED"}));
  EXPECT_EQ(entries.at("acct7:g:m:a").generation, "gen2");
  EXPECT_FALSE(entries.contains("acct7:g:m:b"));
  EXPECT_EQ(entries.at("acct7:g:m:c").generation, "gen2");
  // The unreadable one stays filed where it was.
  EXPECT_EQ(entries.at("acct7:g:m:c").labels, (std::vector<std::string>{"acct7:g:l:INBOX"}));
  // Changes follow the order of the reads asked for.
  std::vector<std::string> outline;
  for (const auto& c : page->changes) {
    if (auto* l = std::get_if<Change::Labels>(&c.v)) outline.push_back("labels:" + l->entry);
    if (auto* r = std::get_if<Change::RemoveEntry>(&c.v)) outline.push_back("remove:" + r->entry);
    if (auto* p = std::get_if<Change::Problem>(&c.v))
      outline.push_back("problem:" + p->entry + ":" + p->reason);
  }
  EXPECT_EQ(outline, (std::vector<std::string>{"labels:acct7:g:m:a", "remove:acct7:g:m:b",
                                               "problem:acct7:g:m:c:unreadableMessage"}));
  cursor::Relist next = relist_of(*page);
  EXPECT_EQ(next.fetch, (std::vector<Id>{{"d", ""}}));
  EXPECT_EQ(next.at, 2u);
  EXPECT_EQ(http_->sent().size(), 3u);

  // A limit of 0 still reads one.
  found("d");
  auto one = run(g->relist(entries, next, 0));
  ASSERT_TRUE(one) << one.error();
  EXPECT_TRUE(relist_of(*one).fetch.empty());
  EXPECT_EQ(http_->sent().size(), 4u);
}

TEST_F(GmailRelist, ManyReadsRunSideBySideAndAreTakenInOrder) {
  auto g = gmail();
  Entries entries;
  std::vector<Id> fetch;
  std::vector<std::string> want;
  for (int i = 0; i < 9; ++i) {
    std::string id = "n" + std::to_string(9 - i);  // not in id order
    fetch.push_back(Id{id, ""});
    want.push_back("acct7:g:m:" + id);
    found_at(id);
  }
  auto page = run(g->relist(entries, relisting(1, fetch), 64));
  ASSERT_TRUE(page) << page.error();
  std::vector<std::string> taken;
  for (const auto& c : page->changes)
    if (auto* e = std::get_if<Change::Entry>(&c.v)) taken.push_back(e->value.id);
  EXPECT_EQ(taken, want);
  EXPECT_EQ(http_->left(), 0u);
  EXPECT_TRUE(relist_of(*page).fetch.empty());
}

TEST_F(GmailRelist, AReadFailureOfTheWholeCallEndsIt) {
  auto g = gmail();
  Entries entries;
  // Nothing is scripted: every attempt fails in transport.
  auto page = run(g->relist(entries, relisting(1, {{"a", ""}}), 64));
  EXPECT_FALSE(page);

  // An id that may not go into a request path never reaches the server; its
  // message is recorded as unreadable and the relisting goes on.
  const std::size_t sent = http_->sent().size();
  auto bad = run(g->relist(entries, relisting(1, {{"../x", ""}}), 64));
  ASSERT_TRUE(bad) << bad.error();
  EXPECT_EQ(http_->sent().size(), sent);
  EXPECT_TRUE(entries.contains("acct7:g:m:../x"));
}

}  // namespace relist_cases
}  // namespace source_gmail
