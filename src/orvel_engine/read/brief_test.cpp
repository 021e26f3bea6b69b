#include "orvel_engine/read/brief.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "orvel_engine/read/impostor.hpp"
#include "orvel_store/pages_testing.hpp"

namespace orvel_engine::knowing {
namespace brief_test {

using orvel_store::testing::kNow;
using orvel_store::testing::kOneDay;

// Google account "g" is me@gmail.com and also sends as alias@paypal-mail.com; the
// person wrote to ann@corp.example there. Message "m.list" carries a web
// unsubscribe link, "m.mailto" a mail target, "m.junk" a List-Unsubscribe
// header that names neither.
struct Profile : orvel_store::testing::Pages {
  Profile() {
    impostor::detail::forget_written();
    run("INSERT INTO accounts VALUES('g','Google','google','Me','me@gmail.com',0.5,'labels',1);"
        "INSERT INTO collections VALUES('g','g:inbox','INBOX','inbox');"
        "INSERT INTO google_accounts(a,config_path,credential) VALUES('g','c.json','cred-g');"
        "INSERT INTO send_as VALUES('g','alias@paypal-mail.com','Me',0,1);"
        "INSERT INTO correspondent VALUES('g','ann@corp.example','Ann Lee',300,1);"
        "INSERT INTO correspondent_term VALUES('g','ann@corp.example','ann lee');");
    conversation("c", kNow, "title", "g");
    for (const char* id : {"m", "m.list", "m.mailto", "m.junk"})
      mail({.id = id, .conversation = "c", .date = kNow, .boxes = {"g:inbox"}, .account = "g"});
    run("INSERT INTO compose_headers(a,entry,mid,refs,reply_to,subject,unsub) VALUES"
        "('g','m.list','','','','','<https://paypa1.com/u?x=1>'),"
        "('g','m.mailto','','','','','<MAILTO:leave@paypa1.com?subject=out>'),"
        "('g','m.junk','','','','','not a link, <ftp://x>')");
  }
  ~Profile() { impostor::detail::forget_written(); }
};

TEST(BriefDoubt, Cases) {
  Profile p;
  struct Case {
    std::string name;  // of the row
    std::string sender;
    std::optional<std::string> address;
    bool want;
    std::string message = "m";
  };
  const std::vector<Case> cases = {
      {"look-alike of a brand", "PayPal", "service@paypa1.com", true},
      {"known name from elsewhere", "Ann Lee", "ann.lee@evil.example", true},
      {"quoted known name from elsewhere", "\"Ann Lee\"", "ann.lee@evil.example", true},
      {"the real correspondent", "Ann Lee", "ann@corp.example", false},
      {"no address", "PayPal", std::nullopt, false},
      {"list mail", "PayPal", "service@paypa1.com", false, "m.list"},
      {"list mail to leave by mail", "PayPal", "service@paypa1.com", false, "m.mailto"},
      {"an unsubscribe header naming nothing", "PayPal", "service@paypa1.com", true, "m.junk"},
      {"relay name", "Ann Lee via Docs", "ann.lee@evil.example", false},
      {"relay name in quotes", "\"Ann Lee VIA Docs\"", "ann.lee@evil.example", false},
      {"a sending identity", "PayPal", "Alias@PayPal-Mail.com", false},
      {"the account's own address", "Me", "Me@Gmail.com", false},
      {"an unknown sender of no known look", "Dave", "dave@fabrikam.example", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OwnAddresses own;
    const std::optional<std::string_view> address =
        c.address ? std::optional<std::string_view>(*c.address) : std::nullopt;
    EXPECT_EQ(doubted(p.s, own, "g", c.message, c.sender, address, "preview"), c.want);
    // Identities first, the account's own address last.
    EXPECT_EQ(own["g"], (std::vector<std::string>{"alias@paypal-mail.com", "me@gmail.com"}));
  }
}

TEST(BriefDoubt, EachAccountsAddressesAreReadOncePerCache) {
  Profile p;
  OwnAddresses own;
  EXPECT_TRUE(doubted(p.s, own, "g", "m", "PayPal", "service@paypa1.com", ""));
  // A sending identity added later is not seen by the same cache ...
  p.run("INSERT INTO send_as VALUES('g','service@paypa1.com','Service',0,1)");
  EXPECT_TRUE(doubted(p.s, own, "g", "m", "PayPal", "service@paypa1.com", ""));
  // ... but by the next one.
  OwnAddresses next;
  EXPECT_FALSE(doubted(p.s, next, "g", "m", "PayPal", "service@paypa1.com", ""));
  // An account without a row contributes no addresses and is not refused.
  OwnAddresses none;
  EXPECT_FALSE(doubted(p.s, none, "nowhere", "m", "Dave", "dave@fabrikam.example", ""));
  EXPECT_TRUE(none.at("nowhere").empty());
}

// Unread people's mail in the inbox since the bound, and invitations.
struct Morning : orvel_store::testing::Pages {
  Morning() { impostor::detail::forget_written(); }
  ~Morning() { impostor::detail::forget_written(); }
  void said(const std::string& id, std::int64_t date, const std::string& author, const std::string& from,
            const std::string& title = "title") {
    conversation(id, date, title);
    mail({.id = id + ".1", .conversation = id, .date = date, .unread = true, .author = author, .endpoint = from});
  }
};

TEST(BriefMorning, DoubtedMailIsNeitherListedNorCounted) {
  Morning p;
  p.said("fresh", kNow - 3600000, "Ann Lee", "ann@example.com", "Lunch");
  p.said("nameless", kNow - 7200000, "", "bo@example.com", "Hi");
  p.said("fake", kNow - 1800000, "PayPal", "service@paypa1.com", "Your account");
  p.said("old", kNow - 3 * kOneDay, "Cy", "cy@example.com");
  // One invitation later today, one after the local midnight.
  p.said("meeting", kNow - 5 * kOneDay, "Di", "di@example.com", "Standup");
  p.said("tomorrow", kNow - 5 * kOneDay, "Di", "di@example.com", "Review");
  const auto at = [](std::int64_t ms) { return std::to_string(ms); };
  p.run("INSERT INTO invites SELECT a,id,'Standup'," + at(kNow + 3600000) + "," + at(kNow + 7200000) +
        ",'' FROM entries WHERE conversation='meeting';"
        "INSERT INTO invites SELECT a,id,'Review'," + at(kNow + 20 * 3600000) + "," + at(kNow + 21 * 3600000) +
        ",'' FROM entries WHERE conversation='tomorrow'");
  p.publish();

  const auto clock = orvel_core::time::LocalClock::fixed(kNow, 0);
  auto answer = morning(p.s, kNow - 12 * 3600000, clock);
  ASSERT_TRUE(answer) << answer.error().message();
  const auto* brief = std::get_if<orvel_api::know::KnowAnswer::Morning>(&answer->v);
  ASSERT_NE(brief, nullptr);
  const auto& m = brief->value;
  ASSERT_EQ(m.overnight.size(), 2u);
  EXPECT_EQ(m.overnight_total, 2u);
  EXPECT_EQ(m.overnight[0], (orvel_api::know::Named{{"acct", "fresh"}, "Ann Lee", "Lunch", kNow - 3600000}));
  EXPECT_EQ(m.overnight[1], (orvel_api::know::Named{{"acct", "nameless"}, "bo@example.com", "Hi", kNow - 7200000}));
  ASSERT_EQ(m.today.size(), 1u);
  EXPECT_EQ(m.today[0].key.id, "meeting");
  EXPECT_EQ(m.today[0].who, "Di");
  EXPECT_TRUE(m.back.empty());
  EXPECT_TRUE(m.waiting.empty());
  EXPECT_EQ(m.waiting_total, 0u);
}

// The name shown for an item is made from the name and the address when
// there is an address; without one the stored name is shown as it is.
TEST(BriefMorning, ItemsAreNamedByTheirSender) {
  Morning p;
  p.said("both", kNow - 1000, "  \"Ann Lee\"  ", "ann@example.com");
  p.said("name", kNow - 2000, "  \"Bo Ray\"  ", "");
  p.said("address", kNow - 3000, "", " cy@example.com ");
  p.publish();
  auto answer = morning(p.s, kNow - 3600000, orvel_core::time::LocalClock::fixed(kNow, 0));
  ASSERT_TRUE(answer) << answer.error().message();
  const auto* brief = std::get_if<orvel_api::know::KnowAnswer::Morning>(&answer->v);
  ASSERT_NE(brief, nullptr);
  std::vector<std::string> who;
  for (const auto& item : brief->value.overnight) who.push_back(item.key.id + "=" + item.who);
  EXPECT_EQ(who, (std::vector<std::string>{"both=Ann Lee", "name=  \"Bo Ray\"  ", "address=cy@example.com"}));
}

TEST(BriefMorning, AStoreFailureIsTheAnswer) {
  Morning p;
  p.run("DROP TABLE invites");
  auto answer = morning(p.s, 0, orvel_core::time::LocalClock::fixed(kNow, 0));
  ASSERT_FALSE(answer);
}

}  // namespace brief_test
}  // namespace orvel_engine::knowing
