// The check, identity, invitation and upkeep words of `mail` against scripted
// answers: their lines, and their refusals before anything is sent.

#include "orvelctl/mail/checks_words.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <map>

#include "orvel_api/command/accounts.hpp"
#include "orvel_api/command/command.hpp"
#include "orvel_api/command/compose.hpp"
#include "orvel_api/command/mail_actions.hpp"
#include "orvel_api/command/reading.hpp"
#include "orvel_store/sql.hpp"
#include "orvel_store/store.hpp"
#include "orvel_testing/temp_dir.hpp"
#include "orvelctl/command_clock_testing.hpp"
#include "orvelctl/command_link_testing.hpp"

namespace orvelctl::engine {
namespace checks_words_test {

namespace cmd = orvel_api::command;
using orvel_api::answer::Answer;
using orvel_api::fault::Fault;
using orvel_api::reader::CheckProgress;
using testing::FakeClock;
using testing::FakeLink;
using testing::TimedLink;
using testing::reply;
using testing::words_of;

std::string outcome(const Outcome& o) {
  return o ? std::string() : o.error();
}

// Progress handed out in batches: one batch per drain.
class FakeFeed final : public checks::CheckFeed {
 public:
  std::deque<std::vector<CheckProgress>> batches;
  bool subscribed = false;
  void subscribe() override { subscribed = true; }
  std::vector<CheckProgress> drain() override {
    if (!subscribed || batches.empty()) return {};
    auto b = std::move(batches.front());
    batches.pop_front();
    return b;
  }
};

const std::string kUnsupported = "unsupported send command or requires fixture profile";

// ---- send-check ----

TEST(SendCheck, RefusesOtherShapesBeforeSubmitting) {
  const std::string usage_head =
      "mail send-check FROM TO [--reply] [--automatic] (--automatic last, fixture only): ";
  const std::string usage_tail =
      " isn't an option. Four messages each way between two real accounts: delivery-check FROM TO --allow-send";
  struct Case {
    std::vector<std::string> words;
    std::string err;
  };
  const std::vector<Case> cases = {
      {words_of({"send-check", "A", "B", "--automatic"}), usage_head + "--automatic" + usage_tail},
      {words_of({"send-check", "A", "B", "--reply", "--x"}), usage_head + "--reply --x" + usage_tail},
      {words_of({"send-check", "A", "B", "x", "y", "z"}), usage_head + "x y z" + usage_tail},
      {words_of({"send-check", "A", "A", "--reply"}),
       "send-check A A checks the account by itself (a send to its own address); --reply needs two accounts: "
       "mail send-check A OTHER --reply"},
      {words_of({"send-check", "A"}), kUnsupported},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.words));
    FakeLink link;
    FakeFeed feed;
    EXPECT_EQ(outcome(checks::send_check(link, feed, c.words)), c.err);
    EXPECT_TRUE(link.submitted.empty());
    EXPECT_EQ(link.text(), "");
  }
}

TEST(SendCheck, PrintsItsOwnProgressThenTheResult) {
  FakeLink link;
  FakeFeed feed;
  // The submission gets id 100; 55 is another client's check.
  feed.batches.push_back({CheckProgress{100, std::nullopt, "preparing"}, CheckProgress{55, 9, "sending"}});
  feed.batches.push_back({CheckProgress{100, 7, "sending"}, CheckProgress{100, 8, "sent"}});
  // Another request's answer, a quiet wait, the answer, then a stop that the
  // word never reads.
  link.events.push_back(reply(99, Answer(Answer::Count{1})));
  link.events.push_back(std::nullopt);
  link.events.push_back(reply(100, Answer(Answer::SendCheck{true, false, true})));
  link.events.push_back(orvel_api::answer::Event(orvel_api::answer::Event::Stopped{}));
  FakeClock clock;
  TimedLink timed(link, clock);
  ASSERT_EQ(outcome(checks::send_check(timed, feed, clock, words_of({"send-check", "A", "A"}))), "");
  ASSERT_EQ(link.submitted.size(), 1u);
  EXPECT_EQ(link.submitted[0], cmd::Command(cmd::RunSendCheck{"A", "A", false}));
  EXPECT_EQ(link.text(),
            "state=preparing\n"
            "action_id=7 state=sending\n"
            "action_id=8 state=sent\n"
            "action_id=8 state=checked sent_match=true inbox_match=false conversation_match=true\n");
}

TEST(SendCheck, EndingsWithoutAResult) {
  struct Case {
    std::string name;
    std::vector<std::optional<orvel_api::answer::Event>> events;
    bool with_action;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"no action id", {reply(100, Answer(Answer::SendCheck{true, true, true}))}, false, "missing check id"},
      {"another kind", {reply(100, Answer(Answer::Count{3}))}, true, "invalid check reply"},
      {"fault", {testing::failed_reply(100, Fault(Fault::Closed{}))}, true, Fault(Fault::Closed{}).message()},
      {"stopped", {orvel_api::answer::Event(orvel_api::answer::Event::Stopped{})}, true, "engine stopped"},
      {"silence", {}, true, "delivery check timed out"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeLink link;
    FakeFeed feed;
    if (c.with_action) feed.batches.push_back({CheckProgress{100, 4, "sending"}});
    for (const auto& e : c.events) link.events.push_back(e);
    FakeClock clock;
    TimedLink timed(link, clock);
    const auto start = clock.t;
    EXPECT_EQ(outcome(checks::send_check(timed, feed, clock, words_of({"send-check", "A", "B", "--reply"}))),
              c.err);
    EXPECT_EQ(link.submitted[0], cmd::Command(cmd::RunSendCheck{"A", "B", true}));
    if (c.name == "silence") {
      EXPECT_GE(clock.t - start, checks::kSendCheckLimit);
    }
  }
}

TEST(SendCheck, ARefusedSubmitEndsWithItsFault) {
  FakeLink link;
  FakeFeed feed;
  link.refuse = {0, Fault(Fault::Closed{})};
  EXPECT_EQ(outcome(checks::send_check(link, feed, words_of({"send-check", "A", "B"}))),
            Fault(Fault::Closed{}).message());
  EXPECT_TRUE(feed.subscribed);
}

// ---- smtp ----

ReadPassword fixed_password(int* reads) {
  return [reads]() -> orvel_core::Result<orvel_core::SecretText, std::string> {
    ++*reads;
    return orvel_core::SecretText("pw" + std::to_string(*reads));
  };
}

TEST(Smtp, RefusesIncompleteOrWrongSettingsBeforeAsking) {
  struct Case {
    std::vector<std::string> words;
    std::string err;
  };
  const std::vector<Case> cases = {
      {words_of({"smtp", "A"}), "host required"},
      {words_of({"smtp", "A", "--host", "h", "--port", "587", "--tls", "starttls", "--filing", "append", "--sent"}),
       "missing SMTP option"},
      {words_of({"smtp", "A", "--tls", "ssl", "--host", "h"}), "verified TLS is required"},
      {words_of({"smtp", "A", "--port", "70000"}), "number too large to fit in target type"},
      {words_of({"smtp", "A", "--port", "x"}), "invalid digit found in string"},
      {words_of({"smtp", "A", "--port", ""}), "cannot parse integer from empty string"},
      {words_of({"smtp", "A", "junk"}), "missing SMTP option"},
      {words_of({"smtp", "A", "junk", "more"}), "unknown SMTP option"},
      {words_of({"smtp", "A", "--filing", "copy"}), "filing must be server or append"},
      {words_of({"smtp", "A", "--host", "h"}), "port required"},
      {words_of({"smtp", "A", "--host", "h", "--port", "465"}), "TLS required"},
      {words_of({"smtp", "A", "--host", "h", "--port", "465", "--tls", "implicit"}), "choose Sent filing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.words));
    FakeLink link;
    int reads = 0;
    EXPECT_EQ(outcome(checks::smtp(link, c.words, fixed_password(&reads))), c.err);
    EXPECT_TRUE(link.asked.empty());
    EXPECT_EQ(link.text(), "");
  }
}

TEST(Smtp, SendsTheSettingsAndSaysTested) {
  FakeLink link;
  link.answers.push_back(Answer(Answer::Count{0}));
  int reads = 0;
  const auto words = words_of({"smtp", "acct", "--host", "old", "--password-stdin", "--port", "+587", "--tls",
                               "starttls", "--filing", "append", "--sent", "Sent Items", "--user", "me",
                               "--host", "mail.test", "--password-stdin"});
  ASSERT_EQ(outcome(checks::smtp(link, words, fixed_password(&reads))), "");
  EXPECT_EQ(reads, 2);
  ASSERT_EQ(link.asked.size(), 1u);
  cmd::TestSmtp want;
  want.account = "acct";
  want.host = "mail.test";
  want.port = 587;
  want.tls = orvel_api::provider::Tls::Starttls;
  want.user = "me";
  want.password = orvel_core::SecretText("pw2");
  want.sent = "Sent Items";
  want.append = true;
  EXPECT_EQ(link.asked[0], cmd::Command(want));
  EXPECT_EQ(link.text(), "state=smtp-tested\n");
}

TEST(Smtp, AFaultOrAFailedPasswordReadEndsTheWord) {
  FakeLink link;
  link.answers.push_back(orvel_core::Err(std::string("authentication failed")));
  int reads = 0;
  const auto words = words_of({"smtp", "A", "--host", "h", "--port", "465", "--tls", "implicit", "--filing",
                               "server"});
  EXPECT_EQ(outcome(checks::smtp(link, words, fixed_password(&reads))), "authentication failed");
  EXPECT_EQ(link.text(), "");
  const ReadPassword broken = []() -> orvel_core::Result<orvel_core::SecretText, std::string> {
    return orvel_core::Err(std::string("no password on standard input"));
  };
  FakeLink other;
  EXPECT_EQ(outcome(checks::smtp(other, words_of({"smtp", "A", "--password-stdin", "--host", "h"}), broken)),
            "no password on standard input");
  EXPECT_TRUE(other.asked.empty());
}

// ---- identities ----

orvel_api::accounts::Account account(std::string id, std::string name) {
  orvel_api::accounts::Account a;
  a.info.id = std::move(id);
  a.info.name = std::move(name);
  return a;
}

TEST(Identities, TheFirstAccountInPageOrderByNameOrId) {
  FakeLink link;
  orvel_api::accounts::DirectoryPage page;
  auto first = account("acc-1", "work");
  first.send_limit = 25'000'000;
  first.identities.push_back({"me@work.test", "Me \"W\"", true, true, "<b>x</b>", "-- \nMe"});
  first.identity_facts.push_back({"alias@work.test", std::nullopt, 17, false, "bounced"});
  page.accounts.push_back(first);
  page.accounts.push_back(account("work", "other"));
  link.directory_page = page;
  ASSERT_EQ(outcome(checks::identities(link, words_of({"identities", "work"}))), "");
  EXPECT_EQ(link.text(),
            "send_limit=Some(25000000)\n"
            "address=me@work.test name=\"Me \\\"W\\\"\" default=true verified=true signature=\"-- \\nMe\"\n"
            "fact address=alias@work.test unusable=None checked_ms=Some(17) passed=Some(false) "
            "why=Some(\"bounced\")\n");

  FakeLink bare;
  bare.directory_page = page;
  ASSERT_EQ(outcome(checks::identities(bare, words_of({"identities", "other"}))), "");
  EXPECT_EQ(bare.text(), "send_limit=None\n");

  FakeLink missing;
  missing.directory_page = page;
  EXPECT_EQ(outcome(checks::identities(missing, words_of({"identities", "nobody"}))), "unknown account");
  EXPECT_EQ(missing.text(), "");
}

TEST(Identities, RefreshPrintsTheAnswer) {
  FakeLink link;
  link.answers.push_back(Answer(Answer::Count{2}));
  ASSERT_EQ(outcome(checks::identities(link, words_of({"identities", "A", "--refresh"}))), "");
  EXPECT_EQ(link.asked[0], cmd::Command(cmd::RefreshIdentities{"A"}));
  EXPECT_EQ(link.text(), "refresh=Count(2)\n");
}

// ---- the words that print their answer whole ----

TEST(PlainWords, SendTheirCommandAndPrintTheAnswer) {
  struct Case {
    std::vector<std::string> words;
    std::optional<cmd::Command> sent;
    std::string err;
  };
  const std::vector<Case> cases = {
      {words_of({"default-from", "A", "--clear"}), cmd::SetDefaultFrom{"A", std::nullopt}, ""},
      {words_of({"default-from", "A", "--Clear"}), cmd::SetDefaultFrom{"A", std::string("--Clear")}, ""},
      {words_of({"default-from", "A", "me@x.test"}), cmd::SetDefaultFrom{"A", std::string("me@x.test")}, ""},
      {words_of({"unreadable-retry"}), cmd::RetryUnreadable{std::nullopt}, ""},
      {words_of({"unreadable-retry", "A", "ignored"}), cmd::RetryUnreadable{std::string("A")}, ""},
      {words_of({"snooze", "A", "c1", "-5"}), cmd::Snooze{orvel_api::list::Key("A", "c1"), -5}, ""},
      {words_of({"snooze", "A", "c1", "soon"}), std::nullopt, "invalid digit found in string"},
      {words_of({"unsnooze", "A", "c1"}), cmd::Unsnooze{orvel_api::list::Key("A", "c1")}, ""},
      {words_of({"look-up", "A", "<m@x>"}), cmd::LookUpMessages{"A", std::string("<m@x>"), {}}, ""},
      {words_of({"look-up", "A", "<m@x>", "e1", "e2"}),
       cmd::LookUpMessages{"A", std::string("<m@x>"), {"e1", "e2"}}, ""},
      {words_of({"unsnooze", "A"}), std::nullopt, kUnsupported},
  };
  using Handler = Outcome (*)(Link&, Words);
  const std::map<std::string, Handler> handlers = {
      {"default-from", checks::default_from}, {"unreadable-retry", checks::unreadable_retry},
      {"snooze", checks::snooze},             {"unsnooze", checks::unsnooze},
      {"look-up", checks::look_up},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.words));
    FakeLink link;
    link.answers.push_back(Answer(Answer::Count{1}));
    EXPECT_EQ(outcome(handlers.at(c.words[0])(link, c.words)), c.err);
    ASSERT_EQ(link.asked.size(), c.sent ? 1u : 0u);
    if (!c.sent) continue;
    EXPECT_EQ(link.asked[0], *c.sent);
    EXPECT_EQ(link.text(), "Count(1)\n");
  }
}

TEST(UpkeepWords, ListTheirItems) {
  FakeLink link;
  link.answers.push_back(Answer(Answer::Unreadable{{{"A", "e1", "bad mime", 2, 99}, {"A", "e2", "gone", 1, {}}}}));
  link.answers.push_back(Answer(Answer::Unreadable{{}}));
  link.answers.push_back(Answer(Answer::Snoozes{{{"A", "c1", 500, 1, "INBOX", "away", {}}}}));
  link.answers.push_back(Answer(Answer::Count{1}));  // another kind: nothing printed
  ASSERT_EQ(outcome(checks::unreadable(link, words_of({"unreadable", "A"}))), "");
  ASSERT_EQ(outcome(checks::unreadable(link, words_of({"unreadable"}))), "");
  ASSERT_EQ(outcome(checks::snoozed(link, words_of({"snoozed"}))), "");
  ASSERT_EQ(outcome(checks::snoozed(link, words_of({"snoozed", "B", "x"}))), "");
  EXPECT_EQ(link.asked[0], cmd::Command(cmd::Unreadable{std::string("A")}));
  EXPECT_EQ(link.asked[1], cmd::Command(cmd::Unreadable{std::nullopt}));
  EXPECT_EQ(link.asked[3], cmd::Command(cmd::Snoozes{std::string("B")}));
  EXPECT_EQ(link.text(),
            "unreadable account=A entry=e1 reason=bad mime tries=2 next_ms=Some(99)\n"
            "unreadable account=A entry=e2 reason=gone tries=1 next_ms=None\n"
            "unreadable_count=2\n"
            "unreadable_count=0\n"
            "snoozed account=A conversation=c1 until_ms=500 label=INBOX\n");
}

TEST(StepCheck, InStepAndItsDifferences) {
  FakeLink link;
  orvel_api::accounts::StepCheck s;
  s.at_ms = 42;
  s.differences.push_back({"Inbox", {10, 2}, {9, 2}, "messages"});
  link.answers.push_back(Answer(Answer::StepChecked{s}));
  link.answers.push_back(Answer(Answer::Count{5}));
  ASSERT_EQ(outcome(checks::step_check(link, words_of({"step-check", "A"}))), "");
  ASSERT_EQ(outcome(checks::step_check(link, words_of({"step-check", "A"}))), "");
  EXPECT_EQ(link.asked[0], cmd::Command(cmd::CheckStep{"A"}));
  EXPECT_EQ(link.text(),
            "in_step=false at_ms=42\n"
            "  differs place=\"Inbox\" provider=10/2 here=9/2 unit=messages\n"
            "Count(5)\n");
}

TEST(SignInClients, OneLinePerClient) {
  FakeLink link;
  orvel_api::accounts::SignInClient c;
  c.id = "k1";
  c.name = "Work app";
  c.provider = orvel_domain::statics::Kept("google");
  c.client_id = "cid";
  c.accounts = {"a1", "a2"};
  link.answers.push_back(Answer(Answer::SignInClients{{c}}));
  ASSERT_EQ(outcome(checks::sign_in_clients(link, words_of({"sign-in-clients"}))), "");
  EXPECT_EQ(link.text(),
            "client=k1 provider=google name=\"Work app\" client_id=Some(\"cid\") tenant=None internal=false "
            "accounts=[\"a1\", \"a2\"]\n");
}

TEST(SearchServer, LimitDefaultsAndParses) {
  FakeLink link;
  orvel_api::list::ServerSearch s;
  s.searched = {"A"};
  s.not_searched = {{"B", "offline"}};
  orvel_api::list::SearchHit hit;
  hit.row.key = orvel_api::list::Key("A", "m1");
  hit.row.facts.subject = "Hello \"you\"";
  hit.server = true;
  s.hits.push_back(hit);
  link.answers.push_back(Answer(Answer::ServerSearch{s}));
  ASSERT_EQ(outcome(checks::search_server(link, words_of({"search-server", "@everywhere", "hello"}))), "");
  EXPECT_EQ(link.asked[0], cmd::Command(cmd::SearchServer{"hello", "@everywhere", 50}));
  const auto text = link.text();
  EXPECT_EQ(text.substr(0, text.find(" ms=")), "hits=1 searched=[\"A\"] not_searched=[(\"B\", \"offline\")]");
  EXPECT_NE(text.find("\n  hit id=m1 server=true subject=\"Hello \\\"you\\\"\"\n"), std::string::npos);

  FakeLink limited;
  limited.answers.push_back(Answer(Answer::Count{0}));
  ASSERT_EQ(outcome(checks::search_server(limited, words_of({"search-server", "S", "t", "x", "--limit", "7"}))),
            "");
  EXPECT_EQ(limited.asked[0], cmd::Command(cmd::SearchServer{"t", "S", 7}));
  FakeLink bad;
  EXPECT_EQ(outcome(checks::search_server(bad, words_of({"search-server", "S", "t", "--limit", "abc"}))),
            "invalid digit found in string");
  EXPECT_TRUE(bad.asked.empty());
}

// ---- invitations, on a profile that holds one message ----

class Invitations : public ::testing::Test {
 protected:
  void SetUp() override {
    auto store = orvel_store::Store::open_or_create(dir());
    ASSERT_TRUE(store) << store.error().message();
    auto& conn = store->connection();
    ASSERT_TRUE(conn.execute("INSERT INTO accounts(id,name,kind,identity_name,endpoint,hue,filing,archivable) "
                             "VALUES('A','A','imap','Me','me@a.test',0,'server',1)"));
    ASSERT_TRUE(conn.execute("INSERT INTO conversations(a,id,title,last_ms,category,team) "
                             "VALUES('A','c9','Meet',1,'primary',0)"));
    ASSERT_TRUE(conn.execute("INSERT INTO entries(a,id,conversation,author,endpoint,date_ms,preview,unread,starred) "
                             "VALUES('A','e1','c9','Bo','bo@b.test',1,'',0,0)"));
  }
  std::filesystem::path dir() const { return tmp.path() / "profile"; }
  orvel_testing::TempDir tmp;
};

TEST_F(Invitations, AnswerWordsAreCheckedAfterTheMessageIsFound) {
  FakeLink link;
  EXPECT_EQ(outcome(checks::invitation_answer(link, dir(), words_of({"invitation-answer", "A", "nope", "u", "maybe"}))),
            "message not synced");
  EXPECT_EQ(outcome(checks::invitation_answer(link, dir(), words_of({"invitation-answer", "A", "e1", "u", "maybe"}))),
            "accepted, tentative or declined");
  EXPECT_TRUE(link.asked.empty());

  orvel_api::mail::Outgoing sent;
  sent.id = 31;
  sent.state = "held";
  sent.filing = "none";
  link.answers.push_back(Answer(Answer::Submission{sent}));
  ASSERT_EQ(outcome(checks::invitation_answer(link, dir(), words_of({"invitation-answer", "A", "e1", "u", "declined"}))),
            "");
  EXPECT_EQ(link.asked[0], cmd::Command(cmd::RespondInvitation{orvel_api::list::Key("A", "c9"), "e1", "u",
                                                               orvel_mail::invite::Partstat::Declined{}}));
  EXPECT_EQ(link.text(), "action_id=31 state=held filing=none\n");
  link.answers.push_back(Answer(Answer::Count{0}));
  EXPECT_EQ(outcome(checks::invitation_answer(link, dir(), words_of({"invitation-answer", "A", "e1", "u", "accepted"}))),
            "invalid submission reply");
}

TEST_F(Invitations, LinesAndCount) {
  FakeLink link;
  orvel_api::reader::InvitationFacts f;
  f.invitation.uid = "u1";
  f.invitation.method = orvel_mail::invite::Method::Request{};
  f.invitation.kind = orvel_mail::invite::Kind::Update{};
  f.invitation.sequence = 2;
  f.invitation.summary = "Plan";
  f.invitation.attendees.resize(3);
  f.invitation.recurrence = orvel_mail::invite::Recurrence{"", std::nullopt, 0};
  orvel_api::reader::KeptAnswer a;
  a.answer = orvel_mail::invite::Partstat::Accepted{};
  a.at_ms = 5;
  a.sequence = 1;
  a.changed = {orvel_domain::statics::Kept("time")};
  f.answer = a;
  link.answers.push_back(Answer(Answer::Invitations{{f}}));
  ASSERT_EQ(outcome(checks::invitation(link, dir(), words_of({"invitation", "A", "e1"}))), "");
  EXPECT_EQ(link.asked[0], cmd::Command(cmd::Invitation{orvel_api::list::Key("A", "c9"), "e1"}));
  EXPECT_EQ(link.text(),
            "invitation uid=u1 method=Some(Request) kind=Update sequence=2 summary=\"Plan\" start=None "
            "local_start=None zone=None all_day=false location=\"\" organizer=None attendees=3 "
            "repeats=Some(\"repeats\") url=None\n"
            "  answered=Accepted at_ms=5 sequence=1 held=None stands=false changed=[\"time\"]\n"
            "invitations=1\n");
}

}  // namespace checks_words_test
}  // namespace orvelctl::engine
