#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "orvel_store/pages_testing.hpp"
#include "orvel_store/triage/verdicts.hpp"

namespace orvel_store::verdicts_test {
namespace {

using testing::kNow;
using testing::kOneDay;
using verdict::Letter;
using verdict::Link;
using verdict::Pair;
using verdict::Verdict;

// A profile whose messages have arrived, with readable text.
struct Mailbox : testing::Pages {
  // A conversation `id` of one message `id`.1 dated `date`, arrived at `date`.
  void arrived(const std::string& id, std::int64_t date, const std::string& text = "Lunch on Friday?",
               std::vector<std::string> boxes = {"acct:inbox"}) {
    conversation(id, date, "title of " + id);
    mail({.id = id + ".1", .conversation = id, .date = date, .boxes = std::move(boxes)});
    part(id + ".1", "1", "text/plain", text);
    arrival(id + ".1", id, date);
  }
  void part(const std::string& entry, const std::string& id, const std::string& mime,
            const std::optional<std::string>& readable, const std::optional<std::string>& filename = std::nullopt) {
    auto r = c.execute(
        "INSERT INTO parts(a,entry,id,mime,filename,size,downloadable,readable) VALUES('acct',?1,?2,?3,?4,0,0,?5)",
        entry, id, mime, filename, readable);
    ASSERT_TRUE(r) << r.error().message();
  }
  void arrival(const std::string& entry, const std::string& conversation, std::int64_t at) {
    auto r = c.execute("INSERT INTO arrival(a,entry,conversation,at_ms) VALUES('acct',?1,?2,?3)", entry, conversation,
                       at);
    ASSERT_TRUE(r) << r.error().message();
  }
  std::vector<Letter> letters(std::int64_t since = kNow - kOneDay, std::int64_t limit = 8) {
    auto got = s.verdicts().to_verdict(since, limit);
    EXPECT_TRUE(got) << got.error().message();
    return got ? *got : std::vector<Letter>{};
  }
  std::vector<std::string> ids(std::int64_t since = kNow - kOneDay, std::int64_t limit = 8) {
    std::vector<std::string> out;
    for (const auto& l : letters(since, limit)) out.push_back(l.id);
    return out;
  }
  void keep(const std::string& entry, bool apply, Verdict v = {0.2, "update", 0.9, "morvane/m1", kNow}) {
    auto r = s.verdicts().keep_verdict("acct", entry, v, apply);
    ASSERT_TRUE(r) << r.error().message();
  }
  std::int64_t revision() { return count("SELECT value FROM projection_rev"); }
};

TEST(Verdicts, WhichNewMessagesAreOffered) {
  struct Case {
    const char* name;
    std::function<void(Mailbox&)> change;
    bool offered;
  };
  const std::vector<Case> cases = {
      {"a new message in the inbox", [](Mailbox&) {}, true},
      {"arrived before the start", [](Mailbox& m) { m.run("UPDATE arrival SET at_ms=at_ms-2*86400000"); }, false},
      {"in a conversation quiet for over 30 days",
       [](Mailbox& m) { m.run("UPDATE conversations SET last_ms=1765000000000-2592000001"); }, false},
      {"in a conversation active exactly 30 days ago",
       [](Mailbox& m) { m.run("UPDATE conversations SET last_ms=1765000000000-2592000000"); }, true},
      {"of a demonstration account", [](Mailbox& m) { m.run("UPDATE accounts SET kind='synthetic'"); }, false},
      {"of a Google account", [](Mailbox& m) { m.run("UPDATE accounts SET kind='google'"); }, true},
      {"with a verdict", [](Mailbox& m) { m.keep("t.1", true); }, false},
      {"with a held verdict", [](Mailbox& m) { m.keep("t.1", false); }, false},
      {"archived", [](Mailbox& m) { m.run("UPDATE memberships SET box='acct:archive'"); }, false},
      {"in the inbox and the trash",
       [](Mailbox& m) { m.run("INSERT INTO memberships VALUES('acct','t.1','acct:trash')"); }, false},
      {"in the inbox and junk",
       [](Mailbox& m) { m.run("INSERT INTO memberships VALUES('acct','t.1','acct:junk')"); }, false},
      {"in a conversation the person wrote in",
       [](Mailbox& m) {
         m.mail({.id = "t.0", .conversation = "t", .date = kNow - 2 * kOneDay, .boxes = {"acct:sent"},
                 .endpoint = "ME@example.com"});
       },
       false},
      {"from someone the person wrote to",
       [](Mailbox& m) {
         m.run("INSERT INTO correspondent(a,address,name,last_ms,written) VALUES('acct','ann@example.com','Ann',0,1)");
       },
       false},
      {"from someone who only wrote to the person",
       [](Mailbox& m) {
         m.run("INSERT INTO correspondent(a,address,name,last_ms,written) VALUES('acct','ann@example.com','Ann',0,0)");
       },
       true},
      {"whose only readable part is spaces", [](Mailbox& m) { m.run("UPDATE parts SET readable='   '"); }, false},
      {"whose only text is an attachment", [](Mailbox& m) { m.run("UPDATE parts SET filename='a.txt'"); }, false},
      {"whose text is not read yet", [](Mailbox& m) { m.run("UPDATE parts SET readable=NULL"); }, false},
      {"whose chosen part is blank while another has text",
       [](Mailbox& m) {
         m.run("UPDATE parts SET readable=char(9,10,160)");
         m.part("t.1", "2", "text/html", "Lunch?");
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Mailbox m;
    m.arrived("t", kNow - kOneDay / 2);
    c.change(m);
    EXPECT_EQ(m.ids().size(), c.offered ? 1u : 0u);
  }
}

TEST(Verdicts, ALetterCarriesWhatTheQuestionNeeds) {
  Mailbox m;
  m.arrived("t", kNow - 1000, std::string(2100, 'x'));
  m.run("INSERT INTO recipients(a,entry,role,ordinal,name,endpoint) VALUES('acct','t.1','to',0,'','Me@Example.com');"
        "INSERT INTO mail_signals(a,entry,bits) VALUES('acct','t.1',4);"
        "INSERT INTO compose_headers(a,entry,mid,refs,reply_to,subject) VALUES('acct','t.1','','','','Lunch')");
  m.part("t.1", "0", "text/html", "html first by id");
  auto got = m.letters();
  ASSERT_EQ(got.size(), 1u);
  const Letter& l = got[0];
  EXPECT_EQ(l.a, "acct");
  EXPECT_EQ(l.id, "t.1");
  EXPECT_EQ(l.conversation, "t");
  EXPECT_EQ(l.author, "Ann");
  EXPECT_EQ(l.endpoint, "ann@example.com");
  EXPECT_EQ(l.subject, "Lunch");
  EXPECT_TRUE(l.direct);
  EXPECT_TRUE(l.unsubscribe);
  // The plain text part, cut at 2000 characters.
  EXPECT_EQ(l.text, std::string(2000, 'x'));
}

TEST(Verdicts, WithoutComposedHeadersTheTitleIsTheSubjectAndNothingIsDirect) {
  Mailbox m;
  // Two-byte characters: the cut counts characters, not bytes.
  std::string text;
  for (int i = 0; i < 2001; ++i) text += "\xc3\xa9";
  m.arrived("t", kNow - 1000, text);
  m.run("UPDATE entries SET author='',endpoint=NULL;"
        "INSERT INTO recipients(a,entry,role,ordinal,name,endpoint) VALUES('acct','t.1','cc',0,'','me@example.com');"
        "INSERT INTO mail_signals(a,entry,bits) VALUES('acct','t.1',3)");
  auto got = m.letters();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].subject, "title of t");
  EXPECT_EQ(got[0].author, "");
  EXPECT_EQ(got[0].endpoint, "");
  EXPECT_FALSE(got[0].direct);
  EXPECT_FALSE(got[0].unsubscribe);
  EXPECT_EQ(got[0].text.size(), 4000u);
}

TEST(Verdicts, LettersComeNewestFirstWithinTheLimit) {
  Mailbox m;
  m.arrived("old", kNow - 3000);
  m.arrived("new", kNow - 1000);
  m.arrived("mid", kNow - 2000);
  EXPECT_EQ(m.ids(), (std::vector<std::string>{"new.1", "mid.1", "old.1"}));
  EXPECT_EQ(m.ids(kNow - kOneDay, 2), (std::vector<std::string>{"new.1", "mid.1"}));
  EXPECT_TRUE(m.ids(kNow - kOneDay, 0).empty());
  // The same date: the later arrival first. A message that arrived twice is offered twice.
  m.run("UPDATE entries SET date_ms=1");
  m.arrival("old.1", "old", kNow - 500);
  EXPECT_EQ(m.ids(), (std::vector<std::string>{"old.1", "mid.1", "new.1", "old.1"}));
  m.keep("old.1", false);
  m.keep("old.1", false);
  EXPECT_EQ(m.count("SELECT count(*) FROM mail_verdict"), 1);
  EXPECT_EQ(m.ids(), (std::vector<std::string>{"mid.1", "new.1"}));
}

TEST(Verdicts, AVerdictShowsAtOnceOrIsHeld) {
  Mailbox m;
  m.arrived("t", kNow - 1000);
  const auto before = m.revision();
  m.keep("t.1", false, {0.9, "person", 0.8, "morvane/m1", 5});
  EXPECT_EQ(m.count("SELECT count(*) FROM mail_verdict_held"), 1);
  EXPECT_EQ(m.revision(), before);  // nothing published for a held verdict
  m.keep("t.1", true, {0.1, "pitch", 0.7, "morvane/m2", 6});
  EXPECT_EQ(m.count("SELECT count(*) FROM mail_verdict_held"), 0);
  EXPECT_GT(m.revision(), before);
  EXPECT_EQ(m.text("SELECT kind||' '||important||' '||confidence||' '||model||' '||at_ms FROM mail_verdict"),
            "pitch 0.1 0.7 morvane/m2 6");
  // Held again until released.
  m.keep("t.1", false);
  EXPECT_EQ(m.count("SELECT count(*) FROM mail_verdict_held"), 1);
  EXPECT_EQ(m.text("SELECT kind FROM mail_verdict"), "update");
}

TEST(Verdicts, AVerdictForAnUnknownMessageIsRefused) {
  Mailbox m;
  auto r = m.s.verdicts().keep_verdict("acct", "nope", {0.5, "person", 0.5, "m", 1}, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "no such message");
  EXPECT_EQ(m.count("SELECT count(*) FROM mail_verdict"), 0);
  EXPECT_EQ(m.count("SELECT count(*) FROM mail_verdict_held"), 0);
}

// Conversation "a" in the list of the scope "@inbox".
const std::string kShown =
    "INSERT INTO scope_slot(scope,a,id,kind,team,invite,u,f,date) VALUES('@inbox','acct','a','People',0,0,0,0,0)";

TEST(Verdicts, HeldVerdictsAreReleasedExceptWhereTheirListIsShown) {
  Mailbox m;
  m.arrived("a", kNow - 3000);
  m.arrived("b", kNow - 2000);
  m.mail({.id = "b.2", .conversation = "b", .date = kNow - 1500});
  for (const char* e : {"a.1", "b.1", "b.2"}) m.keep(e, false);
  m.run("DELETE FROM scope_slot; " + kShown);
  auto apply = [&](const std::vector<Pair>& keep) {
    auto r = m.s.verdicts().apply_held(keep);
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : std::vector<Pair>{};
  };
  // With no list shown nothing is released.
  EXPECT_TRUE(apply({}).empty());
  EXPECT_EQ(m.count("SELECT count(*) FROM mail_verdict_held"), 3);
  // "a" is in the list shown for its account and stays; "b" goes, once per message.
  EXPECT_EQ(apply({{"other", "@inbox"}, {"acct", "@inbox"}}),
            (std::vector<Pair>{{"acct", "b"}, {"acct", "b"}}));
  EXPECT_EQ(m.text("SELECT entry FROM mail_verdict_held"), "a.1");
  // The same scope under another account's pair releases it.
  m.run("DELETE FROM scope_slot; " + kShown);
  EXPECT_EQ(apply({{"other", "@inbox"}}), (std::vector<Pair>{{"acct", "a"}}));
  EXPECT_EQ(m.count("SELECT count(*) FROM mail_verdict_held"), 0);
  EXPECT_EQ(m.count("SELECT count(*) FROM mail_verdict"), 3);
}

TEST(Verdicts, AHoldWhoseMessageIsGoneStays) {
  Mailbox m;
  m.arrived("a", kNow - 3000);
  m.keep("a.1", false);
  m.run("INSERT INTO mail_verdict_held(a,entry) VALUES('acct','gone')");
  auto r = m.s.verdicts().apply_held({{"acct", "@inbox"}});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, (std::vector<Pair>{{"acct", "a"}}));
  EXPECT_EQ(m.text("SELECT entry FROM mail_verdict_held"), "gone");
}

TEST(Verdicts, ForgettingDropsEveryVerdictAndHoldAndRepublishes) {
  Mailbox m;
  m.arrived("a", kNow - 3000);
  m.arrived("b", kNow - 2000);
  m.keep("a.1", true);
  m.keep("b.1", false);
  const auto before = m.revision();
  ASSERT_TRUE(m.s.verdicts().forget_verdicts());
  EXPECT_EQ(m.count("SELECT count(*) FROM mail_verdict"), 0);
  EXPECT_EQ(m.count("SELECT count(*) FROM mail_verdict_held"), 0);
  EXPECT_GT(m.revision(), before);
  EXPECT_EQ(m.count("SELECT count(*) FROM projection_dirty"), 0);
  // Both messages are offered again.
  EXPECT_EQ(m.ids().size(), 2u);
}

TEST(Verdicts, TheBundleOfAConversationFollowsItsNewestReleasedVerdict) {
  struct Case {
    const char* name;
    double important;
    const char* kind;
    double confidence;
    std::optional<std::string> bundle;
  };
  const std::vector<Case> cases = {
      {"likely important whatever the kind", 0.7, "marketing", 0.9, "People"},
      {"a confident person", 0.1, "person", 0.6, "People"},
      {"a confident action", 0.1, "action", 0.95, "People"},
      {"a confident pitch", 0.1, "pitch", 0.6, "Promotions"},
      {"confident marketing", 0.69, "marketing", 1.0, "Promotions"},
      {"an unsure person", 0.1, "person", 0.59, std::nullopt},
      {"an update", 0.5, "update", 1.0, std::nullopt},
      {"a kind in other letter case", 0.1, "Person", 1.0, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Mailbox m;
    m.arrived("t", kNow - 3000);
    m.keep("t.1", true, {c.important, c.kind, c.confidence, "m", 1});
    auto got = verdict::bundle(m.s, "acct", "t");
    ASSERT_TRUE(got) << got.error().message();
    if (!c.bundle) {
      EXPECT_EQ(*got, std::nullopt);
      continue;
    }
    ASSERT_TRUE(*got);
    EXPECT_EQ((*got)->name, *c.bundle);
    EXPECT_EQ((*got)->reason, std::string("Morvane read it as ") + c.kind);
  }
}

TEST(Verdicts, AHeldVerdictAsksForNoBundle) {
  Mailbox m;
  m.arrived("t", kNow - 3000);
  m.mail({.id = "t.2", .conversation = "t", .date = kNow - 1000});
  m.keep("t.1", true, {0.9, "person", 0.9, "m", 1});
  m.keep("t.2", false, {0.1, "pitch", 0.9, "m", 2});
  auto got = verdict::bundle(m.s, "acct", "t");
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->name, "People");
  ASSERT_TRUE(m.s.verdicts().apply_held({{"acct", "nothing shown"}}));
  got = verdict::bundle(m.s, "acct", "t");
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->name, "Promotions");
  EXPECT_EQ(*verdict::bundle(m.s, "acct", "other"), std::nullopt);
  m.run("DROP TABLE mail_verdict");
  EXPECT_EQ(*verdict::bundle(m.s, "acct", "t"), std::nullopt);
}

TEST(Verdicts, TheSettingsRowReadsBackWhole) {
  Mailbox m;
  auto empty = m.s.verdicts().morvane();
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, Link{});
  const Link on{true, "http://127.0.0.1:4096", "morvane\tm1\tM1", "morvane\tm1\tM1\n", 5, 6};
  ASSERT_TRUE(m.s.verdicts().save_morvane(on));
  EXPECT_EQ(*m.s.verdicts().morvane(), on);
  const Link off{false, std::nullopt, std::nullopt, "", std::nullopt, 7};
  ASSERT_TRUE(m.s.verdicts().save_morvane(off));
  EXPECT_EQ(*m.s.verdicts().morvane(), off);
  EXPECT_EQ(m.count("SELECT count(*) FROM morvane"), 1);
  m.run("DROP TABLE morvane");
  auto missing = m.s.verdicts().morvane();
  ASSERT_TRUE(missing);
  EXPECT_EQ(*missing, Link{});
}

}  // namespace
}  // namespace orvel_store::verdicts_test
