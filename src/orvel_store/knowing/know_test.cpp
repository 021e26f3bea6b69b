// The rows behind the briefing and questions over mail: which conversations
// wait on a reply, the briefing's waiting filter and question terms as
// full-text expressions.

#include "orvel_store/knowing/know.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orvel_api/list_outcome.hpp"
#include "orvel_store/knowing/knowledge.hpp"
#include "orvel_store/pages_testing.hpp"
#include "orvel_store/queries/queries.hpp"
#include "orvel_store/search/searcher.hpp"

namespace orvel_store {
namespace know_rows_test {
namespace {

using namespace know;
using testing::kNow;
using testing::kOneDay;

// A profile whose account "acct" is me@example.com; conversation `id` holds
// one message from `from` to `to`, with `text` as its readable body.
struct Waits : testing::Pages {
  void said(const std::string& id, std::int64_t date, const std::string& from, const std::string& to,
            const std::string& text, std::vector<std::string> boxes = {"acct:inbox"}) {
    const std::string entry = id + "." + std::to_string(count("SELECT count(*) FROM entries") + 1);
    if (count("SELECT count(*) FROM conversations WHERE id='" + id + "'") == 0) conversation(id, date);
    run("UPDATE conversations SET last_ms=max(last_ms," + std::to_string(date) + ") WHERE id='" + id + "'");
    mail({.id = entry, .conversation = id, .date = date, .boxes = std::move(boxes), .author = "X",
          .endpoint = from, .preview = "preview"});
    auto r = c.execute("INSERT INTO recipients VALUES('acct',?1,'to',0,'',?2)", entry, to);
    ASSERT_TRUE(r) << r.error().message();
    auto p = c.execute("INSERT INTO parts(a,entry,id,mime,filename,size,downloadable,readable) "
                       "VALUES('acct',?1,'1','text/plain',NULL,1,1,?2)",
                       entry, text);
    ASSERT_TRUE(p) << p.error().message();
  }

  std::vector<std::string> ids(bool sent) {
    auto got = s.knowledge().waiting(sent, kNow);
    EXPECT_TRUE(got) << got.error().message();
    std::vector<std::string> out;
    if (got)
      for (const auto& [a, id, at] : *got) out.push_back(id);
    return out;
  }
};

constexpr std::string_view kAsk = "Could you send me the figures by Friday?";

TEST(KnowWaiting, ConversationsWaitingOnThePerson) {
  Waits p;
  p.said("recent", kNow - kOneDay, "ann@example.com", "me@example.com", std::string(kAsk));
  p.said("old", kNow - 15 * kOneDay, "ann@example.com", "me@example.com", std::string(kAsk));
  p.said("edge", kNow - 14 * kOneDay, "ann@example.com", "ME@example.com ", std::string(kAsk));
  p.said("no question", kNow - kOneDay, "ann@example.com", "me@example.com", "Thanks, all done.");
  p.said("not to me", kNow - kOneDay, "ann@example.com", "team@example.com", std::string(kAsk));
  p.said("archived", kNow - kOneDay, "ann@example.com", "me@example.com", std::string(kAsk), {"acct:archive"});
  p.said("answered", kNow - 2 * kOneDay, "ann@example.com", "me@example.com", std::string(kAsk));
  p.said("answered", kNow - kOneDay, " Me@Example.com", "ann@example.com", "Sure, here they are.");
  // A draft of the person's answer does not answer the question yet.
  p.said("drafted", kNow - 2 * kOneDay, "ann@example.com", "me@example.com", std::string(kAsk));
  p.said("drafted", kNow - kOneDay, "me@example.com", "ann@example.com", "Working on it",
         {"acct:inbox", "acct:drafts"});
  p.publish();
  EXPECT_EQ(p.ids(false), (std::vector<std::string>{"drafted", "recent", "edge"}));
}

TEST(KnowWaiting, TriageWaitsOnRecentQuestionsOnly) {
  Waits p;
  p.said("old", kNow - 20 * kOneDay, "ann@example.com", "me@example.com", std::string(kAsk));
  p.said("new", kNow - kOneDay, "ann@example.com", "me@example.com", std::string(kAsk));
  p.publish();
  auto facts = p.s.queries().conversation_triage({{"acct", "old"}, {"acct", "new"}}, kNow);
  ASSERT_TRUE(facts) << facts.error().message();
  ASSERT_EQ(facts->size(), 2u);
  EXPECT_FALSE((*facts)[0].awaiting_my_reply) << "a question of 20 days ago no longer waits";
  EXPECT_TRUE((*facts)[1].awaiting_my_reply);
}

TEST(KnowWaiting, ConversationsThePersonWaitsIn) {
  Waits p;
  p.said("asked", kNow - 30 * kOneDay, "me@example.com", "ann@example.com", std::string(kAsk), {"acct:sent"});
  p.said("long ago", kNow - 40 * kOneDay, "me@example.com", "ann@example.com", std::string(kAsk), {"acct:sent"});
  p.said("replied", kNow - 3 * kOneDay, "me@example.com", "ann@example.com", "Any news?", {"acct:sent"});
  p.said("replied", kNow - 2 * kOneDay, "ann@example.com", "me@example.com", "Yes.");
  p.publish();
  EXPECT_EQ(p.ids(true), (std::vector<std::string>{"asked"}));
  auto got = p.s.knowledge().waiting(true, kNow);
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ(std::get<0>(got->front()), "acct");
  EXPECT_EQ(std::get<2>(got->front()), kNow - 30 * kOneDay);
}

TEST(KnowMorning, TheBriefingsLists) {
  Waits p;
  const std::int64_t since = kNow - 12 * 3600000;
  const std::int64_t today = kNow - 3600000;
  const std::int64_t tomorrow = kNow + 20 * 3600000;
  p.said("fresh", kNow - 3600000, "ann@example.com", "me@example.com", "Hello there");
  p.said("doubted", kNow - 1800000, "bank@example.com", "me@example.com", "Verify your account");
  p.said("stale", kNow - 2 * kOneDay, "cy@example.com", "me@example.com", "Old news");
  p.run("UPDATE entries SET unread=1");
  p.said("asked", kNow - 3 * kOneDay, "me@example.com", "bo@example.com", "Any news?", {"acct:sent"});
  p.said("just asked", kNow - 3600000, "me@example.com", "bo@example.com", "And now?", {"acct:sent"});
  p.said("meeting", kNow - 5 * kOneDay, "di@example.com", "me@example.com", "Invitation", {"acct:archive"});
  p.run("INSERT INTO invites SELECT a,id,'Standup'," + std::to_string(kNow + 3600000) + "," +
        std::to_string(kNow + 7200000) + ",'' FROM entries WHERE conversation='meeting'");
  p.said("snoozed", kNow - 4 * kOneDay, "eve@example.com", "me@example.com", "Later", {"acct:archive"});
  p.run("INSERT INTO snoozes(a,conversation,until_ms,at_ms,label) VALUES('acct','snoozed'," +
        std::to_string(kNow + 3600000) + ",1,'later')");
  // A conversation of drafts only has nothing to describe.
  p.said("drafts", kNow - 3 * kOneDay, "me@example.com", "bo@example.com", "unsent", {"acct:drafts"});
  p.publish();

  know::Doubt doubt{[](std::string_view, std::string_view, std::string_view, std::optional<std::string_view> address,
                       std::string_view) { return address && *address == "bank@example.com"; }};
  auto brief = p.s.knowledge().morning(since, today, tomorrow, kNow, doubt);
  ASSERT_TRUE(brief) << brief.error().message();
  const auto keys = [](const std::vector<Named>& items) {
    std::vector<std::string> out;
    for (const auto& n : items) out.push_back(n.key.id);
    return out;
  };
  EXPECT_EQ(keys(brief->overnight), (std::vector<std::string>{"fresh"}));
  EXPECT_EQ(brief->overnight_total, 1u);
  ASSERT_EQ(brief->overnight.size(), 1u);
  EXPECT_EQ(brief->overnight[0].address, "ann@example.com");
  EXPECT_EQ(brief->overnight[0].name, "X");
  EXPECT_EQ(brief->overnight[0].subject, "title");
  EXPECT_EQ(keys(brief->today), (std::vector<std::string>{"meeting"}));
  EXPECT_EQ(keys(brief->back), (std::vector<std::string>{"snoozed"}));
  EXPECT_EQ(keys(brief->waiting), (std::vector<std::string>{"asked"}));
  EXPECT_EQ(brief->waiting_total, 1u);
}

TEST(KnowPassages, QuestionsFindTheirPassages) {
  Waits p;
  p.said("trip", kNow - kOneDay, "ann@example.com", "me@example.com",
         "Hi. The flight to Lisbon leaves at 9am on Friday. Bring your passport.");
  p.said("other", kNow - kOneDay, "bo@example.com", "me@example.com", "Lunch is at noon.");
  p.said("draft", kNow, "me@example.com", "ann@example.com", "My flight to Lisbon is booked.", {"acct:drafts"});
  for (;;) {
    auto left = p.s.searcher().index_dirty(1000);
    ASSERT_TRUE(left) << left.error().message();
    if (*left == 0) break;
  }
  auto found = p.s.knowledge().ask_passages("When does the flight to Lisbon leave?", kNow, 4);
  ASSERT_TRUE(found) << found.error().message();
  ASSERT_EQ(found->size(), 1u);
  const auto& first = found->front();
  EXPECT_EQ(first.conversation, "trip");
  EXPECT_EQ(first.address, "ann@example.com");
  EXPECT_EQ(first.name, "X");
  EXPECT_NE(first.text.find("Lisbon"), std::string::npos) << first.text;
  EXPECT_EQ(first.date_ms, kNow - kOneDay);

  auto nothing = p.s.knowledge().ask_passages("?!", kNow, 4);
  ASSERT_TRUE(nothing);
  EXPECT_TRUE(nothing->empty());
}

TEST(KnowWaiting, TheBriefingKeepsWhatWaitedBeforeItsBound) {
  const std::vector<Waiting> waits = {{"a", "c1", 5}, {"a", "c2", 10}, {"b", "c3", 3}, {"a", "c4", 11}};
  EXPECT_EQ(before(waits, 10), (std::vector<Waiting>{{"a", "c1", 5}, {"b", "c3", 3}}));
  EXPECT_TRUE(before(waits, 3).empty());
  EXPECT_EQ(before(waits, 12), waits);
}

TEST(KnowTerms, QuestionTermsAsFullTextExpressions) {
  struct Case {
    std::string_view term;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {"?!", std::nullopt},
      {"", std::nullopt},
      {"tax", "\"tax\""},
      {"Taxes", "\"Taxes\"*"},
      {"Café", "\"Café\"*"},
      {"tax return", "\"tax return\""},
      {"e-mail", "\"e mail\""},
      {"\"quoted\"", "\"quoted\"*"},
      {"a\"b", "\"a b\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.term);
    EXPECT_EQ(term_expr(c.term), c.want);
  }
}

}  // namespace
}  // namespace know_rows_test
}  // namespace orvel_store
