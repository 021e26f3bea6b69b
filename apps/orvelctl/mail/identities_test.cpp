// The send-as check: its refusals, the pairs it makes, the lines and the
// verdicts of a run whose sending fails, one message sent against scripted
// answers, and the header read of one stored message.

#include "orvelctl/mail/identities.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "orvel_api/command/accounts.hpp"
#include "orvel_api/command/command.hpp"
#include "orvel_api/command/compose.hpp"
#include "orvel_store/ingest_testing.hpp"
#include "orvel_store/schema/schema_steps.hpp"
#include "orvel_testing/temp_dir.hpp"
#include "orvelctl/command_clock_testing.hpp"
#include "orvelctl/command_link_testing.hpp"

namespace orvelctl::engine {
namespace identities_test {

namespace cmd = orvel_api::command;
using orvel_api::answer::Answer;
using testing::FakeClock;
using testing::FakeLink;

TEST(IdentityCheck, TheTestNameIsTwentyOneBytes) {
  EXPECT_EQ(identities::kTestName.size(), 21u);
}

TEST(IdentityCheck, OptTakesTheWordAfterTheFirstName) {
  const std::vector<std::string> words = {"a", "--from", "x@y", "--to"};
  EXPECT_EQ(identities::opt(words, "--from"), std::optional<std::string>("x@y"));
  EXPECT_EQ(identities::opt(words, "--to"), std::nullopt);
  EXPECT_EQ(identities::opt(words, "--FROM"), std::nullopt);
}

orvel_source::SendAs identity(std::string address, std::string name, bool verified) {
  orvel_source::SendAs s;
  s.address = std::move(address);
  s.name = std::move(name);
  s.verified = verified;
  return s;
}

class IdentityRun : public ::testing::Test {
 protected:
  void SetUp() override {
    store.emplace(orvel_store::testing::profile_with_account(dir(), "g", "google"));
    for (auto init : {&orvel_store::schema::Steps::init_outbox, &orvel_store::schema::Steps::init_submissions})
      ASSERT_TRUE((store->schema_steps().*init)());
    ASSERT_TRUE(store->connection().execute(
        "INSERT INTO accounts VALUES('o','Other','google','Me','other@example.org',0,'folders',1),"
        "('i','Imap','imap','Me','i@example.net',0,'folders',1)"));
    orvel_api::accounts::DirectoryPage page;
    for (const char* id : {"g", "o"}) {
      page.accounts.emplace_back();
      page.accounts.back().info.id = id;
    }
    page.accounts[0].identities = {identity("a@example.com", "Ann", true), identity("u@example.com", "U", false),
                                   identity("b@example.com", "", true), identity("c@example.com", "Cy", true)};
    page.accounts[1].identities = {identity("other@example.org", "", false)};
    link.directory_page = page;
  }
  std::filesystem::path dir() const { return tmp.path() / "profile"; }
  void only(std::vector<orvel_source::SendAs> ids) { (*link.directory_page)->accounts[0].identities = std::move(ids); }
  Outcome run(std::vector<std::string> words) { return identities::run(reach, words); }

  orvel_testing::TempDir tmp;
  std::optional<orvel_store::Store> store;
  FakeLink link;
  FakeClock clock;
  delivery::Reach reach{link, tmp.path() / "profile", clock};
};

TEST_F(IdentityRun, RefusalsChangeNothing) {
  struct Case {
    std::vector<std::string> words;
    std::string error;
  };
  const std::string usage =
      "delivery-check ACCOUNT [OTHER] --from ADDRESS --to ADDRESS --allow-send, or ACCOUNT --identities "
      "[--all-pairs] --allow-send";
  const std::vector<Case> cases = {
      {{"--identities"}, "delivery-check sends real mail as your addresses: add --allow-send (sending is allowed "
                         "for this run only)"},
      {{"nobody", "--identities", "--ALLOW-SEND"}, "delivery-check sends real mail as your addresses: add "
                                                   "--allow-send (sending is allowed for this run only)"},
      {{"--identities", "--allow-send"}, usage},
      {{"nobody", "--identities", "--allow-send"}, usage},
      {{"Account", "nobody", "--identities", "--allow-send"}, "both accounts must be in this profile"},
      {{"Imap", "--identities", "--allow-send"},
       "identities are Gmail send-as addresses: two Gmail accounts of this profile (or one)"},
      {{"g", "Imap", "--from", "a@example.com", "--allow-send"},
       "identities are Gmail send-as addresses: two Gmail accounts of this profile (or one)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.words.size());
    auto r = run(c.words);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
  }
  EXPECT_TRUE(link.asked.empty());
  EXPECT_EQ(link.directories, 0);
  EXPECT_EQ(link.text(), "");
}

TEST_F(IdentityRun, RefusalsAfterTheIdentitiesAreRead) {
  struct Case {
    std::vector<std::string> words;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{"g", "o", "--identities", "--allow-send"},
       "--identities checks one account's addresses: delivery-check ACCOUNT --identities --allow-send"},
      {{"g", "--from", "a@example.com", "--allow-send"}, "--from ADDRESS --to ADDRESS (or --identities)"},
      {{"g", "--to", "b@example.com", "--allow-send", "--from"}, "--from ADDRESS --to ADDRESS (or --identities)"},
      {{"g", "--from", "u@example.com", "--to", "b@example.com", "--allow-send"},
       "u@example.com isn't a verified send-as address of Account"},
      {{"g", "o", "--from", "a@example.com", "--to", "b@example.com", "--allow-send"},
       "b@example.com isn't an address of Other (the check reads it there)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    auto r = run(c.words);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
  }
  for (const auto& asked : link.asked) EXPECT_TRUE(std::holds_alternative<cmd::RefreshIdentities>(asked.v));
  EXPECT_EQ(link.text(), "");
}

TEST_F(IdentityRun, OneVerifiedAddressIsNotEnough) {
  only({identity("u@example.com", "", false), identity("a@example.com", "Ann", true),
        identity("v@example.com", "", false)});
  auto r = run({"g", "--identities", "--allow-send"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Account has 1 verified send-as address: --identities needs two");
  EXPECT_EQ(link.text(),
            "skip u@example.com: not verified at Gmail (notVerified): not usable in From\n"
            "skip v@example.com: not verified at Gmail (notVerified): not usable in From\n");
  ASSERT_EQ(link.asked.size(), 1u);
  EXPECT_EQ(link.asked[0], cmd::Command(cmd::RefreshIdentities{"g"}));
}

// The lines of a run in which the engine takes nothing: every message step
// fails and every reply has nothing to answer.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < text.size()) {
    const auto end = text.find('\n', at);
    out.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

TEST_F(IdentityRun, TheRingOfThreeAddresses) {
  clock.wall = 0x1234;
  auto r = run({"Account", "--identities", "--allow-send"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "identity check failed");
  const std::vector<std::string> want = {
      "skip u@example.com: not verified at Gmail (notVerified): not usable in From",
      "identities: 3 verified addresses; ring: 3 messages and 3 replies; all pairs: 6 messages and 6 replies "
      "(--all-pairs)",
      "identity-check token=00001234 account=g messages=6",
      "fail send 1: a@example.com -> b@example.com: engine request timed out",
      "fail reply 1: b@example.com -> a@example.com: no message to reply to",
      "fail send 2: b@example.com -> c@example.com: engine request timed out",
      "fail reply 2: c@example.com -> b@example.com: no message to reply to",
      "fail send 3: c@example.com -> a@example.com: engine request timed out",
      "fail reply 3: a@example.com -> c@example.com: no message to reply to",
      "result=fail messages=6 failed=6 identities_passed= identities_failed=a@example.com,b@example.com,"
      "c@example.com test_messages_trashed=0 left=0",
  };
  EXPECT_EQ(lines_of(link.text()), want);
  // The verdicts, one per address, with its first problem: b answered
  // before it sent.
  std::vector<cmd::NoteIdentityCheck> notes;
  for (const auto& c : link.asked)
    if (auto* n = std::get_if<cmd::NoteIdentityCheck>(&c.v)) notes.push_back(*n);
  const std::vector<cmd::NoteIdentityCheck> noted = {
      {"g", "a@example.com", false, std::string("engine request timed out")},
      {"g", "b@example.com", false, std::string("no message to reply to")},
      {"g", "c@example.com", false, std::string("no message to reply to")},
  };
  EXPECT_EQ(notes, noted);
  // Each message was begun as its sender.
  std::vector<std::optional<std::string>> froms;
  for (const auto& c : link.asked)
    if (auto* b = std::get_if<cmd::BeginDraft>(&c.v)) froms.push_back(b->from);
  EXPECT_EQ(froms, (std::vector<std::optional<std::string>>{"a@example.com", "b@example.com", "c@example.com"}));
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::temp_directory_path() / "orvel-identity-00001234"));
}

TEST_F(IdentityRun, AllPairsOfTwoAddresses) {
  only({identity("a@example.com", "", true), identity("b@example.com", "", true)});
  auto r = run({"g", "--all-pairs", "--identities", "--allow-send"});
  ASSERT_FALSE(r);
  const auto lines = lines_of(link.text());
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(lines[0],
            "identities: 2 verified addresses; ring: 2 messages and 2 replies; all pairs: 2 messages and 2 replies "
            "(this run)");
  EXPECT_EQ(lines[2], "fail send 1: a@example.com -> b@example.com: engine request timed out");
  EXPECT_EQ(lines[4], "fail send 2: b@example.com -> a@example.com: engine request timed out");
  EXPECT_EQ(lines[6],
            "result=fail messages=4 failed=4 identities_passed= identities_failed=a@example.com,b@example.com "
            "test_messages_trashed=0 left=0");
}

TEST_F(IdentityRun, TheAddressFormKeepsTheTypedSpelling) {
  clock.wall = 0xabcdef0123;
  auto r = run({"g", "o", "--from", "A@Example.COM", "--to", "OTHER@example.org", "--allow-send"});
  ASSERT_FALSE(r);
  EXPECT_EQ(lines_of(link.text()),
            (std::vector<std::string>{
                "identity-check token=cdef0123 account=g to_account=o messages=2",
                "fail send 1: A@Example.COM -> OTHER@example.org: engine request timed out",
                "fail reply 1: OTHER@example.org -> A@Example.COM: no message to reply to",
                "result=fail messages=2 failed=2 identities_passed= identities_failed=A@Example.COM,OTHER@example.org "
                "test_messages_trashed=0 left=0",
            }));
  ASSERT_GE(link.asked.size(), 2u);
  EXPECT_EQ(link.asked[0], cmd::Command(cmd::RefreshIdentities{"g"}));
  EXPECT_EQ(link.asked[1], cmd::Command(cmd::RefreshIdentities{"o"}));
}

// ---- one message ----

orvel_mail::Draft a_draft(std::string id, std::int64_t revision, std::optional<std::string> from) {
  orvel_mail::Draft d;
  d.id = std::move(id);
  d.revision = revision;
  d.account = "g";
  d.from = std::move(from);
  d.fields.to = {"Someone <s@example.com>"};
  d.fields.subject = "Re: earlier";
  return d;
}

Answer draft_answer(orvel_mail::Draft d) {
  return Answer(Answer::Draft{orvel_api::drafts::Enveloped{std::move(d)}});
}

orvel_api::mail::Outgoing outgoing(std::string state, std::int64_t due_ms = 0) {
  orvel_api::mail::Outgoing m;
  m.id = 7;
  m.state = std::move(state);
  m.due_ms = due_ms;
  m.mid = "<Sent.ID@Host>";
  return m;
}

class IdentitySend : public ::testing::Test {
 protected:
  FakeLink link;
  FakeClock clock;
  orvel_testing::TempDir tmp;
  delivery::Reach reach{link, tmp.path() / "profile", clock};
};

TEST_F(IdentitySend, ANewMessageGoesOutAsTheGivenAddress) {
  link.answers.push_back(draft_answer(a_draft("d1", 1, std::string("a@example.com"))));
  link.answers.push_back(draft_answer(a_draft("d1", 2, std::string("a@example.com"))));
  link.answers.push_back(Answer(Answer::Submission{outgoing("held", clock.wall + 5'000)}));
  link.answers.push_back(Answer(Answer::Submission{outgoing("accepted")}));
  auto s = identities::send(reach, "g", std::string("a@example.com"), std::string("b@example.com"),
                            "[identity check 0000000a] 1 of 2", "Identity check 1 of 2.\n", std::nullopt);
  ASSERT_TRUE(s) << s.error();
  ASSERT_EQ(link.asked.size(), 4u);
  auto* begin = std::get_if<cmd::BeginDraft>(&link.asked[0].v);
  ASSERT_NE(begin, nullptr);
  EXPECT_EQ(begin->from, std::optional<std::string>("a@example.com"));
  EXPECT_EQ(begin->mode, orvel_mail::Mode::New);
  auto* save = std::get_if<cmd::SaveDraftParts>(&link.asked[1].v);
  ASSERT_NE(save, nullptr);
  EXPECT_EQ(save->fields.to, (std::vector<std::string>{"\"Zoë Ñúñez-Łódź\" <b@example.com>"}));
  EXPECT_EQ(save->fields.subject, "[identity check 0000000a] 1 of 2");
  EXPECT_EQ(save->fields.body, "Identity check 1 of 2.\n");
  EXPECT_EQ(save->from, std::nullopt);
  EXPECT_EQ(link.asked[2], cmd::Command(cmd::SendDraft{"d1", 2}));
  EXPECT_EQ(link.asked[3], cmd::Command(cmd::DriveOutgoing{7}));
  EXPECT_EQ(clock.slept, std::chrono::milliseconds(5'001));
  EXPECT_EQ(s->from, std::optional<std::string>("a@example.com"));
  EXPECT_EQ(s->message.mid, "sent.id@host");
  EXPECT_EQ(link.text(),
            "sent \"[identity check 0000000a] 1 of 2\": account=g gmail_id=- (a test message; delivery-check "
            "--cleanup removes it)\n");
}

TEST_F(IdentitySend, AReplyKeepsTheEnginesRecipientsAndSubject) {
  link.answers.push_back(Answer(Answer::Count{0}));  // the hydration, whatever it says
  link.answers.push_back(draft_answer(a_draft("d2", 1, std::nullopt)));
  link.answers.push_back(draft_answer(a_draft("d2", 2, std::nullopt)));
  link.answers.push_back(Answer(Answer::Submission{outgoing("accepted")}));
  auto s = identities::send(reach, "g", std::nullopt, std::nullopt, "", "Reply 1 of 2.\n",
                            identities::Target("conv", "entry"));
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(link.asked[0], cmd::Command(cmd::Hydrate{orvel_api::list::Key("g", "conv"), "entry"}));
  auto* begin = std::get_if<cmd::BeginDraft>(&link.asked[1].v);
  ASSERT_NE(begin, nullptr);
  EXPECT_EQ(begin->from, std::nullopt);
  EXPECT_EQ(begin->mode, orvel_mail::Mode::Reply);
  EXPECT_EQ(begin->parent, std::optional<std::string>("entry"));
  auto* save = std::get_if<cmd::SaveDraftParts>(&link.asked[2].v);
  ASSERT_NE(save, nullptr);
  EXPECT_EQ(save->fields.to, (std::vector<std::string>{"Someone <s@example.com>"}));
  EXPECT_EQ(save->fields.subject, "Re: earlier");
  EXPECT_EQ(save->fields.body, "Reply 1 of 2.\n");
  EXPECT_EQ(s->from, std::nullopt);
  EXPECT_EQ(link.text(),
            "sent \"Re: earlier\": account=g gmail_id=- (a test message; delivery-check --cleanup removes it)\n");
}

TEST_F(IdentitySend, FailuresOfTheSend) {
  struct Case {
    const char* name;
    std::vector<FakeLink::Result> answers;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"no draft", {Answer(Answer::Count{0})}, "invalid draft reply"},
      {"no submission",
       {draft_answer(a_draft("d", 1, std::nullopt)), draft_answer(a_draft("d", 2, std::nullopt)),
        Answer(Answer::Count{0})},
       "invalid submission reply"},
      {"rejected",
       {draft_answer(a_draft("d", 1, std::nullopt)), draft_answer(a_draft("d", 2, std::nullopt)),
        Answer(Answer::Submission{outgoing("rejected")})},
       "not sent (state rejected, None)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeLink l;
    l.answers.assign(c.answers.begin(), c.answers.end());
    delivery::Reach r{l, tmp.path() / "profile", clock};
    auto s = identities::send(r, "g", std::nullopt, std::string("b@example.com"), "S", "B\n", std::nullopt);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), c.error);
    EXPECT_EQ(l.text(), "");
  }
}

// ---- the header summary ----

TEST(IdentityFacts, HeadersNotReadWhenTheExportFails) {
  orvel_testing::TempDir tmp;
  FakeClock clock;
  FakeLink link;
  delivery::Reach r{link, tmp.path(), clock};
  EXPECT_EQ(identities::facts(r, "g", "c", "e", "a@example.com", tmp.path()), "headers not read");
  link.answers.push_back(Answer(Answer::Files{{}}));
  EXPECT_EQ(identities::facts(r, "g", "c", "e", "a@example.com", tmp.path()), "headers not read");
  link.answers.push_back(Answer(Answer::Files{{orvel_api::path::Path(tmp.path() / "missing.eml")}}));
  EXPECT_EQ(identities::facts(r, "g", "c", "e", "a@example.com", tmp.path()), "headers not read");

  const auto file = tmp.path() / "one.eml";
  {
    std::ofstream f(file, std::ios::binary);
    f << "Return-Path: <a@example.com>\r\nSubject: s\r\n\r\nbody\r\n";
  }
  link.answers.push_back(Answer(Answer::Files{{orvel_api::path::Path(file)}}));
  EXPECT_EQ(identities::facts(r, "g", "c", "e", "a@example.com", tmp.path()),
            "return_path=same-domain sender=none dkim=none via=no");
  EXPECT_FALSE(std::filesystem::exists(file));
  ASSERT_EQ(link.asked.size(), 4u);
  EXPECT_EQ(link.asked[3],
            cmd::Command(cmd::ExportMessages{orvel_api::list::Key("g", "c"), std::string("e"), tmp.path().string()}));
}

}  // namespace identities_test
}  // namespace orvelctl::engine
