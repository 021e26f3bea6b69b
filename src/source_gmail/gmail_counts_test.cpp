#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "source_gmail/gmail.hpp"
#include "source_gmail/gmail_testing.hpp"

namespace source_gmail {
namespace {

using namespace std::chrono_literals;
using orvel_source::PlaceCount;

const std::string kCountsNotFound =
    R"({"error":{"code":404,"message":"Requested entity was not found.","status":"NOT_FOUND"}})";

class GmailCounts : public testing::GmailFixture {
 protected:
  // The account is taken as checked, so that no profile read comes first.
  void checked() { api_->verified_address = "me@example.com"; }
  // Moves the last counting `age` into the past.
  void counted_ago(std::chrono::seconds age) { *api_->counted_at.lock() = http::Clock::now() - age; }
  std::vector<Change> count(Gmail& g) {
    std::vector<Change> changes;
    run(g.provider_counts(changes));
    return changes;
  }
};

std::string counts_json(std::uint64_t total, std::uint64_t unread) {
  return R"({"threadsTotal":)" + std::to_string(total) + R"(,"threadsUnread":)" +
         std::to_string(unread) + "}";
}

Change counts_change(std::string_view label, std::uint64_t total, std::uint64_t unread) {
  return Change::Counts{"acct7:g:l:" + std::string(label), total, unread, true};
}

TEST_F(GmailCounts, PlaceCountsReadsEachPlaceInOrder) {
  auto g = gmail("me@example.com");
  http_->answer(200, R"({"emailAddress":"ME@example.com","historyId":"5"})");
  http_->answer(200, counts_json(40, 2));
  http_->answer(200, counts_json(7, 0));
  const std::vector<std::string> places = {"acct7:g:l:INBOX", "acct7:g:l:Label_5"};
  auto r = run(g->place_counts(places));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, (std::vector<PlaceCount>{{"acct7:g:l:INBOX", 40, 2, true},
                                         {"acct7:g:l:Label_5", 7, 0, true}}));
  auto sent = http_->sent();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_NE(sent[0].url.find("/users/me/profile?"), std::string::npos) << sent[0].url;
  EXPECT_NE(sent[1].url.find("/users/me/labels/INBOX?fields=threadsTotal%2CthreadsUnread"),
            std::string::npos)
      << sent[1].url;
  EXPECT_NE(sent[2].url.find("/users/me/labels/Label_5?"), std::string::npos) << sent[2].url;
}

TEST_F(GmailCounts, PlaceCountsOfNoPlacesStillChecksTheAccount) {
  auto g = gmail("me@example.com");
  http_->answer(200, R"({"emailAddress":"you@example.com","historyId":"5"})");
  auto refused = run(g->place_counts({}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), SourceError(SourceError::Authorization{}));

  api_->verified_address.reset();
  http_->answer(200, R"({"emailAddress":"me@example.com","historyId":"5"})");
  auto r = run(g->place_counts({}));
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->empty());
  EXPECT_EQ(http_->sent().size(), 2u);
}

TEST_F(GmailCounts, PlaceCountsServesTheFirst64Places) {
  checked();
  std::vector<std::string> places;
  for (int i = 0; i < 65; ++i) places.push_back("acct7:g:l:Label_" + std::to_string(i));
  for (int i = 0; i < 65; ++i) http_->answer(200, counts_json(i, 0));
  auto r = run(gmail("me@example.com")->place_counts(places));
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->size(), 64u);
  EXPECT_EQ(r->back(), (PlaceCount{"acct7:g:l:Label_63", 63, 0, true}));
  EXPECT_EQ(http_->sent().size(), 64u);
}

TEST_F(GmailCounts, PlaceCountsRefusesWhatIsNoLabelOfTheAccount) {
  checked();
  const std::vector<std::string> bad = {"acct7:g:all", "acct8:g:l:INBOX", "acct7:g:l:",
                                        "acct7:g:l:a b", "acct7:g:m:m1"};
  for (const auto& place : bad) {
    SCOPED_TRACE(place);
    http_->answer(200, counts_json(1, 1));
    const std::vector<std::string> places = {"acct7:g:l:INBOX", place};
    auto r = run(gmail()->place_counts(places));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), SourceError(SourceError::Protocol{}));
  }
  // Only the good place before each bad one was asked for.
  EXPECT_EQ(http_->sent().size(), bad.size());
}

TEST_F(GmailCounts, PlaceCountsFailsWithTheFirstFailedRead) {
  checked();
  http_->answer(200, counts_json(3, 1));
  http_->answer(404, kCountsNotFound);
  const std::vector<std::string> places = {"acct7:g:l:INBOX", "acct7:g:l:Gone",
                                           "acct7:g:l:SENT"};
  auto r = run(gmail()->place_counts(places));
  ASSERT_FALSE(r);
  auto* p = std::get_if<SourceError::Provider>(&r.error().v);
  ASSERT_NE(p, nullptr) << r.error();
  EXPECT_EQ(p->value.kind, orvel_source::FailureKind::NotFound);
  EXPECT_EQ(http_->sent().size(), 2u);
}

TEST_F(GmailCounts, CountsAnswers) {
  struct Case {
    const char* name;
    std::string answer;
    std::optional<std::pair<std::uint64_t, std::uint64_t>> counts;  // none: refused
    bool over_cap = false;
  };
  const std::string exactly_cap = counts_json(8, 1) + std::string(4096 - counts_json(8, 1).size(), ' ');
  const std::vector<Case> cases = {
      {"both", counts_json(12, 4), std::pair<std::uint64_t, std::uint64_t>{12, 4}},
      {"no unread count", R"({"threadsTotal":9})", std::pair<std::uint64_t, std::uint64_t>{9, 0}},
      {"nothing", "{}", std::pair<std::uint64_t, std::uint64_t>{0, 0}},
      {"other keys", R"({"id":"INBOX","threadsUnread":2})",
       std::pair<std::uint64_t, std::uint64_t>{0, 2}},
      {"as an array", "[5,1]", std::pair<std::uint64_t, std::uint64_t>{5, 1}},
      {"a key twice", R"({"threadsTotal":1,"threadsTotal":2})", std::nullopt},
      {"a negative count", R"({"threadsTotal":-1})", std::nullopt},
      {"a count as text", R"({"threadsTotal":"4"})", std::nullopt},
      {"4096 bytes", exactly_cap, std::pair<std::uint64_t, std::uint64_t>{8, 1}},
      {"4097 bytes", exactly_cap + " ", std::nullopt, true},
  };
  checked();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    http_->answer(200, c.answer);
    const std::vector<std::string> places = {"acct7:g:l:INBOX"};
    auto r = run(gmail()->place_counts(places));
    if (!c.counts) {
      ASSERT_FALSE(r);
      if (c.over_cap)
        EXPECT_EQ(r.error(), SourceError(SourceError::Limit{}));
      else
        EXPECT_TRUE(std::holds_alternative<SourceError::Provider>(r.error().v)) << r.error();
      continue;
    }
    ASSERT_TRUE(r) << r.error();
    ASSERT_EQ(r->size(), 1u);
    EXPECT_EQ((*r)[0].total, c.counts->first);
    EXPECT_EQ((*r)[0].unread, c.counts->second);
  }
}

TEST_F(GmailCounts, ProviderCountsTakesACensusFirstThenTheInboxOnceAMinute) {
  auto g = gmail();
  http_->answer(200,
                R"({"labels":[{"id":"INBOX","name":"INBOX"},{"id":"a b","name":"Spaced"},)"
                R"({"id":"SENT","name":"SENT"}]})");
  http_->answer(200, counts_json(10, 3));
  http_->answer(200, counts_json(20, 0));
  std::vector<Change> changes = {Change::RemoveEntry{"acct7:g:m:m1"}};
  run(g->provider_counts(changes));
  EXPECT_EQ(changes, (std::vector<Change>{Change::RemoveEntry{"acct7:g:m:m1"},
                                          counts_change("INBOX", 10, 3),
                                          counts_change("SENT", 20, 0)}));
  auto sent = http_->sent();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_NE(sent[0].url.find("/users/me/labels?fields=labels%28id%2Cname%29"), std::string::npos)
      << sent[0].url;
  EXPECT_EQ(sent[0].answer_limit, 1'048'576u);
  EXPECT_NE(sent[1].url.find("/users/me/labels/INBOX?fields=threadsTotal%2CthreadsUnread"),
            std::string::npos)
      << sent[1].url;
  EXPECT_NE(sent[2].url.find("/users/me/labels/SENT?"), std::string::npos) << sent[2].url;

  // Within the minute nothing is counted, by this object or another on the client.
  EXPECT_TRUE(count(*g).empty());
  counted_ago(30s);
  EXPECT_TRUE(count(*gmail()).empty());
  counted_ago(59s);
  EXPECT_TRUE(count(*g).empty());
  EXPECT_EQ(http_->sent().size(), 3u);

  counted_ago(60s);
  http_->answer(200, counts_json(11, 2));
  EXPECT_EQ(count(*g), (std::vector<Change>{counts_change("INBOX", 11, 2)}));
  ASSERT_EQ(http_->sent().size(), 4u);
  EXPECT_NE(sent_url(3).find("/users/me/labels/INBOX?"), std::string::npos) << sent_url(3);
}

TEST_F(GmailCounts, ProviderCountsFallsBackToTheInbox) {
  auto g = gmail();
  http_->answer(404, kCountsNotFound);
  http_->answer(200, counts_json(4, 4));
  EXPECT_EQ(count(*g), (std::vector<Change>{counts_change("INBOX", 4, 4)}));
  // The census is not tried again on this client.
  counted_ago(61s);
  http_->answer(200, counts_json(5, 4));
  EXPECT_EQ(count(*g), (std::vector<Change>{counts_change("INBOX", 5, 4)}));
  auto sent = http_->sent();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_NE(sent[2].url.find("/users/me/labels/INBOX?"), std::string::npos) << sent[2].url;
}

TEST_F(GmailCounts, ProviderCountsSkipsALabelThatCannotBeCounted) {
  auto g = gmail();
  http_->answer(200, R"({"labels":[{"id":"INBOX"},{"id":"Label_1"},{"id":"SENT"}]})");
  http_->answer(200, counts_json(1, 0));
  http_->answer(404, kCountsNotFound);
  http_->answer(200, R"({"threadsTotal":"many"})");
  EXPECT_EQ(count(*g), (std::vector<Change>{counts_change("INBOX", 1, 0)}));
  EXPECT_EQ(http_->sent().size(), 4u);

  // Every read failing still counts as counting: the next minute is quiet.
  counted_ago(60s);
  http_->answer(404, kCountsNotFound);
  EXPECT_TRUE(count(*g).empty());
  EXPECT_TRUE(count(*g).empty());
  EXPECT_EQ(http_->sent().size(), 5u);
}

TEST_F(GmailCounts, ProviderCountsCensusStopsAt500Labels) {
  std::string labels = R"({"labels":[)";
  for (int i = 0; i < 501; ++i) labels += (i ? ",{\"id\":\"L" : "{\"id\":\"L") + std::to_string(i) + "\"}";
  labels += "]}";
  http_->answer(200, labels);
  for (int i = 0; i < 501; ++i) http_->answer(200, counts_json(i, 0));
  auto changes = count(*gmail());
  ASSERT_EQ(changes.size(), 500u);
  EXPECT_EQ(changes.back(), counts_change("L499", 499, 0));
  EXPECT_EQ(http_->sent().size(), 501u);
}

}  // namespace
}  // namespace source_gmail
