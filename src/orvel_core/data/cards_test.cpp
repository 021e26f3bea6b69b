#include "orvel_core/data/cards.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orvel_core/data/digest_testing.hpp"
#include "orvel_core/data/directory.hpp"
#include "orvel_core/json/json.hpp"

namespace orvel_core::data::cards {
namespace {

using model::Category;

constexpr int64_t NOW = 1795168800000;  // 2026-11-20T10:00:00Z
constexpr int64_t MINUTE = 60000;
constexpr int64_t HOUR = 60 * MINUTE;

std::vector<model::Thread> build(const time::LocalClock& clock,
                                 const std::vector<model::Account>& accounts,
                                 std::string_view owner, ThreadIds& ids) {
  return threads(clock, accounts, owner, [&] { return ids.next(); });
}

std::vector<model::Thread> build(const time::LocalClock& clock) {
  ThreadIds ids;
  return build(clock, directory::accounts(), directory::OWNER, ids);
}

const std::string& html_of(const model::Thread& t) {
  return std::get<model::Body::Html>(t.messages->front().body.v).value;
}

const std::string& text_of(const model::Thread& t) {
  return std::get<model::Body::Text>(t.messages->front().body.v).value;
}

// The text between `before` and the next `after`.
std::string between(const std::string& s, std::string_view before, std::string_view after) {
  const auto a = s.find(before);
  if (a == std::string::npos) return {};
  const auto b = s.find(after, a + before.size());
  return s.substr(a + before.size(), b - a - before.size());
}

TEST(Cards, TenThreadsInOrder) {
  struct Want {
    std::string account;
    int64_t age;
    bool unread;
    Category category;
    std::string subject;
    bool html;
  };
  const std::vector<Want> want = {
      {"personal", 75 * MINUTE, true, Category::Notifications, "Your Notely sign-in code", false},
      {"personal", 1 * MINUTE, true, Category::Notifications, "Sign in to Tallyboard", true},
      {"personal", 4 * MINUTE, true, Category::Notifications,
       "Your Meridian Bank verification code", false},
      {"personal", 7 * MINUTE, true, Category::Notifications, "Your Forgekit device code", false},
      {"personal", 160 * MINUTE, true, Category::Notifications,
       "Your trip to New York: confirmation R5J8TW", true},
      {"personal", 6 * HOUR, false, Category::Notifications, "Your tickets for The Paper Moths",
       true},
      {"studio", 5 * HOUR, true, Category::Receipts, "Invoice INV-2041 from Marlow Finch Studio",
       false},
      {"personal", 50 * MINUTE, true, Category::People, "Quick favour", false},
      {"personal", 4 * HOUR, true, Category::Notifications, "Your Lodemail password expires today",
       false},
      {"personal", 35 * MINUTE, true, Category::Newsletters,
       "The Workbench Letter: the quiet tools", true},
  };
  const auto accounts = directory::accounts();
  const auto got = build(time::LocalClock::fixed(NOW, 3600));
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(want[i].subject);
    const auto& t = got[i];
    EXPECT_EQ(t.id, thread_id(i + 1));
    EXPECT_EQ(t.account, want[i].account);
    EXPECT_EQ(t.subject, want[i].subject);
    EXPECT_EQ(t.date, NOW - want[i].age);
    EXPECT_EQ(t.unread, want[i].unread);
    EXPECT_EQ(t.category, want[i].category);
    EXPECT_FALSE(t.team || t.starred || t.attachment || t.invite);
    EXPECT_EQ(t.mailboxes,
              (std::vector<model::MailboxId>{model::MailboxId(want[i].account + ":inbox")}));
    ASSERT_EQ(t.messages->size(), 1u);
    const auto& m = t.messages->front();
    EXPECT_EQ(m.id, t.id.value + "-m0");
    const std::string address =
        want[i].account == "studio" ? "maren@wrenfield.example" : "maren.holt@lodemail.example";
    EXPECT_EQ(m.to, (std::vector<model::Address>{{"Maren Holt", address}}));
    EXPECT_TRUE(m.cc.empty());
    EXPECT_TRUE(m.attachments.empty());
    EXPECT_FALSE(m.quoted || m.invite);
    EXPECT_EQ(m.date, t.date);
    EXPECT_EQ(std::holds_alternative<model::Body::Html>(m.body.v), want[i].html);
    EXPECT_EQ(m.text, body_text(m.body));
    EXPECT_EQ(m.preview, preview(m.text));
  }
}

TEST(Cards, CardsOfMissingAccountsAreDroppedWithoutAnId) {
  struct Case {
    std::string name;
    std::vector<std::string> keep;
    size_t count;
    std::string first_subject;
  };
  const std::vector<Case> cases = {
      {"no studio", {"personal", "work", "family", "club"}, 9, "Your Notely sign-in code"},
      {"only studio", {"studio"}, 1, "Invoice INV-2041 from Marlow Finch Studio"},
      {"none", {"work"}, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<model::Account> accounts;
    for (const auto& a : directory::accounts()) {
      for (const auto& k : c.keep) {
        if (a.id == k) accounts.push_back(a);
      }
    }
    ThreadIds ids;
    const auto got = build(time::LocalClock::fixed(NOW, 0), accounts, directory::OWNER, ids);
    EXPECT_EQ(ids.count(), c.count);
    ASSERT_EQ(got.size(), c.count);
    for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].id, thread_id(i + 1));
    if (!got.empty()) {
      EXPECT_EQ(got[0].subject, c.first_subject);
    }
  }
}

TEST(Cards, BookingTimesCarryFixedSuffixesWhateverTheZone) {
  struct Case {
    int32_t offset_s;
    std::string departure, arrival, concert, due;
  };
  const std::vector<Case> cases = {
      // Local 10:00 on the 20th.
      {0, "2026-11-23T09:30:00-08:00", "2026-11-23T18:05:00-05:00", "2026-12-02T20:00:00-05:00",
       "December 6, 2026"},
      // Local 02:00 on the 20th.
      {-8 * 3600, "2026-11-23T09:30:00-08:00", "2026-11-23T18:05:00-05:00",
       "2026-12-02T20:00:00-05:00", "December 6, 2026"},
      // Local 23:00 on the 20th.
      {13 * 3600, "2026-11-23T09:30:00-08:00", "2026-11-23T18:05:00-05:00",
       "2026-12-02T20:00:00-05:00", "December 6, 2026"},
      // Local 23:00 on the 19th: every date a day earlier.
      {-11 * 3600, "2026-11-22T09:30:00-08:00", "2026-11-22T18:05:00-05:00",
       "2026-12-01T20:00:00-05:00", "December 5, 2026"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.offset_s);
    const auto got = build(time::LocalClock::fixed(NOW, c.offset_s));
    const std::string& flight = html_of(got[4]);
    EXPECT_EQ(between(flight, "\"departureTime\":\"", "\""), c.departure);
    EXPECT_EQ(between(flight, "\"arrivalTime\":\"", "\""), c.arrival);
    EXPECT_EQ(between(html_of(got[5]), "\"startDate\":\"", "\""), c.concert);
    EXPECT_EQ(between(text_of(got[6]), "Due date: ", "\n"), c.due);
  }
}

TEST(Cards, DatesRollOverTheYear) {
  const auto clock = time::LocalClock::fixed(1797809400000, 0);  // 2026-12-20T23:30Z
  const auto got = build(clock);
  EXPECT_EQ(between(html_of(got[4]), "\"departureTime\":\"", "\""), "2026-12-23T09:30:00-08:00");
  EXPECT_NE(got[4].messages->front().text.find("Departs December 23, 2026 at 9:30 AM"),
            std::string::npos);
  EXPECT_EQ(between(html_of(got[5]), "\"startDate\":\"", "\""), "2027-01-01T20:00:00-05:00");
  EXPECT_NE(got[5].messages->front().text.find("January 1, 2027 \xC2\xB7 doors 7:30 PM"),
            std::string::npos);
  EXPECT_EQ(between(text_of(got[6]), "Due date: ", "\n"), "January 5, 2027");
}

TEST(Cards, StructuredDataStaysOutOfTheText) {
  const auto got = build(time::LocalClock::fixed(NOW, 0));
  struct Case {
    size_t index;
    std::string head;
    std::string first_line;
  };
  const std::vector<Case> cases = {
      {4,
       "{\"@context\":\"http://schema.org\",\"@type\":\"FlightReservation\","
       "\"reservationNumber\":\"R5J8TW\",\"underName\":{\"@type\":\"Person\",\"name\":"
       "\"Maren Holt\"},\"reservationFor\":{\"@type\":\"Flight\",\"flightNumber\":\"418\","
       "\"airline\":{\"@type\":\"Airline\",\"name\":\"Skylark Airways\",\"iataCode\":\"YL\"},"
       "\"departureAirport\":{\"@type\":\"Airport\",\"name\":\"San Francisco\","
       "\"iataCode\":\"SFO\"},\"departureTime\":",
       "Your trip is booked"},
      {5,
       "{\"@context\":\"http://schema.org\",\"@type\":\"EventReservation\","
       "\"reservationNumber\":\"TK-58316\",\"underName\":{\"@type\":\"Person\",\"name\":"
       "\"Maren Holt\"},\"reservationFor\":{\"@type\":\"MusicEvent\",\"name\":"
       "\"The Paper Moths\",\"startDate\":",
       "You're going to The Paper Moths"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.index);
    const std::string& html = html_of(got[c.index]);
    ASSERT_TRUE(html.starts_with("<script type=\"application/ld+json\">"));
    const std::string ld = between(html, "<script type=\"application/ld+json\">", "</script>");
    EXPECT_TRUE(ld.starts_with(c.head)) << ld;
    EXPECT_TRUE(json::parse(ld).has_value());
    const auto& m = got[c.index].messages->front();
    EXPECT_TRUE(m.text.starts_with(c.first_line)) << m.text;
    EXPECT_EQ(m.text.find("schema.org"), std::string::npos);
    EXPECT_EQ(m.preview.find("@type"), std::string::npos);
  }
  EXPECT_NE(html_of(got[5]).find("\"location\":{\"@type\":\"Place\",\"name\":\"The Lantern Hall\","
                                 "\"address\":{\"@type\":\"PostalAddress\",\"streetAddress\":"
                                 "\"14 Quay Street\",\"addressLocality\":\"Eastbridge\"}}}}"),
            std::string::npos);
}

TEST(Cards, ImpostorAndPhishing) {
  const auto got = build(time::LocalClock::fixed(NOW, 0));
  const auto real = directory::person("sofia");
  const auto& impostor = got[7].messages->front().from;
  EXPECT_EQ(impostor.name, real.name);
  EXPECT_EQ(impostor.email, "sofia.marchetti.desk@quickpost.example");
  EXPECT_NE(domain_of(impostor.email), domain_of(real.email));
  EXPECT_TRUE(text_of(got[7]).ends_with("\n\nSofia"));

  const auto& phish = got[8].messages->front().from;
  EXPECT_EQ(phish.email, "security@l0demail.example");
  std::string restored(domain_of(phish.email));
  restored[restored.find('0')] = 'o';
  EXPECT_EQ(restored, directory::PERSONAL_DOMAIN);
  EXPECT_NE(text_of(got[8]).find("\n\nhttps://l0demail.example/keep-password\n\n"),
            std::string::npos);
}

TEST(Cards, LinksAndPixel) {
  const auto got = build(time::LocalClock::fixed(NOW, 0));
  const std::string& signin = html_of(got[1]);
  const std::string href = between(signin, "<a href=\"", "\"");
  EXPECT_EQ(href, "https://tallyboard.example/auth/magic?token=tb_8fK2qW7xT4bZ&amp;email=maren");
  const std::string token = between(href, "token=", "&");
  ASSERT_EQ(token.size(), 15u);
  EXPECT_EQ(token[2], '_');

  const std::string& letter = html_of(got[9]);
  EXPECT_NE(letter.find("href=\"https://www.search.example/url?q=https%3A%2F%2F"
                        "workbenchletter.example%2Fissue%2F48&amp;sa=D\""),
            std::string::npos);
  EXPECT_NE(letter.find("href=\"https://www.search.example/url?q=https%3A%2F%2F"
                        "workbenchletter.example%2Funsubscribe\""),
            std::string::npos);
  EXPECT_NE(letter.find("<img src=\"https://images.workbenchletter.example/masthead.png\" "
                        "width=\"560\" height=\"120\" alt=\"The Workbench Letter\""),
            std::string::npos);
  const auto table_end = letter.find("</table>");
  const auto pixel = letter.find(
      "<img src=\"https://open.workbenchletter.example/o/9f2c4e.gif\" width=\"1\" height=\"1\" "
      "alt=\"\">");
  ASSERT_NE(pixel, std::string::npos);
  EXPECT_GT(pixel, table_end);
}

TEST(Cards, OwnerNameIsThreadedThrough) {
  ThreadIds ids;
  const auto got =
      build(time::LocalClock::fixed(NOW, 0), directory::accounts(), "Ada \"Q\" Lovelace", ids);
  EXPECT_EQ(got[0].messages->front().to[0].name, "Ada \"Q\" Lovelace");
  EXPECT_TRUE(text_of(got[3]).starts_with("Hi Ada,\n\n"));
  EXPECT_TRUE(text_of(got[6]).starts_with("Hi Ada,\n\n"));
  EXPECT_NE(html_of(got[1]).find("&amp;email=ada\""), std::string::npos);
  // The name is JSON-escaped inside the structured data.
  const std::string ld =
      between(html_of(got[4]), "<script type=\"application/ld+json\">", "</script>");
  EXPECT_NE(ld.find("\"name\":\"Ada \\\"Q\\\" Lovelace\""), std::string::npos);
  EXPECT_TRUE(json::parse(ld).has_value());
}

TEST(Cards, Deterministic) {
  const auto clock = time::LocalClock::fixed(NOW, 3600);
  const std::string first = testing::dump(build(clock));
  EXPECT_EQ(first, testing::dump(build(clock)));
  EXPECT_EQ(testing::fnv1a(first), 9314260815783189432u) << "digest of the cards";
}

TEST(Addr, CopiesBoth) {
  EXPECT_EQ(addr("A B", "a@b.example"), (model::Address{"A B", "a@b.example"}));
}

}  // namespace
}  // namespace orvel_core::data::cards
