// Automatic filing: the bundle decision over hand-made evidence, and the
// filing of marked conversations while the read model publishes.

#include "orvel_store/triage/filing.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "orvel_core/time.hpp"
#include "orvel_store/projection/projection_testing.hpp"
#include "orvel_store/testing.hpp"

namespace orvel_store {
namespace filing_test {

using filing::Evidence;
using filing::Filed;

Evidence from(std::string endpoint, std::string title = "Hello") {
  Evidence ev;
  ev.category = "People";
  ev.author = "Sender";
  ev.title = std::move(title);
  ev.endpoint = std::move(endpoint);
  ev.entries = 1;
  ev.senders = 1;
  return ev;
}

// Flag 0 and the given bits of the stored header signals.
orvel_source::Signals read_with(std::initializer_list<int> flags) {
  orvel_source::Signals s;
  s.known = true;
  for (int f : flags) {
    switch (f) {
      case 1: s.list = true; break;
      case 2: s.unsubscribe = true; break;
      case 3: s.bulk = true; break;
      case 4: s.automatic = true; break;
      case 5: s.feedback = true; break;
      case 6: s.reply_token = true; break;
      default: break;
    }
  }
  return s;
}

TEST(Filing, ClassifyDecides) {
  struct Case {
    std::string name;
    Evidence ev;
    Filed want;
  };
  auto with = [](Evidence ev, auto change) {
    change(ev);
    return ev;
  };
  const std::vector<Case> cases = {
      {"a plain letter", from("ann@example.com"), {"People", {"no sign it was sent in bulk"}}},
      {"the person wrote, even to a list",
       with(from("list@lists.example.com"), [](Evidence& e) { e.mine = true; e.signals = read_with({1, 2}); }),
       {"People", {"you wrote in it"}}},
      {"the person has written to the sender",
       with(from("noreply@example.com"), [](Evidence& e) { e.written = true; }),
       {"People", {"you have written to them"}}},
      {"no message at all, filed as a newsletter by the source",
       with(Evidence{}, [](Evidence& e) { e.category = "Newsletters"; }),
       {"People", {"no clear sign which bundle"}}},
      {"No-Reply with a plus part", from("No-Reply+x@example.com"), {"Notifications", {"sent from a program's address"}}},
      {"mailer-daemon", from("mailer-daemon@example.com"), {"Notifications", {"sent from a program's address"}}},
      {"two-label domain is no bulk domain", from("mail@example.com"), {"People", {"no sign it was sent in bulk"}}},
      {"mail as the first of three labels", from("ann@mail.example.com"),
       {"Newsletters", {"a bulk-mail sending domain"}}},
      {"tagged with an alert", from("ann@example.com", "Re: [build] job failed"),
       {"Notifications", {"[tagged] subject"}}},
      {"re: only before fwd:", from("ann@example.com", "Fwd: Re: [x] y failed"), {"People", {"no sign it was sent in bulk"}}},
      {"a tagged shipping subject from no-reply", from("noreply@shop.com", "[Shop] Your order has shipped"),
       {"Notifications", {"sent from a program's address", "[tagged] subject"}}},
      {"a shipping update", from("noreply@shop.com", "Your order has shipped"),
       {"Deliveries", {"a shipping update from a mail program"}}},
      {"parcel alone is no shipping title", from("noreply@shop.com", "Your parcel"),
       {"Notifications", {"sent from a program's address"}}},
      {"delivered and parcel", from("noreply@shop.com", "Your parcel was delivered"),
       {"Deliveries", {"a shipping update from a mail program"}}},
      {"a receipt", from("billing@shop.com", "Your receipt from Shop"), {"Receipts", {"a receipt from a mail program"}}},
      {"Gmail updates only", with(from("ann@example.com"), [](Evidence& e) { e.gmail = {"updates"}; }),
       {"Notifications", {"Gmail filed it under Updates"}}},
      {"Gmail forums only", with(from("ann@example.com"), [](Evidence& e) { e.gmail = {"forums"}; }),
       {"Notifications", {"sent by a program"}}},
      {"Gmail social", with(from("ann@example.com"), [](Evidence& e) { e.gmail = {"social"}; }),
       {"Social", {"Gmail filed it under Social"}}},
      {"the source's Social category", with(from("ann@example.com"), [](Evidence& e) { e.category = "Social"; }),
       {"Social", {"Gmail filed it under Social"}}},
      {"social network activity", from("ann@example.com", "Bob viewed your profile"),
       {"Social", {"social network activity"}}},
      {"Gmail promotions", with(from("ann@example.com"), [](Evidence& e) { e.gmail = {"promotions"}; }),
       {"Promotions", {"Gmail filed it under Promotions"}}},
      {"an offer sent in bulk", with(from("deals@example.com", "50% off today"), [](Evidence& e) { e.signals = read_with({2}); }),
       {"Promotions", {"a sale or offer sent in bulk"}}},
      {"unsubscribe with a reply token",
       with(from("ann@example.com"), [](Evidence& e) { e.signals = read_with({2, 6}); }),
       {"Notifications", {"per-conversation reply address"}}},
      {"a newsletter", with(from("ann@example.com"), [](Evidence& e) { e.signals = read_with({1, 2}); }),
       {"Newsletters", {"List-Unsubscribe", "List-Id"}}},
      {"equal scores go to notifications",
       with(from("ann@example.com"), [](Evidence& e) { e.signals = read_with({2, 3, 4}); }),
       {"Notifications", {"Auto-Submitted"}}},
      {"an ongoing thread on a list",
       with(from("ann@example.com"), [](Evidence& e) { e.signals = read_with({1, 4}); e.entries = 3; }),
       {"Notifications", {"Auto-Submitted", "an ongoing thread"}}},
      {"a relayed name carries no list signs",
       with(from("ann@example.com"), [](Evidence& e) { e.author = "Jane via Lists"; e.signals = read_with({1, 2, 3}); }),
       {"People", {"no sign it was sent in bulk"}}},
      {"a program's word in the local part", from("status-alerts@example.com"),
       {"Notifications", {"sent from a program's address"}}},
      {"a List-Id flag counts on its own", with(from("ann@example.com"), [](Evidence& e) {
         e.signals.list = true;
       }),
       {"Newsletters", {"List-Id"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(filing::classify(c.ev), c.want);
  }
}

TEST(Filing, TagsAreShortBracketsAtTheStart) {
  struct Case {
    std::string title;
    bool tagged;
  };
  const std::vector<Case> cases = {
      {"[x] y", true},          {"  RE:  [x] y", true},      {"Re: Fwd: Fw: [x] y", true},
      {"Fwd: Re: [x] y", false}, {"[] y", false},            {"[x y", false},
      {"x [y]", false},         {"[" + std::string(59, 'a') + "] y", true},
      {"[" + std::string(60, 'a') + "] y", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    // A tag with an alert phrase is the only sign: tagged mail is a notification.
    Filed got = filing::classify(from("ann@example.com", c.title + " failed"));
    EXPECT_EQ(got.bundle, c.tagged ? "Notifications" : "People");
  }
}

TEST(Filing, VerdictBundles) {
  struct Case {
    double important;
    std::string kind;
    double confidence;
    std::optional<std::string> want;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<Case> cases = {
      {0.7, "update", 0.0, "People"},     {0.69, "action", 0.6, "People"},  {0.5, "person", 0.9, "People"},
      {0.5, "update", 0.9, std::nullopt}, {0.1, "pitch", 0.59, std::nullopt}, {0.1, "marketing", 0.6, "Promotions"},
      {nan, "Pitch", 0.9, std::nullopt},  {nan, "pitch", nan, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind + " " + std::to_string(c.important) + " " + std::to_string(c.confidence));
    auto got = filing::verdict_bundle(c.important, c.kind, c.confidence);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(got->first, *c.want);
      EXPECT_EQ(got->second, "Morvane read it as " + c.kind);
    }
  }
}

// ---- filing while publishing ----

constexpr std::int64_t kNow = testing::kT;
constexpr std::int64_t kDay = testing::kDay;

// The verdict tables as the verdicts store keeps them.
constexpr std::string_view kVerdictTables =
    "CREATE TABLE IF NOT EXISTS mail_verdict(a TEXT NOT NULL,entry TEXT NOT NULL,important REAL NOT NULL,kind TEXT "
    "NOT NULL,confidence REAL NOT NULL,model TEXT NOT NULL,at_ms INTEGER NOT NULL,PRIMARY KEY(a,entry)) WITHOUT ROWID;"
    "CREATE TABLE IF NOT EXISTS mail_verdict_held(a TEXT NOT NULL,entry TEXT NOT NULL,PRIMARY KEY(a,entry)) WITHOUT "
    "ROWID;";

struct Filer {
  Filer() {
    orvel_core::time::NOW.store(kNow);
    p.run("INSERT INTO accounts VALUES('g','Gmail','google','Me',' Me@Example.com ',0,'labels',1),"
          "('i','Work','imap','Me',NULL,0,'folders',1),('d','Demo','synthetic','Me','me@demo.test',0,'folders',1);"
          "INSERT INTO google_accounts(a,config_path,credential) VALUES('g','','g-credential');"
          "INSERT INTO collections VALUES('g','g:inbox','Inbox','inbox'),('i','i:inbox','Inbox','inbox'),"
          "('d','d:inbox','Inbox','inbox'),('g','g:g:l:CATEGORY_PROMOTIONS','Promotions','');"
          "INSERT INTO send_as(a,address) VALUES('g','alias@example.com');");
    p.run(kVerdictTables);
    auto r = p.s.enable_projection(0);
    EXPECT_TRUE(r) << r.error().message();
  }
  ~Filer() { orvel_core::time::NOW.store(orvel_core::time::UNPINNED); }

  void conversation(const std::string& a, const std::string& id, const std::string& title, std::int64_t last_ms,
                    const std::string& category = "People") {
    auto r = p.c.execute("INSERT INTO conversations VALUES(?1,?2,?3,?4,?5,0)", a, id, title, last_ms, category);
    ASSERT_TRUE(r) << r.error().message();
  }
  void message(const std::string& a, const std::string& id, const std::string& conversation, const std::string& author,
               std::optional<std::string> endpoint, std::int64_t date_ms) {
    auto r = p.c.execute(
        "INSERT INTO entries(a,id,conversation,author,endpoint,date_ms,preview,unread,starred) "
        "VALUES(?1,?2,?3,?4,?5,?6,'',1,0)",
        a, id, conversation, author, endpoint, date_ms);
    ASSERT_TRUE(r) << r.error().message();
    auto m = p.c.execute("INSERT INTO memberships VALUES(?1,?2,?3)", a, id, a + ":inbox");
    ASSERT_TRUE(m) << m.error().message();
  }
  void publish() {
    auto r = p.s.read_model().refresh_projection();
    ASSERT_TRUE(r) << r.error().message();
  }
  std::string filed(const std::string& a, const std::string& id) {
    return p.text("SELECT bundle||' | '||basis FROM filing WHERE a='" + a + "' AND id='" + id + "'");
  }
  std::string kind(const std::string& a, const std::string& id) {
    return p.text("SELECT kind FROM scope_slot WHERE scope='@live' AND a='" + a + "' AND id='" + id + "'");
  }

  testing::StartedProfile p;
};

const std::string kNoRow = "query returned no rows";

TEST(Filing, PublishingFilesRecentMailOfMailAccounts) {
  Filer f;
  if (::testing::Test::HasFatalFailure()) return;
  f.conversation("i", "news", "Weekly digest", kNow);
  f.message("i", "n1", "news", "Digest", "digest@example.com", kNow);
  f.conversation("i", "old", "Weekly digest", kNow - 31 * kDay);
  f.message("i", "o1", "old", "Digest", "digest@example.com", kNow - 31 * kDay);
  f.conversation("d", "demo", "Weekly digest", kNow);
  f.message("d", "x1", "demo", "Digest", "digest@example.com", kNow);
  f.p.run("INSERT INTO mail_signals VALUES('i','n1',7),('i','o1',7),('d','x1',7)");
  f.publish();

  EXPECT_EQ(f.filed("i", "news"), "Newsletters | List-Unsubscribe; List-Id");
  EXPECT_EQ(f.kind("i", "news"), "Newsletters");
  // Outside the window or of another kind of account: no row, the source's category.
  EXPECT_EQ(f.p.count("SELECT count(*) FROM filing WHERE id IN ('old','demo')"), 0);
  EXPECT_EQ(f.kind("i", "old"), "People");
  EXPECT_EQ(f.kind("d", "demo"), "People");
  EXPECT_EQ(f.p.count("SELECT count(*) FROM projection_dirty"), 0);
}

TEST(Filing, TheOwnMessagesAndTheVerdict) {
  Filer f;
  if (::testing::Test::HasFatalFailure()) return;
  // The person answered a list: a verdict does not move it.
  f.conversation("g", "answered", "Launch", kNow - 1);
  f.message("g", "a1", "answered", "List", "list@lists.example.com", kNow - 3);
  f.message("g", "a2", "answered", "Me", "ME@example.com", kNow - 1);
  // From an own address, but relayed: not the person's own.
  f.conversation("g", "relayed", "Notes", kNow - 2);
  f.message("g", "r1", "relayed", "Jane via Lists", "alias@example.com", kNow - 2);
  // Sent by a program, read by the agent as a person's.
  f.conversation("g", "agent", "Your account", kNow - 3);
  f.message("g", "v1", "agent", "Robot", "noreply@example.com", kNow - 3);
  // Only a held verdict.
  f.conversation("g", "held", "Your account", kNow - 4);
  f.message("g", "h1", "held", "Robot", "noreply@example.com", kNow - 4);
  f.p.run(
      "INSERT INTO mail_signals VALUES('g','a1',3),('g','r1',7);"
      "INSERT INTO mail_verdict VALUES('g','a1',0.1,'pitch',0.9,'m',0),('g','v1',0.9,'update',0.1,'m',0),"
      "('g','h1',0.9,'update',0.1,'m',0);"
      "INSERT INTO mail_verdict_held VALUES('g','h1')");
  f.publish();

  EXPECT_EQ(f.filed("g", "answered"), "People | you wrote in it");
  EXPECT_EQ(f.filed("g", "relayed"), "People | no sign it was sent in bulk");
  EXPECT_EQ(f.filed("g", "agent"), "People | Morvane read it as update");
  EXPECT_EQ(f.filed("g", "held"), "Notifications | sent from a program's address");
  EXPECT_EQ(f.kind("g", "held"), "Notifications");
}

TEST(Filing, StoredFactsOfTheNewestOthersMessage) {
  Filer f;
  if (::testing::Test::HasFatalFailure()) return;
  // Gmail's category label of the examined message.
  f.conversation("g", "labelled", "Hi", kNow);
  f.message("g", "l1", "labelled", "Ann", "ann@example.com", kNow);
  f.p.run("INSERT INTO memberships VALUES('g','l1','g:g:l:CATEGORY_PROMOTIONS')");
  // No stored signals: the Reply-To gives the reply token.
  f.conversation("i", "ticket", "Hi", kNow);
  f.message("i", "t1", "ticket", "Desk", "desk@example.com", kNow);
  f.p.run(
      "INSERT INTO compose_headers(a,entry,mid,refs,reply_to,subject) VALUES('i','t1','<m>','',"
      "'reply+AbC123dEf456gHi789jKl012@reply.github.com','Hi')");
  // Someone the person has written to.
  f.conversation("i", "known", "Hi", kNow);
  f.message("i", "k1", "known", "Bob", " Bob@Example.com", kNow);
  f.p.run("INSERT OR REPLACE INTO correspondent(a,address,name,last_ms,written) VALUES('i','bob@example.com','Bob',0,1)");
  f.publish();

  EXPECT_EQ(f.filed("g", "labelled"), "Promotions | Gmail filed it under Promotions");
  EXPECT_EQ(f.filed("i", "ticket"), "Notifications | per-conversation reply address");
  EXPECT_EQ(f.filed("i", "known"), "People | you have written to them");
}

// A conversation is judged by its newest 256 messages, by date whatever
// the order they were stored in: an own message older than those is not
// seen, one among them is.
TEST(Filing, TheNewestMessagesAreRead) {
  Filer f;
  if (::testing::Test::HasFatalFailure()) return;
  for (const auto& [id, others] : {std::pair{std::string("past"), 256}, std::pair{std::string("within"), 255}}) {
    f.conversation("g", id, "Thread", kNow);
    for (int i = others - 1; i >= 0; --i) {
      if (i == others / 2) f.message("g", id + "-mine", id, "Me", "me@example.com", kNow - 10 * kDay);
      f.message("g", id + "-" + std::to_string(i), id, "List", "list@lists.example.com", kNow - i * 1000);
    }
    f.p.run("INSERT INTO mail_signals VALUES('g','" + id + "-0',16)");
  }
  f.publish();

  EXPECT_EQ(f.filed("g", "past"), "Notifications | Auto-Submitted");
  EXPECT_EQ(f.filed("g", "within"), "People | you wrote in it");
}

TEST(Filing, AnUnchangedConversationIsNotWrittenAgain) {
  Filer f;
  if (::testing::Test::HasFatalFailure()) return;
  f.conversation("i", "c", "Hi", kNow);
  f.message("i", "m1", "c", "Ann", "ann@example.com", kNow);
  f.publish();
  f.p.run(
      "CREATE TEMP TABLE writes(n INTEGER);INSERT INTO writes VALUES(0);"
      "CREATE TEMP TRIGGER counted AFTER UPDATE ON main.filing BEGIN UPDATE writes SET n=n+1; END;");
  f.p.run("INSERT INTO projection_dirty VALUES('i','c')");
  f.publish();
  EXPECT_EQ(f.p.count("SELECT n FROM writes"), 0);
  EXPECT_EQ(f.filed("i", "c"), "People | no sign it was sent in bulk");

  // A changed result is written; the row goes with its conversation.
  f.p.run("INSERT INTO mail_signals VALUES('i','m1',17)");
  f.p.run("INSERT INTO projection_dirty VALUES('i','c') ON CONFLICT DO NOTHING");
  f.publish();
  EXPECT_EQ(f.p.count("SELECT n FROM writes"), 1);
  EXPECT_EQ(f.filed("i", "c"), "Notifications | Auto-Submitted");
  f.p.run("DELETE FROM conversations WHERE id='c'");
  EXPECT_EQ(f.p.count("SELECT count(*) FROM filing"), 0);
}

TEST(Filing, ADatabaseFailureFailsThePublish) {
  Filer f;
  if (::testing::Test::HasFatalFailure()) return;
  f.conversation("i", "c", "Hi", kNow);
  f.message("i", "m1", "c", "Ann", "ann@example.com", kNow);
  // A signals value of the wrong type.
  f.p.run("INSERT INTO mail_signals VALUES('i','m1','many')");
  auto r = f.p.s.read_model().refresh_projection();
  EXPECT_FALSE(r);
  EXPECT_EQ(f.p.count("SELECT count(*) FROM filing"), 0);
  EXPECT_EQ(f.p.count("SELECT count(*) FROM projection_dirty"), 1);
}

TEST(Filing, MissingOptionalTablesAreNoFailure) {
  // A profile made without the Google tables (and, until the verdicts store
  // makes them, without the verdict tables).
  testing::TempDir tmp;
  Store s = testing::profile_with_account(tmp.path());
  orvel_core::time::NOW.store(kNow);
  struct Unpin {
    ~Unpin() { orvel_core::time::NOW.store(orvel_core::time::UNPINNED); }
  } unpin;
  auto& c = s.connection();
  auto none = c.query_one<std::int64_t>("SELECT count(*) FROM sqlite_master WHERE name='send_as'");
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, 0);
  ASSERT_TRUE(s.enable_projection(0));
  ASSERT_TRUE(c.batch(
      "INSERT INTO conversations VALUES('acct','c','Hi'," + std::to_string(kNow) + ",'People',0);"
      "INSERT INTO entries(a,id,conversation,author,endpoint,date_ms,preview,unread,starred) "
      "VALUES('acct','m1','c','Ann','noreply@example.com'," + std::to_string(kNow) + ",'',1,0);"
      "INSERT INTO memberships VALUES('acct','m1','acct:inbox')"));
  auto r = s.read_model().refresh_projection();
  ASSERT_TRUE(r) << r.error().message();
  auto filed = c.query_one<std::string>("SELECT bundle||' | '||basis FROM filing WHERE a='acct' AND id='c'");
  ASSERT_TRUE(filed) << filed.error().message();
  EXPECT_EQ(*filed, "Notifications | sent from a program's address");
}

}  // namespace filing_test
}  // namespace orvel_store
