// The delivery check's pieces: sending one test message against scripted
// answers, the token, the attachment bytes and the small text rules.

#include "orvelctl/mail/delivery_check.hpp"

#include <gtest/gtest.h>

#include "orvel_api/command/command.hpp"
#include "orvel_api/command/compose.hpp"
#include "orvel_api/command/reading.hpp"
#include "orvel_store/ingest_testing.hpp"
#include "orvel_store/intake/intake.hpp"
#include "orvel_store/schema/schema_steps.hpp"
#include "orvel_testing/temp_dir.hpp"
#include "orvelctl/command_clock_testing.hpp"
#include "orvelctl/command_link_testing.hpp"

namespace orvelctl::engine {
namespace delivery_check_test {

namespace cmd = orvel_api::command;
using orvel_api::answer::Answer;
using testing::FakeClock;
using testing::FakeLink;

TEST(DeliveryText, FirstLine) {
  EXPECT_EQ(delivery::first_line("one\r\ntwo\n"), "one");
  EXPECT_EQ(delivery::first_line("one\ntwo"), "one");
  EXPECT_EQ(delivery::first_line("whole"), "whole");
  EXPECT_EQ(delivery::first_line(""), "");
}

TEST(DeliveryText, BareMessageId) {
  EXPECT_EQ(delivery::bare("  <<Abc.DEF@Host.Test>> "), "abc.def@host.test");
  EXPECT_EQ(delivery::bare(" <> "), "");
}

TEST(DeliveryText, TokenIsTheLowThirtyTwoBitsInHex) {
  EXPECT_EQ(delivery::token(10), "0000000a");
  EXPECT_EQ(delivery::token(1'700'000'000'123), delivery::token(1'700'000'000'123 + (std::int64_t(1) << 32)));
  EXPECT_EQ(delivery::token(1'700'000'000'123).size(), 8u);
}

TEST(DeliveryText, FileBytesDifferPerDirection) {
  const auto a = delivery::file_bytes(0);
  const auto b = delivery::file_bytes(1);
  EXPECT_EQ(a.size(), 200'000u);
  EXPECT_EQ(b.size(), 200'000u);
  EXPECT_NE(a, b);
  EXPECT_EQ(a, delivery::file_bytes(0));
}

TEST(DeliveryText, AccountsNamed) {
  const std::vector<std::string> one = {"a", "--to", "x", "b", "--allow-send"};
  EXPECT_EQ(delivery::accounts_named(one), (std::vector<std::string>{"a", "b"}));
  const std::vector<std::string> two = {"a", "--to"};
  EXPECT_EQ(delivery::accounts_named(two), (std::vector<std::string>{"a"}));
  const std::vector<std::string> three = {"-", "--from", "--cleanup", "c", "--cleanup"};
  EXPECT_EQ(delivery::accounts_named(three), (std::vector<std::string>{"-", "c"}));
}

orvel_mail::Draft a_draft(std::string id, std::int64_t revision) {
  orvel_mail::Draft d;
  d.id = std::move(id);
  d.revision = revision;
  d.account = "A";
  return d;
}

Answer draft_answer(orvel_mail::Draft d) {
  return Answer(Answer::Draft{orvel_api::drafts::Enveloped{std::move(d)}});
}

orvel_api::mail::Outgoing outgoing(std::string state, std::int64_t due_ms = 0) {
  orvel_api::mail::Outgoing m;
  m.id = 12;
  m.state = std::move(state);
  m.due_ms = due_ms;
  m.mid = " <Test.ID@Host> ";
  return m;
}

class SendTest : public ::testing::Test {
 protected:
  FakeLink link;
  FakeClock clock;
  orvel_testing::TempDir tmp;
  delivery::Reach reach{link, tmp.path() / "profile", clock};
};

TEST_F(SendTest, ANewMessageWaitsOutTheHoldAndIsAccepted) {
  link.answers.push_back(draft_answer(a_draft("d1", 1)));
  link.answers.push_back(draft_answer(a_draft("d1", 2)));
  link.answers.push_back(Answer(Answer::Submission{outgoing("held", clock.wall + 30'000)}));
  link.answers.push_back(Answer(Answer::Submission{outgoing("submitting")}));
  auto accepted = outgoing("accepted");
  link.answers.push_back(Answer(Answer::Submission{accepted}));
  auto s = delivery::send(reach, "non-ASCII", "A", "b@b.test", std::string("Zoë Ñúñez-Łódź"), "Subj", "Hi\nthere\n",
                          std::nullopt, std::nullopt, tmp.path());
  ASSERT_TRUE(s) << s.error();
  ASSERT_EQ(link.asked.size(), 5u);
  auto* begin = std::get_if<cmd::BeginDraft>(&link.asked[0].v);
  ASSERT_NE(begin, nullptr);
  EXPECT_EQ(begin->mode, orvel_mail::Mode::New);
  EXPECT_EQ(begin->parent, std::nullopt);
  auto* save = std::get_if<cmd::SaveDraftParts>(&link.asked[1].v);
  ASSERT_NE(save, nullptr);
  EXPECT_EQ(save->fields.to, (std::vector<std::string>{"\"Zoë Ñúñez-Łódź\" <b@b.test>"}));
  EXPECT_EQ(save->fields.subject, "Subj");
  EXPECT_EQ(save->fields.body, "Hi\nthere\n");
  EXPECT_EQ(link.asked[2], cmd::Command(cmd::SendDraft{"d1", 2}));
  EXPECT_EQ(link.asked[3], cmd::Command(cmd::DriveOutgoing{12}));
  // The hold is waited out in slices of at most 11 s, plus one millisecond.
  EXPECT_EQ(clock.slept, std::chrono::milliseconds(11'001));
  EXPECT_EQ(s->mid, "test.id@host");
  EXPECT_EQ(s->first_line, "Hi");
  EXPECT_EQ(s->to_name, std::optional<std::string>("Zoë Ñúñez-Łódź"));
  EXPECT_EQ(link.text(),
            "sent non-ASCII: account=A gmail_id=- (a test message; delivery-check --cleanup removes it)\n");
}

TEST_F(SendTest, AReplyKeepsTheEnginesRecipientsAndSubject) {
  auto begun = a_draft("r1", 1);
  begun.fields.to = {"a@a.test"};
  begun.fields.subject = "Re: hello";
  begun.quote = "> hello";
  link.answers.push_back(Answer(Answer::Count{0}));  // the hydration
  link.answers.push_back(draft_answer(begun));
  auto saved = begun;
  saved.revision = 2;
  saved.fields.body = "Reply from b.\n";
  link.answers.push_back(draft_answer(saved));
  link.answers.push_back(Answer(Answer::Submission{outgoing("accepted")}));
  auto s = delivery::send(reach, "reply", "B", "a@a.test", std::nullopt, "", "Reply from b.\n", std::nullopt,
                          std::pair<std::string, std::string>("c7", "e7"), tmp.path());
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(link.asked[0], cmd::Command(cmd::Hydrate{orvel_api::list::Key("B", "c7"), "e7"}));
  auto* begin = std::get_if<cmd::BeginDraft>(&link.asked[1].v);
  ASSERT_NE(begin, nullptr);
  EXPECT_EQ(begin->mode, orvel_mail::Mode::Reply);
  EXPECT_EQ(begin->parent, std::optional<std::string>("e7"));
  auto* save = std::get_if<cmd::SaveDraftParts>(&link.asked[2].v);
  ASSERT_NE(save, nullptr);
  EXPECT_EQ(save->fields.to, (std::vector<std::string>{"a@a.test"}));
  EXPECT_EQ(save->fields.subject, "Re: hello");
  EXPECT_EQ(save->quote, "> hello");
  EXPECT_EQ(s->subject, "Re: hello");
}

TEST_F(SendTest, AFileIsWrittenAttachedAndDigested) {
  link.answers.push_back(draft_answer(a_draft("d1", 1)));
  link.answers.push_back(draft_answer(a_draft("d1", 2)));
  orvel_api::answer::Answer::Attached attached;
  attached.draft.draft = a_draft("d1", 3);
  link.answers.push_back(Answer(attached));
  link.answers.push_back(Answer(Answer::Submission{outgoing("accepted")}));
  auto s = delivery::send(reach, "file", "A", "b@b.test", std::nullopt, "S", "A file is attached.\n",
                          std::pair<std::string, std::string>("f.bin", "abc"), std::nullopt, tmp.path());
  ASSERT_TRUE(s) << s.error();
  auto* attach = std::get_if<cmd::AttachFile>(&link.asked[2].v);
  ASSERT_NE(attach, nullptr);
  EXPECT_EQ(attach->path, (tmp.path() / "f.bin").string());
  EXPECT_EQ(attach->name, "f.bin");
  EXPECT_EQ(attach->mime, std::nullopt);
  EXPECT_EQ(link.asked[3], cmd::Command(cmd::SendDraft{"d1", 3}));
  ASSERT_TRUE(s->file);
  EXPECT_EQ(s->file->second, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST_F(SendTest, RefusedOrLateMessagesAreNotSent) {
  struct Case {
    std::string name;
    std::vector<std::string> states;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"rejected", {"rejected"}, "plain: not sent (state rejected, None)"},
      {"canceled", {"canceled"}, "plain: not sent (state canceled, None)"},
      {"unconfirmed", {"submitting", "unconfirmed"}, "plain: not sent (state unconfirmed, None)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeLink l;
    FakeClock k;
    delivery::Reach r{l, tmp.path() / "profile", k};
    l.answers.push_back(draft_answer(a_draft("d1", 1)));
    l.answers.push_back(draft_answer(a_draft("d1", 2)));
    for (const auto& s : c.states) l.answers.push_back(Answer(Answer::Submission{outgoing(s)}));
    auto s = delivery::send(r, "plain", "A", "b@b.test", std::nullopt, "S", "x", std::nullopt, std::nullopt,
                            tmp.path());
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), c.err);
    EXPECT_EQ(l.text(), "");
  }
}

TEST_F(SendTest, AnswersOfAnotherKind) {
  link.answers.push_back(Answer(Answer::Count{1}));
  auto s = delivery::send(reach, "plain", "A", "b@b.test", std::nullopt, "S", "x", std::nullopt, std::nullopt,
                          tmp.path());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), "invalid draft reply");
  FakeLink l;
  delivery::Reach r{l, tmp.path() / "profile", clock};
  l.answers.push_back(draft_answer(a_draft("d1", 1)));
  l.answers.push_back(draft_answer(a_draft("d1", 2)));
  l.answers.push_back(Answer(Answer::Count{1}));
  auto t = delivery::send(r, "plain", "A", "b@b.test", std::nullopt, "S", "x", std::nullopt, std::nullopt,
                          tmp.path());
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error(), "invalid submission reply");
}

TEST_F(SendTest, StoredMidWithoutAProviderEntryAsksNothing) {
  auto m = outgoing("accepted");
  auto mid = delivery::stored_mid(reach, "A", m);
  ASSERT_TRUE(mid);
  EXPECT_EQ(*mid, "test.id@host");
  EXPECT_TRUE(link.asked.empty());
}

TEST_F(SendTest, TheCheckNeedsLeaveToSend) {
  auto r = delivery::run(reach, "A", "B", false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "delivery-check sends real mail between two of your accounts: add --allow-send (sending is allowed for "
            "this run only)");
  EXPECT_TRUE(link.asked.empty());
}


// ---- the steps against a profile that holds the copies ----

namespace steps {

using orvel_source::Change;

class Steps : public ::testing::Test {
 protected:
  void SetUp() override {
    store.emplace(orvel_store::testing::profile_with_account(dir(), "b"));
    for (auto init : {&orvel_store::schema::Steps::init_outbox, &orvel_store::schema::Steps::init_submissions})
      ASSERT_TRUE((store->schema_steps().*init)());
    ASSERT_TRUE(store->connection().execute("INSERT INTO collections VALUES('b','b:trash','trash','trash')"));
  }
  void message(const std::string& id, const std::string& mid, const std::string& subject,
               std::vector<std::string> boxes) {
    orvel_source::MailHeaders h;
    h.mid = mid;
    h.subject = subject;
    auto r = store->intake().ingest_target(
        "b", {orvel_store::testing::conversation(id + ":t", subject, 1000),
              Change::Entry{orvel_store::testing::entry(id, id + ":t", 1000, std::move(boxes))},
              Change::Headers{id, h}});
    ASSERT_TRUE(r) << r.error().message();
  }
  std::filesystem::path dir() const { return tmp.path() / "profile"; }

  orvel_testing::TempDir tmp;
  std::optional<orvel_store::Store> store;
  FakeLink link;
  FakeClock clock;
  delivery::Reach reach{link, tmp.path() / "profile", clock};
};

const std::string kMarker = "[delivery check 0000000a]";

TEST_F(Steps, ArriveWithoutTheInboxAnswersAtTheFirstCopy) {
  message("b1", "<t1@x>", kMarker + " plain a-b", {"b:sent"});
  auto found = delivery::arrive(reach, "b", "t1@x", {}, false, "plain", 180);
  ASSERT_TRUE(found) << found.error();
  ASSERT_EQ(found->size(), 1u);
  ASSERT_EQ(link.asked.size(), 1u);
  EXPECT_EQ(link.asked[0], cmd::Command(cmd::Sync{"b"}));
  EXPECT_EQ(link.text(), "");
}

TEST_F(Steps, ArriveForTheInboxWaitsOutItsLimitSayingWhereItIs) {
  message("b1", "<t1@x>", kMarker + " plain a-b", {"b:sent"});
  auto found = delivery::arrive(reach, "b", "t1@x", {}, true, "plain", 6);
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(found->size(), 1u);
  EXPECT_EQ(link.text(), "  t=6s waiting for plain in b: there, not in Inbox yet\n");
}

TEST_F(Steps, ArrivedKeepsTheSendersCopiesOnly) {
  message("b1", "<t1@x>", kMarker + " plain a-b", {"b:inbox"});
  auto mine = delivery::arrived(reach, "b", "ANN@example.com", "t1@x", {}, "plain");
  ASSERT_TRUE(mine) << mine.error();
  ASSERT_EQ(mine->size(), 1u);
  EXPECT_EQ((*mine)[0].entry, "b1");
  EXPECT_EQ((*mine)[0].conversation, "b1:t");
  auto others = delivery::arrived(reach, "b", "someone@else.test", "t1@x", {}, "plain");
  ASSERT_TRUE(others) << others.error();
  EXPECT_TRUE(others->empty());
}

TEST_F(Steps, TrashSkipsSentOutCopiesCountsTheTrashedAndSaysWhatWasNotFound) {
  message("b1", "<t1@x>", kMarker + " plain a-b", {"b:inbox"});
  message("b2", "<T1@x>", kMarker + " plain a-b", {"b:trash"});
  message("b:out:3", "<t1@x>", kMarker + " plain a-b", {"b:sent"});
  message("b4", "<t1@x>", "not a test message", {"b:inbox"});
  link.answers.push_back(Answer(Answer::Count{0}));  // the sync
  link.answers.push_back(Answer(Answer::Count{0}));  // the trash: none found
  orvel_api::accounts::DirectoryPage page;
  page.accounts.emplace_back();
  page.accounts.back().info.id = "b";
  link.answers.push_back(Answer(Answer::Directory{page}));
  auto t = delivery::trash_check_messages(reach, {"b"}, {{"a", "<t1@x>", std::string("a1"), kMarker}});
  ASSERT_TRUE(t) << t.error();
  EXPECT_EQ(t->trashed, 0u);
  EXPECT_EQ(t->already, 1u);
  EXPECT_EQ(t->left, (std::vector<std::string>{"b: 1 test messages not found here"}));
  ASSERT_EQ(link.asked.size(), 3u);
  EXPECT_EQ(link.asked[1], cmd::Command(cmd::TrashMessages{"b", {"b1"}}));

  FakeLink none;
  delivery::Reach r{none, dir(), clock};
  auto nothing = delivery::trash_check_messages(r, {}, {{"b", "<t1@x>", std::string("b1"), kMarker}});
  ASSERT_TRUE(nothing);
  EXPECT_EQ(nothing->trashed + nothing->already, 0u);
  EXPECT_TRUE(nothing->left.empty());
  EXPECT_TRUE(none.asked.empty());
}

TEST_F(Steps, CleanupWithNothingToTrash) {
  auto quiet = delivery::cleanup(reach, {"b"}, true);
  ASSERT_TRUE(quiet) << quiet.error();
  EXPECT_EQ(link.text(), "");
  auto said = delivery::cleanup(reach, {"b"}, false);
  ASSERT_TRUE(said) << said.error();
  EXPECT_EQ(link.text(), "cleanup: no test messages from earlier checks\n");
  EXPECT_TRUE(link.asked.empty());
}

TEST_F(Steps, CleanupWordsNameAccountsOfTheProfile) {
  auto unknown = delivery::cleanup_words(reach, std::vector<std::string>{"b", "nobody", "--cleanup"});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "nobody isn't an account of this profile");
  EXPECT_TRUE(link.asked.empty());
  EXPECT_EQ(link.text(), "");
  auto none = delivery::cleanup_words(reach, std::vector<std::string>{"b", "--cleanup"});
  ASSERT_TRUE(none) << none.error();
  EXPECT_EQ(link.text(), "cleanup: no test messages from earlier checks\n");
}

// One accepted submission of account b with this subject.
void accepted(orvel_store::Store& store, int id, const std::string& mid, const std::string& subject) {
  const std::string draft = "{\"fields\":{\"subject\":\"" + subject + "\"}}";
  ASSERT_TRUE(store.connection().execute(
      "INSERT INTO submission(id,a,state,due,mid,draft,raw,envelope,sender,name,reply) VALUES(?1,'b','accepted',0,"
      "?2,?3,x'',?4,'b@example.com','',0)",
      id, mid, draft, std::string("[]")));
}

TEST_F(Steps, CleanupTrashesEarlierTestMessagesOfEveryAccountWhenNoneIsNamed) {
  message("b1", "<t1@x>", kMarker + " plain a-b", {"b:inbox"});
  accepted(*store, 1, "<t1@x>", kMarker + " plain a-b");
  accepted(*store, 2, "<t2@x>", "an ordinary message");
  link.answers.push_back(Answer(Answer::Count{0}));  // the sync
  link.answers.push_back(Answer(Answer::Count{1}));  // the trash
  orvel_api::accounts::DirectoryPage page;
  page.accounts.emplace_back();
  page.accounts.back().info.id = "b";
  link.answers.push_back(Answer(Answer::Directory{page}));
  auto done = delivery::cleanup_words(reach, std::vector<std::string>{"--cleanup"});
  ASSERT_TRUE(done) << done.error();
  ASSERT_EQ(link.asked.size(), 3u);
  EXPECT_EQ(link.asked[1], cmd::Command(cmd::TrashMessages{"b", {"b1"}}));
  EXPECT_EQ(link.text(),
            "cleanup: 1 test messages sent by earlier checks; trashed=1 already_in_trash=0 (nothing else touched)\n");
}

TEST_F(Steps, CleanupThatLeavesMessagesFails) {
  message("b1", "<t1@x>", kMarker + " plain a-b", {"b:inbox"});
  accepted(*store, 1, "<t1@x>", kMarker + " plain a-b");
  link.answers.push_back(Answer(Answer::Count{0}));  // the sync
  link.answers.push_back(orvel_core::Err(std::string("engine request timed out")));  // the trash
  orvel_api::accounts::DirectoryPage page;
  link.answers.push_back(Answer(Answer::Directory{page}));
  auto done = delivery::cleanup_words(reach, std::vector<std::string>{"b", "--cleanup"});
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), "cleanup left 1 (see above)");
  EXPECT_EQ(link.text(),
            "cleanup: 1 test messages sent by earlier checks; trashed=0 already_in_trash=0 (nothing else touched)\n"
            "cleanup left b: 1 test messages not trashed (engine request timed out)\n");
}

}  // namespace steps

// ---- the small rules of the checks ----

orvel_store::identity::StoredByMid copy(std::string id, std::optional<std::string> endpoint,
                                        std::vector<std::string> roles) {
  orvel_store::identity::StoredByMid c;
  c.id = std::move(id);
  c.conversation = "c-" + c.id;
  c.endpoint = std::move(endpoint);
  c.roles = std::move(roles);
  c.refs = "<r@x>";
  c.subject = "S";
  return c;
}

TEST(DeliveryRules, EarlierTestMessagesAreTheTaggedRows) {
  using orvel_store::submissions::CheckSent;
  const std::vector<CheckSent> rows = {
      {1, "a", "<m1@x>", std::string("a:g:m:1"), "Re: [Orvel test] hello"},
      {2, "a", "<m2@x>", std::nullopt, "[identity check 0a1b2c3]"},
      {3, "b", "<m3@x>", std::nullopt, "x [identity check 0A1B2C3D] 1 of 2"},
      {4, "b", "<m4@x>", std::nullopt, "[delivery check 0000000a] plain a-b"},
      {5, "b", "<m5@x>", std::nullopt, "nothing"},
  };
  const auto got = delivery::earlier_test_messages(rows);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].account, "a");
  EXPECT_EQ(got[0].mid, "<m1@x>");
  EXPECT_EQ(got[0].entry, std::optional<std::string>("a:g:m:1"));
  EXPECT_EQ(got[0].marker, "[Orvel test]");
  EXPECT_EQ(got[1].mid, "<m3@x>");
  EXPECT_EQ(got[1].marker, "[identity check 0A1B2C3D]");
  EXPECT_EQ(got[2].marker, "[delivery check 0000000a]");
}

TEST(DeliveryRules, SentMessagesBecomeTestMessagesWithTheRunsTag) {
  std::vector<delivery::Sent> sent(2);
  sent[0].account = "a";
  sent[0].mid = "m1@x";
  sent[0].remote_entry = "a:g:m:1";
  sent[1].account = "b";
  sent[1].mid = "m2@x";
  const auto got = delivery::sent_test_messages(sent, "[delivery check 0000000a]");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].account, "a");
  EXPECT_EQ(got[0].entry, std::optional<std::string>("a:g:m:1"));
  EXPECT_EQ(got[1].entry, std::nullopt);
  EXPECT_EQ(got[1].marker, "[delivery check 0000000a]");
}

TEST(DeliveryRules, RolesCountOnlyWhenSpelledExactly) {
  using Counts = std::pair<std::size_t, std::size_t>;
  EXPECT_EQ(delivery::copy_roles({"inbox", "sent", "Inbox", "SENT", "inbox", "all"}), Counts(2, 1));
  EXPECT_EQ(delivery::copy_roles({}), Counts(0, 0));
}

TEST(DeliveryRules, SentCopiesFromAnAddress) {
  const std::vector<orvel_store::identity::StoredByMid> copies = {
      copy("1", std::string("Ann@Example.com"), {"sent"}),
      copy("2", std::string("ann@example.com"), {"inbox"}),
      copy("3", std::nullopt, {"sent"}),
      copy("4", std::string("ann@example.com"), {"SENT"}),
      copy("5", std::string("ann@example.com"), {"inbox", "sent"}),
      copy("6", std::string("bob@example.com"), {"sent"}),
  };
  EXPECT_EQ(delivery::sent_copies_from(copies, "ann@example.COM"), 2u);
}

TEST(DeliveryRules, ArrivalsFromTheExpectedSender) {
  const std::vector<orvel_store::identity::StoredByMid> copies = {
      copy("1", std::nullopt, {"inbox"}),
      copy("2", std::string("ANN@example.com"), {"inbox"}),
      copy("3", std::string("bob@example.com"), {"inbox"}),
      copy("4", std::string("ann@example.com"), {"sent"}),
  };
  const auto got = delivery::from_sender(copies, "ann@example.com", "m@x");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].entry, "2");
  EXPECT_EQ(got[0].conversation, "c-2");
  EXPECT_EQ(got[0].sender, "ANN@example.com");
  EXPECT_EQ(got[0].mid, "m@x");
  EXPECT_EQ(got[0].refs, "<r@x>");
  EXPECT_EQ(got[0].subject, "S");
  EXPECT_EQ(got[1].entry, "4");
}

}  // namespace delivery_check_test
}  // namespace orvelctl::engine
