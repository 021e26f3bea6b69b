#include "orvel_core/data/conversations.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "orvel_core/data/digest_testing.hpp"
#include "orvel_core/data/directory.hpp"
#include "orvel_core/html_text.hpp"
#include "orvel_core/random.hpp"

namespace orvel_core::data {
namespace {

using conversations::Conv;
using conversations::File;
using conversations::Meeting;
using conversations::Msg;
using conversations::THREADS;

constexpr int64_t NOW = 1795168800000;  // 2026-11-20T10:00:00Z
constexpr int64_t HOUR = 3600000;

time::LocalClock clock_at(int64_t ms = NOW, int32_t offset_s = 0) {
  return time::LocalClock::fixed(ms, offset_s);
}

const model::Account& account(std::string_view id) {
  static const auto accounts = directory::accounts();
  for (const auto& a : accounts) {
    if (a.id == id) return a;
  }
  std::abort();
}

std::vector<int64_t> dates(const model::Thread& t) {
  std::vector<int64_t> out;
  for (const auto& m : *t.messages) out.push_back(m.date);
  return out;
}

std::vector<std::string> emails(const std::vector<model::Address>& list) {
  std::vector<std::string> out;
  for (const auto& a : list) out.push_back(a.email);
  return out;
}

std::vector<model::Thread> all_threads(uint32_t seed, const time::LocalClock& clock) {
  uint32_t state = seed;
  ThreadIds ids;
  std::vector<model::Thread> out;
  for (const auto& conv : THREADS) {
    out.push_back(script_thread(account(conv.account), conv, ids.next(), clock, state));
  }
  return out;
}

TEST(ConversationTable, FollowsTheOutline) {
  // Senders of each record in order, as cast keys.
  const std::vector<std::vector<std::string_view>> senders = {
      {"theo"},
      {"jonas"},
      {"priya"},
      {"jonas", "luis", "jonas"},
      {"sofia", "me", "sofia", "sofia"},
      {"theo", "me", "theo"},
      {"aiko", "me", "aiko"},
      {"nina"},
      {"ben"},
      {"priya"},
      {"oliver"},
      {"luis"},
      {"nadia", "chloe"},
      {"grace"},
      {"linda"},
      {"hannah"},
      {"raj"},
      {"rosa"},
      {"ingrid", "me", "ingrid"},
      {"daniel"},
      {"marcus"},
      {"rachel", "me"},
      {"fiona", "me"},
      {"omar", "me"},
      {"gus"},
      {"leo", "me", "leo"},
      {"wei"},
      {"tom"},
      {"felix"},
      {"chloe"},
      {"me", "clara"},
      {"erik", "me", "erik"},
      {"miriam", "me"},
      {"priya", "me"},
      {"edith"},
      {"theo", "me"},
      {"karl"},
      {"aiko", "priya"},
      {"maya", "me"},
      {"sofia"},
      {"ben", "me", "ben"},
      {"hannah"},
      {"amelie", "me", "amelie", "amelie", "me", "amelie"},
      {"gus", "me", "gus", "me", "gus", "gus", "me", "gus", "me", "gus"},
  };
  const std::set<size_t> unread = {1, 2, 3, 4, 5, 6, 8, 10, 11, 13, 14, 15, 17, 20};
  const std::set<size_t> starred = {7, 8, 19, 20, 32};
  const std::set<std::string_view> keys = [] {
    std::set<std::string_view> k = {"me"};
    for (const auto& p : directory::cast()) k.insert(p.key);
    return k;
  }();
  const std::set<std::string_view> account_keys = {"family", "work", "personal", "studio", "club"};

  ASSERT_EQ(THREADS.size(), senders.size());
  size_t messages = 0;
  for (size_t i = 0; i < THREADS.size(); ++i) {
    const Conv& c = THREADS[i];
    const size_t record = i + 1;
    SCOPED_TRACE(record);
    EXPECT_TRUE(account_keys.contains(c.account));
    EXPECT_EQ(c.unread, unread.contains(record));
    EXPECT_EQ(c.starred, starred.contains(record));
    EXPECT_EQ(c.late, record > 42);
    EXPECT_EQ(c.gaps.has_value(), record > 42);
    if (record > 1 && record <= 42) {
      EXPECT_GT(c.hours_ago, THREADS[i - 1].hours_ago);
    }
    ASSERT_EQ(c.messages.size(), senders[i].size());
    for (size_t m = 0; m < c.messages.size(); ++m) {
      const Msg& msg = c.messages[m];
      EXPECT_EQ(msg.from, senders[i][m]);
      if (msg.to) {
        for (auto k : *msg.to) EXPECT_TRUE(keys.contains(k)) << k;
      }
      for (auto k : msg.cc) EXPECT_TRUE(keys.contains(k)) << k;
      if (msg.html) {
        EXPECT_TRUE(msg.body.empty());
        EXPECT_GT(msg.html->size(), 400u);
      } else {
        EXPECT_GE(msg.body.size(), 10u);
        EXPECT_LE(msg.body.size(), 760u);
      }
    }
    messages += c.messages.size();
  }
  EXPECT_EQ(messages, 85u);
  EXPECT_EQ(THREADS[0].hours_ago, 0.3);
  EXPECT_EQ(THREADS[41].hours_ago, 1350);
  EXPECT_EQ(THREADS[42].hours_ago, 0.8);
  EXPECT_EQ(THREADS[43].hours_ago, 300);
  EXPECT_TRUE(THREADS[34].messages[0].html.has_value());
}

TEST(ConversationTable, NamesAgreeWithTheDirectory) {
  const std::string project(directory::CLIENT_PROJECT);
  const std::string cafe(directory::CAFE);
  EXPECT_EQ(THREADS[7].subject, cafe + " menu boards");
  EXPECT_EQ(THREADS[16].subject, "Website quote for " + std::string(directory::BIKE_SHOP));
  EXPECT_EQ(THREADS[19].subject, project + " rollout: field teams in March");
  EXPECT_EQ(THREADS[19].folder, directory::CLIENT_PROJECT_KEY);
  EXPECT_EQ(THREADS[19].messages[0].files[0].name,
            std::string(directory::CLIENT_PROJECT_KEY) + "-rollout-plan.xlsx");
  EXPECT_EQ(THREADS[24].subject, "Proof for " + cafe);
  EXPECT_EQ(THREADS[24].messages[0].files[0].name, "proof-copper-kettle.pdf");
  EXPECT_EQ(THREADS[32].subject, project + " contract, two comments");
  EXPECT_EQ(THREADS[32].folder, directory::CLIENT_PROJECT_KEY);
  EXPECT_EQ(THREADS[41].subject, "Welcome to " + std::string(directory::EMPLOYER));
  EXPECT_EQ(THREADS[42].subject, "A hanging sign for " + std::string(directory::BAKERY));
  EXPECT_EQ(THREADS[43].subject, "Print run for the " + cafe + " menu boards");
}

TEST(ConversationTable, TeamFlags) {
  const std::set<size_t> team = {1,  2,  3,  4,  5,  6,  7,  10, 11, 12, 13, 14, 16,
                                 21, 23, 24, 27, 30, 32, 34, 36, 37, 38, 39, 40, 42};
  const auto threads = all_threads(1, clock_at());
  for (size_t i = 0; i < threads.size(); ++i) {
    SCOPED_TRACE(i + 1);
    EXPECT_EQ(threads[i].team, team.contains(i + 1));
  }
}

TEST(ScriptThread, BuildsTheWholeTableDeterministically) {
  const auto clock = clock_at(NOW, 3600);
  const std::string first = testing::dump(all_threads(20261120, clock));
  EXPECT_EQ(first, testing::dump(all_threads(20261120, clock)));
  EXPECT_EQ(testing::fnv1a(first), 6740496989625260334u) << "digest of the scripted conversations";
  // The seed moves the spacing of the earlier messages, nothing else.
  const auto a = all_threads(1, clock);
  const auto b = all_threads(2, clock);
  bool moved = false;
  for (size_t i = 0; i < a.size(); ++i) {
    EXPECT_EQ(a[i].subject, b[i].subject);
    EXPECT_EQ(a[i].date, b[i].date);
    moved = moved || dates(a[i]) != dates(b[i]);
  }
  EXPECT_TRUE(moved);
}

// ---- Single records ----------------------------------------------------------

constexpr Msg ONE[] = {{.from = "sofia", .body = "Hello there."}};
constexpr Msg FOUR[] = {{.from = "sofia", .body = "one"},
                        {.from = "me", .body = "two"},
                        {.from = "sofia", .body = "three"},
                        {.from = "me", .body = "four"}};
constexpr double GAP_TWO[] = {2};
constexpr double GAPS_SURPLUS[] = {5, 7, 0.5};

TEST(ScriptThread, Times) {
  struct Case {
    std::string name;
    Conv conv;
    std::vector<int64_t> offsets;  // expected ms before now, oldest first; empty: drawn
    int draws;
  };
  const std::vector<Case> cases = {
      {"one message draws once",
       {.account = "personal", .messages = ONE, .hours_ago = 3},
       {3 * HOUR},
       1},
      {"gaps never draw",
       {.account = "personal", .messages = ONE, .hours_ago = 3, .gaps = std::span(GAP_TWO)},
       {3 * HOUR},
       0},
      {"missing early gaps are an hour",
       {.account = "personal", .messages = FOUR, .hours_ago = 0.5, .gaps = std::span(GAP_TWO)},
       {HOUR / 2 + 4 * HOUR, HOUR / 2 + 3 * HOUR, HOUR / 2 + 2 * HOUR, HOUR / 2},
       0},
      {"surplus leading gaps are ignored",
       {.account = "personal",
        .messages = std::span(FOUR).first(3),
        .hours_ago = 1,
        .gaps = std::span(GAPS_SURPLUS)},
       {HOUR + HOUR / 2 + 7 * HOUR, HOUR + HOUR / 2, HOUR},
       0},
      {"four messages draw four times",
       {.account = "personal", .messages = FOUR, .hours_ago = 10},
       {},
       4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    uint32_t state = 99;
    uint32_t reference = 99;
    for (int i = 0; i < c.draws; ++i) random::draw(reference);
    const auto t =
        script_thread(account("personal"), c.conv, model::ThreadId("t0001"), clock_at(), state);
    EXPECT_EQ(state, reference);
    if (!c.offsets.empty()) {
      std::vector<int64_t> want;
      for (auto o : c.offsets) want.push_back(NOW - o);
      EXPECT_EQ(dates(t), want);
    }
    EXPECT_EQ(t.date, t.messages->back().date);
  }
}

TEST(ScriptThread, DrawnGapsShortUpToFortyEightHoursLongAbove) {
  struct Case {
    double hours_ago;
    bool long_gaps;
  };
  for (const auto& c : std::vector<Case>{{0.3, false}, {48, false}, {48.001, true}, {300, true}}) {
    SCOPED_TRACE(c.hours_ago);
    const Conv conv{.account = "personal", .messages = FOUR, .hours_ago = c.hours_ago};
    for (uint32_t seed : {0u, 1u, 42u, 2463401483u, 379462424u}) {
      SCOPED_TRACE(seed);
      uint32_t state = seed;
      const auto got = dates(
          script_thread(account("personal"), conv, model::ThreadId("t0001"), clock_at(), state));
      // Replay the draws: newest first, the time written before each draw.
      uint32_t replay = seed;
      std::vector<int64_t> want(4);
      int64_t t = NOW - hours_ms(c.hours_ago);
      for (int k = 3; k >= 0; --k) {
        want[k] = t;
        const double u = random::draw(replay);
        const int64_t gap = c.long_gaps ? (static_cast<int64_t>(u * 29) + 2) * HOUR
                                        : hours_ms((static_cast<int64_t>(u * 6) + 1) * 0.35);
        if (k > 0) {
          EXPECT_TRUE(c.long_gaps ? gap >= 2 * HOUR && gap <= 30 * HOUR
                                  : gap >= 1260000 && gap <= 7559999);
        }
        t -= gap;
      }
      EXPECT_EQ(got, want);
    }
  }
}

constexpr std::string_view TO_ME[] = {"me"};
constexpr std::string_view CC_BEN[] = {"ben"};
constexpr Msg PEOPLE[] = {
    {.from = "sofia", .cc = CC_BEN, .body = "First, to everyone."},
    {.from = "me", .body = "Reply from the owner."},
    {.from = "chloe", .to = TO_ME, .body = "Only to the owner."},
    {.from = "chloe", .body = "To everyone again."},
};

TEST(ScriptThread, Recipients) {
  uint32_t state = 5;
  const auto t = script_thread(account("personal"),
                               {.account = "personal", .messages = PEOPLE, .hours_ago = 2},
                               model::ThreadId("t0009"), clock_at(), state);
  const auto& m = *t.messages;
  ASSERT_EQ(m.size(), 4u);
  const std::string owner = "maren.holt@lodemail.example";
  const std::string sofia = "sofia.marchetti@lodemail.example";
  const std::string chloe = "chloe.dubois@lodemail.example";
  // Participants: sofia, me (named in a to list), chloe; ben is only copied.
  EXPECT_EQ(emails(m[0].to), (std::vector<std::string>{owner, chloe}));
  EXPECT_EQ(emails(m[0].cc), (std::vector<std::string>{"benc@greenfieldenergy.example"}));
  EXPECT_EQ(emails(m[1].to), (std::vector<std::string>{sofia, chloe}));
  EXPECT_TRUE(m[1].cc.empty());
  EXPECT_EQ(emails(m[2].to), (std::vector<std::string>{owner}));
  EXPECT_EQ(emails(m[3].to), (std::vector<std::string>{sofia, owner}));
  EXPECT_EQ(m[1].from, (model::Address{"Maren Holt", owner}));
  for (size_t i = 0; i < m.size(); ++i) EXPECT_EQ(m[i].id, "t0009-m" + std::to_string(i));
}

TEST(ScriptThread, OwnerIsAParticipantEvenWhenNeverNamed) {
  uint32_t state = 5;
  const auto t =
      script_thread(account("work"), {.account = "work", .messages = ONE, .hours_ago = 2},
                    model::ThreadId("t0001"), clock_at(), state);
  EXPECT_EQ(emails(t.messages->front().to), (std::vector<std::string>{"maren@brightloom.example"}));
}

constexpr Msg OWNER_ONLY[] = {{.from = "me", .body = "Note to self, sent from work."}};
constexpr Msg WITH_COLLEAGUE[] = {{.from = "me", .body = "Question."},
                                  {.from = "jonas", .body = "Answer."}};
constexpr Msg UNKNOWN_SENDER[] = {{.from = "stranger", .body = "Hello from nowhere."}};

TEST(ScriptThread, Team) {
  model::Account shouty = account("work");
  shouty.address = "maren@BRIGHTLOOM.example";
  struct Case {
    std::string name;
    const model::Account* account;
    std::span<const Msg> messages;
    bool team;
  };
  const model::Account& work = account("work");
  const model::Account& club = account("club");
  const std::vector<Case> cases = {
      {"owner alone", &work, OWNER_ONLY, false},
      {"colleague", &work, WITH_COLLEAGUE, true},
      {"domains compare case-sensitively", &shouty, WITH_COLLEAGUE, false},
      {"outsider", &club, WITH_COLLEAGUE, false},
      {"unknown key", &work, UNKNOWN_SENDER, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    uint32_t state = 1;
    const auto t =
        script_thread(*c.account, {.account = "work", .messages = c.messages, .hours_ago = 1},
                      model::ThreadId("t0001"), clock_at(), state);
    EXPECT_EQ(t.team, c.team);
  }
}

constexpr File TWO_FILES[] = {{"a.pdf", 2400}, {"b.png", 1}};
constexpr Msg INVITE_ONLY[] = {{.from = "priya",
                                .body = "Meet?",
                                .invite = Meeting{.title = "Review",
                                                  .location = "Room 2",
                                                  .day = 1,
                                                  .minutes = 45,
                                                  .hour = 14,
                                                  .minute = 30}}};
constexpr Msg FILES_AND_INVITE[] = {
    {.from = "priya", .body = "Plain first."},
    {.from = "me",
     .body = "Files and an invite.",
     .files = TWO_FILES,
     .invite = Meeting{
         .title = "Sync", .location = "Video", .day = -2, .minutes = 30, .hour = 0, .minute = 0}}};

TEST(ScriptThread, AttachmentsAndInvitations) {
  // 23:30 local on 20 November at +02:00: today is the 20th locally, the 21st is day 1.
  const int64_t now = 1795168800000 + 11 * HOUR + HOUR / 2;  // 21:30Z
  const auto clock = clock_at(now, 2 * 3600);
  {
    uint32_t state = 3;
    const auto t =
        script_thread(account("work"), {.account = "work", .messages = INVITE_ONLY, .hours_ago = 9},
                      model::ThreadId("t0010"), clock, state);
    EXPECT_TRUE(t.attachment);
    EXPECT_TRUE(t.invite);
    const auto& m = t.messages->front();
    EXPECT_EQ(m.attachments,
              (std::vector<model::Attachment>{{"t0010-m0-ics", "invite.ics", 2048}}));
    ASSERT_TRUE(m.invite);
    // 2026-11-21 14:30 at +02:00 is 12:30Z.
    const int64_t start = 1795168800000 + 24 * HOUR + 2 * HOUR + HOUR / 2;
    EXPECT_EQ(*m.invite, (model::Invite{"Review", "Room 2", start, start + 45 * 60000}));
    EXPECT_GT(m.invite->start, clock.now_ms);
    EXPECT_LT(m.date, clock.now_ms);
  }
  {
    uint32_t state = 3;
    const auto t = script_thread(account("work"),
                                 {.account = "work", .messages = FILES_AND_INVITE, .hours_ago = 1},
                                 model::ThreadId("t0011"), clock, state);
    const auto& m = (*t.messages)[1];
    EXPECT_TRUE((*t.messages)[0].attachments.empty());
    EXPECT_EQ(m.attachments,
              (std::vector<model::Attachment>{{"t0011-m1-a0", "a.pdf", 2457600},
                                              {"t0011-m1-a1", "b.png", 1024},
                                              {"t0011-m1-ics", "invite.ics", 2048}}));
    EXPECT_EQ(m.invite->start, clock.instant(clock.day_of(now) - 2, 0, 0));
  }
  {
    uint32_t state = 3;
    const auto t =
        script_thread(account("work"), {.account = "work", .messages = ONE, .hours_ago = 1},
                      model::ThreadId("t0012"), clock, state);
    EXPECT_FALSE(t.attachment);
    EXPECT_FALSE(t.invite);
  }
}

constexpr std::string_view CARD =
    "<h2>Apple cake</h2><p>Bake at 180&deg;C.</p><script>x()</script>";
constexpr Msg QUOTES[] = {
    {.from = "sofia", .body = "First  message\n\nwith two paragraphs."},
    {.from = "rosa", .body = "Second.", .html = std::nullopt},
    {.from = "edith", .html = CARD},
    {.from = "me", .body = "Thanks!"},
};

TEST(ScriptThread, BodiesAndQuotes) {
  const auto clock = clock_at(NOW, -5 * 3600);
  uint32_t state = 11;
  const auto t = script_thread(
      account("personal"),
      {.account = "personal", .messages = QUOTES, .hours_ago = 2, .unread = true, .starred = true},
      model::ThreadId("t0003"), clock, state);
  const auto& m = *t.messages;
  EXPECT_FALSE(m[0].quoted);
  EXPECT_EQ(m[0].preview, "First message with two paragraphs.");
  EXPECT_EQ(m[0].body, model::Body(model::Body::Text{"First  message\n\nwith two paragraphs."}));
  EXPECT_EQ(m[0].text, "First  message\n\nwith two paragraphs.");
  // The first word of the sender's name, even when the name is a business.
  EXPECT_EQ(m[1].quoted->header, "On " + clock.day_month(m[0].date) + ", Sofia wrote:");
  EXPECT_EQ(m[1].quoted->text, m[0].text);
  EXPECT_EQ(m[2].quoted->header, "On " + clock.day_month(m[1].date) + ", Elm wrote:");
  EXPECT_EQ(m[2].body, model::Body(model::Body::Html{std::string(CARD)}));
  EXPECT_EQ(m[2].text, html_text::html_to_text(CARD));
  EXPECT_EQ(m[2].text.find("x()"), std::string::npos);
  EXPECT_EQ(m[3].quoted->header, "On " + clock.day_month(m[2].date) + ", Edith wrote:");
  EXPECT_EQ(m[3].quoted->text, m[2].text);
  EXPECT_TRUE(t.unread);
  EXPECT_TRUE(t.starred);
  EXPECT_EQ(t.category, model::Category::People);
  EXPECT_EQ(t.account, "personal");
}

TEST(ScriptThread, MailboxesAndEmptyRecord) {
  constexpr std::string_view MONEY[] = {"money"};
  uint32_t state = 1;
  const auto t =
      script_thread(account("personal"),
                    {.account = "personal", .folder = "archive", .labels = MONEY, .hours_ago = 1},
                    model::ThreadId("t0001"), clock_at(), state);
  EXPECT_EQ(t.mailboxes, (std::vector<model::MailboxId>{model::MailboxId("personal:money")}));
  EXPECT_TRUE(t.messages->empty());
  EXPECT_EQ(t.date, 0);
  EXPECT_EQ(state, 1u);
}

}  // namespace
}  // namespace orvel_core::data
