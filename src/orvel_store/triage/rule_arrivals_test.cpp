// The mail the rules look at: new inbox arrivals after the cursor, with the
// facts a rule's conditions test; the cursor itself; whether a rule already
// ran on a message; how runs are kept and how their undo steps read back.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "orvel_core/json/json.hpp"
#include "orvel_store/pages_testing.hpp"
#include "orvel_store/schema/schema_steps.hpp"
#include "orvel_store/triage/autopilot.hpp"
#include "orvel_store/triage/rules.hpp"

namespace orvel_store::rule_arrivals_test {
namespace {

using autopilot::RuleMail;
using autopilot::RunOp;
using orvel_api::rules::MailKind;
using testing::kNow;
using testing::kOneDay;
using testing::Mail;
using testing::Pages;

// A profile with "acct" (me@example.com) and a Gmail account "g"
// (g@example.com, sending also as alias@example.com), both with an inbox.
struct Arrivals : Pages {
  Arrivals() {
    run("INSERT INTO accounts VALUES('g','Gmail','google','Me','g@example.com',0.5,'labels',1);"
        "INSERT INTO google_accounts(a,config_path,credential) VALUES('g','c.json','cred-g');"
        "INSERT INTO send_as(a,address,name,preferred,verified) VALUES('g','Alias@Example.com','Me',0,1);"
        "INSERT INTO collections VALUES('g','g:inbox','INBOX','inbox')");
    auto r = s.schema_steps().init_autopilot();
    EXPECT_TRUE(r) << r.error().message();
  }

  // A conversation of one message that arrives now.
  void arrive(const std::string& id, Mail m = {}) {
    conversation(id, kNow, "title " + id, m.account);
    m.id = id + ".1";
    m.conversation = id;
    m.date = kNow;
    mail(m);
    auto r = c.execute("INSERT INTO arrival(a,entry,conversation,at_ms) VALUES(?1,?2,?3,?4)", m.account, m.id, id,
                       kNow);
    ASSERT_TRUE(r) << r.error().message();
  }

  std::vector<std::string> read(std::int64_t limit, std::int64_t* newest = nullptr) {
    auto got = s.rules_book().rule_arrivals(limit);
    EXPECT_TRUE(got) << got.error().message();
    std::vector<std::string> out;
    if (!got) return out;
    if (newest) *newest = got->second;
    for (const auto& m : got->first) out.push_back(m.conversation);
    return out;
  }

  RuleMail only() {
    auto got = s.rules_book().rule_arrivals(10);
    EXPECT_TRUE(got) << got.error().message();
    EXPECT_TRUE(got && got->first.size() == 1);
    return got && !got->first.empty() ? got->first.front() : RuleMail{};
  }
};

TEST(RuleArrivals, NewInboxMailFromOthersInArrivalOrder) {
  Arrivals p;
  std::int64_t newest = -1;
  EXPECT_TRUE(p.read(10, &newest).empty());
  EXPECT_EQ(newest, 0);

  p.arrive("in");
  p.arrive("junk", {.boxes = {"acct:inbox", "acct:junk"}});
  p.arrive("archived", {.boxes = {"acct:archive"}});
  p.arrive("sent", {.boxes = {"acct:inbox", "acct:sent"}});
  p.arrive("mine", {.endpoint = "ME@example.com"});
  p.arrive("alias", {.boxes = {"g:inbox"}, .endpoint = "alias@example.com", .account = "g"});
  p.arrive("gmail", {.boxes = {"g:inbox"}, .account = "g"});
  p.arrive("nobody");
  p.run("UPDATE entries SET endpoint=NULL WHERE id='nobody.1'");

  EXPECT_EQ(p.read(10, &newest), (std::vector<std::string>{"in", "gmail", "nobody"}));
  EXPECT_EQ(newest, 8);
  EXPECT_EQ(p.read(1), (std::vector<std::string>{"in"}));

  // The cursor moves only forward, and only when told.
  ASSERT_TRUE(p.s.rules_book().rules_seen(1));
  EXPECT_EQ(p.read(10), (std::vector<std::string>{"gmail", "nobody"}));
  ASSERT_TRUE(p.s.rules_book().rules_seen(7));
  ASSERT_TRUE(p.s.rules_book().rules_seen(2));
  EXPECT_EQ(p.count("SELECT seq FROM autopilot_seen"), 7);
  EXPECT_EQ(p.read(10), (std::vector<std::string>{"nobody"}));

  // Without a cursor nothing is new, but the newest number still comes.
  p.run("DELETE FROM autopilot_seen");
  EXPECT_TRUE(p.read(10, &newest).empty());
  EXPECT_EQ(newest, 8);
  ASSERT_TRUE(p.s.rules_book().rules_seen(9));
  EXPECT_EQ(p.count("SELECT count(*) FROM autopilot_seen"), 0);
}

TEST(RuleArrivals, OpeningStartsTheCursorAfterTheMailThereAndNeverMovesIt) {
  Arrivals p;
  p.arrive("one");
  p.arrive("two");
  p.run("DELETE FROM autopilot_seen");
  ASSERT_TRUE(p.s.schema_steps().init_autopilot());
  EXPECT_EQ(p.count("SELECT seq FROM autopilot_seen"), 2);
  ASSERT_TRUE(p.s.rules_book().rules_seen(1));  // never backwards
  p.run("UPDATE autopilot_seen SET seq=1");
  ASSERT_TRUE(p.s.schema_steps().init_autopilot());
  EXPECT_EQ(p.count("SELECT seq FROM autopilot_seen"), 1);
  EXPECT_EQ(p.read(10), (std::vector<std::string>{"two"}));
}

TEST(RuleArrivals, AMailRowCarriesWhatConditionsTest) {
  Arrivals p;
  p.arrive("m", {.author = "Ann Example", .endpoint = "ann@example.com"});
  p.run("INSERT INTO recipients VALUES('acct','m.1','to',0,'To A','to-a@example.com'),"
        "('acct','m.1','cc',0,'Cc','cc@example.com'),('acct','m.1','bcc',0,'Hidden','bcc@example.com'),"
        "('acct','m.1','to',1,'No address',NULL),('acct','m.1','to',2,'To B','to-b@example.com');"
        "INSERT INTO compose_headers(a,entry,mid,refs,reply_to,subject) VALUES('acct','m.1','<m@x>','','',"
        "'Your receipt');"
        "INSERT INTO mail_signals VALUES('acct','m.1',4);"
        "INSERT INTO filing VALUES('acct','m','Receipts','rule');"
        "INSERT INTO parts(a,entry,id,mime,filename,size,downloadable,readable) VALUES"
        "('acct','m.1','1','text/html',NULL,10,1,'html text'),"
        "('acct','m.1','2','text/plain',NULL,10,1,'plain text'),"
        "('acct','m.1','3','text/plain','notes.txt',10,1,'a file')");
  RuleMail m = p.only();
  EXPECT_EQ(m.seq, 1);
  EXPECT_EQ(m.a, "acct");
  EXPECT_EQ(m.entry, "m.1");
  EXPECT_EQ(m.conversation, "m");
  EXPECT_EQ(m.date_ms, kNow);
  EXPECT_EQ(m.facts.name, "Ann Example");
  EXPECT_EQ(m.facts.address, "ann@example.com");
  EXPECT_EQ(m.facts.recipients,
            (std::vector<std::string>{"to-a@example.com", "cc@example.com", "to-b@example.com"}));
  EXPECT_EQ(m.facts.subject, "Your receipt");
  EXPECT_TRUE(m.facts.list);
  EXPECT_TRUE(m.facts.attachment);
  EXPECT_EQ(m.facts.kind, MailKind::Receipt);
  EXPECT_EQ(m.facts.text, "plain text");

  // Without headers, signals, filing or parts: the title, the category.
  p.run("DELETE FROM compose_headers; DELETE FROM mail_signals; DELETE FROM filing; DELETE FROM parts;"
        "UPDATE conversations SET category='Newsletters' WHERE id='m'");
  m = p.only();
  EXPECT_EQ(m.facts.subject, "title m");
  EXPECT_FALSE(m.facts.list);
  EXPECT_FALSE(m.facts.attachment);
  EXPECT_EQ(m.facts.kind, MailKind::Newsletter);
  EXPECT_EQ(m.facts.text, "");
}

TEST(RuleArrivals, AttachmentsAndListsBySignalAndServer) {
  Arrivals p;
  p.arrive("g", {.boxes = {"g:inbox"}, .account = "g"});
  p.arrive("i");
  struct Case {
    const char* name;
    std::string rows;
    std::string conversation;
    bool list;
    bool attachment;
  };
  const std::vector<Case> cases = {
      {"a List-Id header", "INSERT INTO mail_signals VALUES('acct','i.1',2)", "i", true, false},
      {"multipart/mixed on an IMAP account", "INSERT INTO mail_signals VALUES('acct','i.1',128)", "i", false, false},
      {"multipart/mixed on Gmail", "INSERT INTO mail_signals VALUES('g','g.1',128)", "g", false, true},
      {"an attachment the server reports", "INSERT INTO server_attachment VALUES('acct','i.1')", "i", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    p.run("DELETE FROM mail_signals; DELETE FROM server_attachment;" + c.rows);
    auto got = p.s.rules_book().rule_arrivals(10);
    ASSERT_TRUE(got) << got.error().message();
    ASSERT_EQ(got->first.size(), 2u);
    const auto& m = got->first[got->first[0].conversation == c.conversation ? 0 : 1];
    EXPECT_EQ(m.facts.list, c.list);
    EXPECT_EQ(m.facts.attachment, c.attachment);
  }
}

TEST(RuleArrivals, TheExcerptIsTwoThousandCharacters) {
  Arrivals p;
  p.arrive("long");
  std::string text;
  for (int i = 0; i < 2500; ++i) text += "é";
  auto r = p.c.execute("INSERT INTO parts(a,entry,id,mime,filename,size,downloadable,readable) VALUES"
                       "('acct','long.1','1','text/plain',NULL,10,1,?1)",
                       text);
  ASSERT_TRUE(r) << r.error().message();
  RuleMail m = p.only();
  EXPECT_EQ(m.facts.text, text.substr(0, 4000));  // two bytes a character
}

TEST(RuleArrivals, TheRowReaderToleratesRecipientsThatDoNotRead) {
  autopilot::MailColumns row{3,  "acct", "e", "c", kNow, "", "ann@example.com", "not json", "Hi", 6, false,
                             "Social", ""};
  RuleMail m = autopilot::rule_mail(std::move(row));
  EXPECT_TRUE(m.facts.recipients.empty());
  EXPECT_TRUE(m.facts.list);
  EXPECT_EQ(m.facts.kind, MailKind::Social);
  EXPECT_EQ(m.seq, 3);
}

TEST(RuleArrivals, CandidatesStandForAConversationByTheNewestMailFromSomeoneElse) {
  Arrivals p;
  p.conversation("t", kNow);
  p.mail({.id = "t.1", .conversation = "t", .date = kNow - 2000, .endpoint = "ann@example.com"});
  p.mail({.id = "t.2", .conversation = "t", .date = kNow - 1000, .author = "Bob", .endpoint = "bob@example.com"});
  p.mail({.id = "t.3", .conversation = "t", .date = kNow, .author = "Me", .endpoint = "Me@Example.com"});
  p.run("INSERT INTO parts(a,entry,id,mime,filename,size,downloadable,readable) VALUES"
        "('acct','t.2','1','text/plain',NULL,10,1,'from bob')");
  p.publish();
  for (const bool with_text : {false, true}) {
    SCOPED_TRACE(with_text);
    auto got = p.s.rules_book().rule_candidates(std::nullopt, 10, with_text);
    ASSERT_TRUE(got) << got.error().message();
    ASSERT_EQ(got->size(), 1u);
    EXPECT_EQ(got->front().entry, "t.2");
    EXPECT_EQ(got->front().seq, 0);
    EXPECT_EQ(got->front().facts.name, "Bob");
    EXPECT_EQ(got->front().facts.text, with_text ? "from bob" : "");
  }
  auto other = p.s.rules_book().rule_candidates(std::string_view("g"), 10, false);
  ASSERT_TRUE(other);
  EXPECT_TRUE(other->empty());
}

TEST(RuleRuns, ARuleRanOnAMessageUndoneOrNot) {
  Arrivals p;
  p.arrive("t");
  autopilot::NewRun run{"r1", "acct", "t", "t.1", "Hi", "Ann", {orvel_api::rules::Action::Star{}},
                        {RunOp::Local{1}}, kNow, 0};
  auto seq = p.s.rules_book().rule_ran_on("r1", "acct", "t.1");
  ASSERT_TRUE(seq);
  EXPECT_FALSE(*seq);
  auto noted = p.s.rules_book().note_rule_run(run);
  ASSERT_TRUE(noted);
  ASSERT_TRUE(p.s.rules_book().rule_row_undone(*noted));
  struct Case {
    const char* rule;
    const char* a;
    const char* entry;
    bool ran;
  };
  for (const auto& c : {Case{"r1", "acct", "t.1", true}, Case{"r2", "acct", "t.1", false},
                        Case{"r1", "g", "t.1", false}, Case{"r1", "acct", "t.2", false}}) {
    auto ran = p.s.rules_book().rule_ran_on(c.rule, c.a, c.entry);
    ASSERT_TRUE(ran);
    EXPECT_EQ(*ran, c.ran) << c.rule << " " << c.a << " " << c.entry;
  }
}

TEST(RuleRuns, TheNewestFiveHundredAndTheLastDayAreKept) {
  struct Case {
    const char* name;
    std::int64_t age;  // of the 600 earlier runs
    std::int64_t left;
  };
  for (const auto& c : {Case{"older than a day", kOneDay + 1, 500}, Case{"within the day", kOneDay - 1, 601}}) {
    SCOPED_TRACE(c.name);
    Arrivals p;
    p.arrive("t");
    p.run("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<600) "
          "INSERT INTO autopilot_run(rule,a,conversation,entry,subject,sender,at_ms,did,ops) "
          "SELECT 'r','acct','t','t.1','s','f'," +
          std::to_string(kNow - c.age) + ",'[]','[]' FROM n");
    autopilot::NewRun run{"r", "acct", "t", "t.1", "s", "f", {}, {}, kNow, 0};
    auto seq = p.s.rules_book().note_rule_run(run);
    ASSERT_TRUE(seq) << seq.error().message();
    EXPECT_EQ(p.count("SELECT count(*) FROM autopilot_run"), c.left);
    EXPECT_EQ(p.count("SELECT min(seq) FROM autopilot_run"), 601 - c.left + 1);
    EXPECT_EQ(p.count("SELECT max(seq) FROM autopilot_run"), *seq);
  }
}

TEST(RuleRuns, UndoStepsReadInEitherFormAndDamagedOnesReadAsNone) {
  struct Case {
    const char* text;
    std::optional<std::vector<RunOp>> ops;
  };
  using Ops = std::vector<RunOp>;
  const std::vector<Case> cases = {
      {R"([{"op":3,"kind":"local","note":"x"}])", Ops{RunOp::Local{3}}},
      {R"([{"kind":"snooze","op":null}])", Ops{RunOp::Snooze{}}},
      {R"([{"kind":"mail","op":42},{"kind":"snooze"}])", Ops{RunOp::Mail{42}, RunOp::Snooze{}}},
      {R"([["mail",42],["local",7],["snooze",null]])", Ops{RunOp::Mail{42}, RunOp::Local{7}, RunOp::Snooze{}}},
      {R"([])", Ops{}},
      {R"([{"kind":"mail"}])", std::nullopt},
      {R"([{"kind":"mail","op":"42"}])", std::nullopt},
      {R"([{"kind":"mail","op":1,"op":2}])", std::nullopt},
      {R"([{"kind":"mail","kind":"local","op":1}])", std::nullopt},
      {R"([{"op":1}])", std::nullopt},
      {R"([{"kind":"later","op":1}])", std::nullopt},
      {R"([["mail"]])", std::nullopt},
      {R"([["mail",1,2]])", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto read = orvel_core::json::from_text<std::vector<RunOp>>(c.text);
    EXPECT_EQ(static_cast<bool>(read), c.ops.has_value());
    if (read && c.ops) {
      EXPECT_EQ(*read, *c.ops);
    }
  }
  // A stored run whose steps do not read shows none.
  Arrivals p;
  p.arrive("t");
  p.run("INSERT INTO autopilot_run(rule,a,conversation,entry,subject,sender,at_ms,did,ops) "
        "VALUES('r','acct','t','t.1','s','f',1,'[{\"is\":\"star\"}]','[{\"kind\":\"mail\"}]')");
  auto runs = p.s.rules_book().rule_firing(1);
  ASSERT_TRUE(runs);
  ASSERT_EQ(runs->size(), 1u);
  EXPECT_TRUE(runs->front().ops.empty());
}

}  // namespace
}  // namespace orvel_store::rule_arrivals_test
