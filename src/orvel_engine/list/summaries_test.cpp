#include "orvel_engine/list/summaries.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orvel_engine/list/list_testing.hpp"

namespace orvel_engine::list {
namespace summaries_test {

using orvel_api::list::Participant;
using orvel_api::mail::Person;
using orvel_store::projection::Addresses;
using orvel_store::testing::kNow;

Person someone(std::string name, std::optional<std::string> address) {
  return Person{std::move(name), std::move(address)};
}

orvel_api::mail::Card card_of(std::string subject = "Hello", std::int64_t date = kNow - 86400000) {
  orvel_api::mail::Card c;
  c.account = "acct";
  c.id = "c";
  c.subject = std::move(subject);
  c.date = date;
  c.sender = "\"Ann Smith\"";
  c.sender_address = "ann@example.com";
  c.preview = "  line one\n\n line   two ";
  c.unread = true;
  c.unread_count = 2;
  return c;
}

const Owners kOwners = {{"acct", {"me@example.com", "me2@example.com"}}};

TEST(ListSummary, PeopleLeadAndParticipantsLine) {
  const Person me = someone("Me", "Me@Example.com ");
  const Person al = someone("Al Bundy", "al@x.org");
  const Person bo = someone("Bo Derek", "bo@x.org");
  struct Case {
    const char* name;
    Addresses addresses;
    bool outgoing = false;
    std::vector<Participant> people;
    std::string lead;
    std::string line;
  };
  std::vector<Case> cases = {
      {"written only by me: recipients once each, not senders",
       {.authors = {me}, .recipients = {al, me, al, bo}},
       false,
       {{"Al Bundy", "al@x.org", false, false}, {"Bo Derek", "bo@x.org", false, false}},
       "Al Bundy",
       "Al, Bo"},
      {"written only by me, no recipients, first_to",
       {.authors = {me}, .first_to = someone("Cat", "cat@x.org")},
       false,
       {{"Me", "Me@Example.com ", true, true}},
       "Cat",
       "me"},
      {"written only by me, no recipients, no first_to",
       {.authors = {me}},
       false,
       {{"Me", "Me@Example.com ", true, true}},
       "",
       "me"},
      {"authors with me among them",
       {.authors = {al, me}, .recipients = {bo}},
       false,
       {{"Al Bundy", "al@x.org", false, true}, {"Me", "Me@Example.com ", true, true}},
       "Al Bundy",
       "Al, me"},
      {"a relayed name is never me",
       {.authors = {someone("Me via Forms", "me@example.com")}},
       false,
       {{"Me via Forms", "me@example.com", false, true}},
       "Me via Forms",
       "Me via Forms"},
      {"a name with @ stays whole among several",
       {.authors = {someone("", "zed@x.org"), al}},
       false,
       {{"zed@x.org", "zed@x.org", false, true}, {"Al Bundy", "al@x.org", false, true}},
       "zed@x.org",
       "zed@x.org, Al"},
      {"a single participant keeps its whole name",
       {.authors = {al}},
       false,
       {{"Al Bundy", "al@x.org", false, true}},
       "Al Bundy",
       "Al Bundy"},
      {"no authors, no recipients",
       {},
       false,
       {},
       "",
       ""},
      {"outgoing: sent_to without own addresses, duplicates dropped",
       {.authors = {me}, .recipients = {bo}, .sent_to = {me, al, al, someone("Anon", std::nullopt),
                                                           someone("Anon", std::nullopt)}},
       true,
       {{"Al Bundy", "al@x.org", false, false},
        {"Anon", std::nullopt, false, false},
        {"Anon", std::nullopt, false, false}},
       "Al Bundy",
       "Al, Anon, Anon"},
      {"outgoing: sent only to me",
       {.authors = {me}, .recipients = {bo}, .sent_to = {me}},
       true,
       {{"Me", "Me@Example.com ", true, false}},
       "",
       "me"},
      {"outgoing without a sent message reads like any list",
       {.authors = {me}, .recipients = {bo}},
       true,
       {{"Bo Derek", "bo@x.org", false, false}},
       "Bo Derek",
       "Bo Derek"},
  };
  {
    Case ten{"ten authors: the first eight", {}, false, {}, "", ""};
    for (int i = 0; i < 10; ++i) {
      const std::string n = "P" + std::to_string(i);
      ten.addresses.authors.push_back(someone(n + " X", n + "@x.org"));
      if (i < 8) {
        ten.people.push_back({n + " X", n + "@x.org", false, true});
        ten.line += (i ? ", " : "") + n;
      }
    }
    ten.lead = "P0 X";
    cases.push_back(std::move(ten));
  }
  orvel_engine::list::testing::ListProfile p;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = summary_in(p.store(), card_of(), kNow, true, c.addresses, kOwners, c.outgoing);
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_EQ(s->people, c.people);
    EXPECT_EQ(s->lead, c.lead);
    EXPECT_EQ(s->participants, c.line);
    EXPECT_EQ(s->facts.unread, !c.outgoing);
    EXPECT_EQ(s->facts.unread_count, c.outgoing ? 0u : 2u);
  }
}

TEST(ListSummary, CardKeyMailboxesAndFresh) {
  orvel_engine::list::testing::ListProfile p;
  Addresses a{.authors = {someone("Al", "al@x.org")}, .boxes = {"acct:inbox", "acct:x"}};
  // An account without own addresses has no "me" and still builds.
  auto s = summary_in(p.store(), card_of(), kNow, false, a, Owners{}, false);
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->key, orvel_api::list::Key("acct", "c"));
  EXPECT_EQ(s->facts.sender, "Ann Smith");
  EXPECT_EQ(s->facts.preview, "line one line two");
  EXPECT_EQ(s->mailboxes, (std::vector<std::string>{"acct:inbox", "acct:x"}));
  EXPECT_FALSE(s->fresh);
  EXPECT_EQ(s->impostor, std::nullopt);
  EXPECT_EQ(s->signin, std::nullopt);

  auto long_preview = card_of();
  long_preview.preview = std::string(400, 'x');
  auto cut = summary_in(p.store(), long_preview, kNow, true, a, kOwners, false);
  ASSERT_TRUE(cut) << cut.error().message();
  EXPECT_EQ(cut->facts.preview, std::string(300, 'x'));
  EXPECT_TRUE(cut->fresh);
}

TEST(ListSummary, PreviewIsScanned) {
  orvel_engine::list::testing::ListProfile p;
  Addresses a{.authors = {someone("Al", "al@x.org")}, .boxes = {"acct:inbox"}};
  auto card = card_of();
  card.preview = "See <b>the plan</b> https://x.example/a &amp; [notes](http://x.example/n)\uFEFF";
  auto s = summary_in(p.store(), card, kNow, false, a, Owners{}, false);
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->facts.preview, "See the plan & notes");
}

TEST(ListSummary, SaysCode) {
  struct Case {
    const char* text;
    bool want;
  };
  const std::vector<Case> cases = {
      {"Your Passcode", true},  {"OTP inside", true},   {"password reset", true},
      {"decode this", true},    {"CODE", true},         {"otp", true},
      {"co de", false},         {"ot", false},          {"", false},
      {"pass word", false},     {"Hello there", false}, {"c\xc3\xb3" "de", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(says_code(c.text), c.want);
  }
}

TEST(ListSummary, WarningWindows) {
  struct Case {
    std::int64_t age;  // now − date, ms
    bool impostor;
    bool signin;
  };
  const std::vector<Case> cases = {
      {7200000, false, false}, {7199999, true, false},  {3600000, true, false},
      {3599999, true, true},   {0, true, true},         {-300000, true, true},
      {-300001, true, false},  {-3900000, true, false}, {-3900001, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.age);
    EXPECT_EQ(impostor_window(kNow, kNow - c.age), c.impostor);
    EXPECT_EQ(signin_window(kNow, kNow - c.age), c.signin);
  }
  EXPECT_FALSE(impostor_window(kNow, std::numeric_limits<std::int64_t>::min()));
  EXPECT_FALSE(signin_window(std::numeric_limits<std::int64_t>::min(), kNow));
}

TEST(ListSummaries, CardsOfTheScopeInOrderAtMost500) {
  orvel_engine::list::testing::ListProfile p;
  p.p.run("BEGIN");
  for (int i = 0; i < 501; ++i)
    p.add("k" + std::to_string(i), kNow - 1000 - i, "People", "A" + std::to_string(i), i % 2 == 0);
  p.p.run("COMMIT");
  p.publish();
  std::vector<orvel_api::list::Key> keys;
  for (int i = 500; i >= 0; --i) keys.emplace_back("acct", "k" + std::to_string(i));
  auto all = summaries(p.store(), "acct:archive", keys);
  ASSERT_TRUE(all) << all.error().message();
  ASSERT_EQ(all->size(), 500u);
  // The 501st key (k0) is left out; the rest keep key order.
  EXPECT_EQ(all->front().key, orvel_api::list::Key("acct", "k500"));
  EXPECT_EQ(all->back().key, orvel_api::list::Key("acct", "k1"));
  for (const auto& s : *all) {
    EXPECT_EQ(s.fresh, s.facts.unread);
    ASSERT_EQ(s.people.size(), 1u);
    EXPECT_TRUE(s.people[0].sender);
    EXPECT_EQ(s.mailboxes, (std::vector<std::string>{"acct:archive"}));
  }

  // Keys the scope does not hold are skipped.
  auto some = summaries(p.store(), "acct:inbox", {{"acct", "k3"}, {"acct", "nothing"}});
  ASSERT_TRUE(some) << some.error().message();
  EXPECT_TRUE(some->empty());
  auto none = summaries(p.store(), "acct:archive", {});
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_TRUE(none->empty());
}

TEST(ListSummaries, OneCardsOneAddressesStatementPerCall) {
  orvel_engine::list::testing::ListProfile p;
  for (int i = 0; i < 20; ++i) p.add("k" + std::to_string(i), kNow - 1000 - i, "People", "A");
  p.publish();
  std::vector<orvel_api::list::Key> keys;
  for (int i = 0; i < 20; ++i) keys.emplace_back("acct", "k" + std::to_string(i));
  auto seen = orvel_store::testing::statements_of(p.store(), [&] {
    auto r = summaries(p.store(), "acct:archive", keys);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->size(), 20u);
  });
  std::size_t keyed = 0;
  for (const auto& sql : seen) keyed += sql.starts_with("WITH keys(a,c)");
  EXPECT_EQ(keyed, 5u);  // one page_addresses call, whatever the number of keys
}

}  // namespace summaries_test
}  // namespace orvel_engine::list
