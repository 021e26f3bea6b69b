// The draft words against a scripted engine: the commands each sends, the
// lines each prints and the refusals of bad input; compose and attach-part
// also on a synced demonstration profile, whose database they read.

#include "orvelctl/mail/draft_words.hpp"

#include <gtest/gtest.h>

#include "orvel_api/command/command.hpp"
#include "orvel_api/command/compose.hpp"
#include "orvel_api/command/reading.hpp"
#include "orvel_store/sql.hpp"
#include "orvel_store/store.hpp"
#include "orvelctl/mail/sending_testing.hpp"

namespace orvelctl::engine::sending {
namespace draft_words_test {

namespace cmd = orvel_api::command;
using orvel_api::answer::Answer;
using orvel_api::fault::Fault;
using orvel_mail::AttachState;
using orvel_mail::Draft;
using orvel_mail::DraftServer;
using testing::Bench;
using testing::draft_answer;
using testing::error_of;

Draft sample(std::int64_t revision = 3) {
  Draft d;
  d.id = "d1";
  d.account = "a1";
  d.revision = revision;
  d.fields.to = {"old-to@x"};
  d.fields.cc = {"old-cc@x"};
  d.fields.bcc = {"keep-bcc@x"};
  d.fields.subject = "Subject";
  d.fields.body = "there\n\n> quoted";
  d.quote = "> quoted";
  return d;
}

const std::string kSampleLine =
    "draft=d1 revision=3 mode=New to=1 cc=1 bcc=1 body_bytes=15 from=default thread=- server=Local other=-\n";

TEST(DraftWords, ComposeShapes) {
  struct Case {
    std::vector<std::string> words;
    std::optional<cmd::BeginDraft> begin;
    std::string error;
  };
  using orvel_mail::Mode;
  const std::vector<Case> cases = {
      {{"compose", "a1"}, cmd::BeginDraft{std::nullopt, "a1", Mode::New, std::nullopt, std::nullopt}, ""},
      {{"compose", "a1", "new"}, cmd::BeginDraft{std::nullopt, "a1", Mode::New, std::nullopt, std::nullopt}, ""},
      {{"compose", "a1", "--from", "me@x"}, cmd::BeginDraft{"me@x", "a1", Mode::New, std::nullopt, std::nullopt}, ""},
      {{"compose", "a1", "new", "--from", "me@x"},
       cmd::BeginDraft{"me@x", "a1", Mode::New, std::nullopt, std::nullopt}, ""},
      {{"compose", "a1", "--from", "me@x", "new"}, std::nullopt, "invalid compose arguments"},
      {{"compose", "a1", "--from"}, std::nullopt, "invalid compose arguments"},
      {{"compose", "a1", "old"}, std::nullopt, "invalid compose arguments"},
      {{"compose", "a1", "new", "x", "y"}, std::nullopt, "invalid compose arguments"},
      {{"compose", "a1", "answer", "e1"}, std::nullopt, "unknown compose mode"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.words));
    Bench b;
    b.fake.answers.push_back(draft_answer(sample()));
    EXPECT_EQ(error_of(dispatch(b.desk, c.words)), c.error);
    if (c.begin) {
      ASSERT_EQ(b.fake.asked.size(), 1u);
      EXPECT_EQ(b.fake.asked[0], cmd::Command(*c.begin));
      EXPECT_EQ(b.text(), kSampleLine);
    } else {
      EXPECT_TRUE(b.fake.asked.empty());
      EXPECT_EQ(b.text(), "");
    }
  }
}

TEST(DraftWords, ComposeChecksTheDraftAnswer) {
  Bench b;
  b.fake.answers.push_back(Answer::Removed{});
  EXPECT_EQ(error_of(b.run({"compose", "a1"})), "invalid draft reply");
  EXPECT_EQ(b.text(), "");
}

TEST(DraftWords, ComposeReplyNeedsTheProfileDatabase) {
  Bench b;
  EXPECT_EQ(error_of(b.run({"compose", "a1", "reply", "e1"})), "profile not initialized");
  EXPECT_TRUE(b.fake.asked.empty());
}

TEST(DraftWords, SaveReplacesRecipientListsOnFirstUse) {
  Bench b;
  b.fake.answers.push_back(draft_answer(sample()));
  b.fake.answers.push_back(draft_answer(sample(4)));
  ASSERT_EQ(error_of(b.run({"draft-save", "d1", "3", "--to", "A", "--cc", "B", "--to", "C", "--subject",
                            "New \"one\"", "--from", "me@x"})),
            "");
  ASSERT_EQ(b.fake.asked.size(), 2u);
  EXPECT_EQ(b.fake.asked[0], cmd::Command(cmd::GetDraft{"d1"}));
  orvel_mail::Fields want{{"A", "C"}, {"B"}, {"keep-bcc@x"}, "New \"one\"", "there"};
  EXPECT_EQ(b.fake.asked[1], cmd::Command(cmd::SaveDraftParts{"d1", 3, want, "> quoted", "me@x"}));
  EXPECT_EQ(b.text(),
            "draft=d1 revision=4 mode=New to=1 cc=1 bcc=1 body_bytes=15 from=default thread=- server=Local "
            "other=-\n");
}

TEST(DraftWords, SaveReadsStandardInput) {
  struct Case {
    std::vector<std::string> options;
    std::string input;
    std::string body, quote;
  };
  const std::vector<Case> cases = {
      {{"--prepend-stdin"}, "Hi", "Hithere", "> quoted"},
      {{"--body-stdin"}, "Grüße\n.\nend\n", "Grüße\n.\nend\n", "> quoted"},
      {{"--quote-stdin"}, "> other", "there", "> other"},
      {{"--to", ""}, "", "there", "> quoted"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    Bench b;
    b.in.str(c.input);
    b.fake.answers.push_back(draft_answer(sample()));
    b.fake.answers.push_back(draft_answer(sample(4)));
    std::vector<std::string> words = {"draft-save", "d1", "3"};
    words.insert(words.end(), c.options.begin(), c.options.end());
    ASSERT_EQ(error_of(dispatch(b.desk, words)), "");
    ASSERT_EQ(b.fake.asked.size(), 2u);
    const auto& save = std::get<cmd::SaveDraftParts>(b.fake.asked[1].v);
    EXPECT_EQ(save.fields.body, c.body);
    EXPECT_EQ(save.quote, c.quote);
    EXPECT_EQ(save.from, std::nullopt);
    if (c.options[0] == "--to") {
      EXPECT_TRUE(save.fields.to.empty());
    }
  }
}

TEST(DraftWords, SaveRefusesBadInputAfterReadingTheDraftAndSavesNothing) {
  struct Case {
    std::vector<std::string> words;
    std::string input;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{"draft-save", "d1", "3", "--subject"}, "", "missing subject"},
      {{"draft-save", "d1", "3", "--to"}, "", "missing recipient"},
      {{"draft-save", "d1", "3", "--cc", "a", "--bcc"}, "", "missing recipient"},
      {{"draft-save", "d1", "3", "--from"}, "", "missing from"},
      {{"draft-save", "d1", "3", "--body"}, "", "invalid draft option"},
      {{"draft-save", "d1", "x"}, "", "invalid digit found in string"},
      {{"draft-save", "d1", ""}, "", "cannot parse integer from empty string"},
      {{"draft-save", "d1", "99999999999999999999"}, "", "number too large to fit in target type"},
      // the options are read before the revision
      {{"draft-save", "d1", "x", "--nope"}, "", "invalid draft option"},
      {{"draft-save", "d1", "3", "--body-stdin"}, "\xff\xfe", "stream did not contain valid UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.words));
    Bench b;
    b.in.str(c.input);
    b.fake.answers.push_back(draft_answer(sample()));
    EXPECT_EQ(error_of(dispatch(b.desk, c.words)), c.error);
    ASSERT_EQ(b.fake.asked.size(), 1u);
    EXPECT_EQ(b.fake.asked[0], cmd::Command(cmd::GetDraft{"d1"}));
    EXPECT_EQ(b.text(), "");
  }
}

TEST(DraftWords, EngineFaultsEndTheWordWithTheirText) {
  const std::string stale = Fault(Fault::Stale{}).message();
  // A stale revision: the engine refuses the save.
  Bench b;
  b.fake.answers.push_back(draft_answer(sample()));
  b.fake.answers.push_back(orvel_core::Err(stale));
  EXPECT_EQ(error_of(b.run({"draft-save", "d1", "2", "--subject", "s"})), stale);
  EXPECT_EQ(b.text(), "");
  // An unknown draft.
  const std::string invalid = Fault(Fault::Invalid{}).message();
  for (auto shape : {std::vector<std::string>{"draft-show", "nope"},
                     std::vector<std::string>{"draft-show", "nope", "--files"},
                     std::vector<std::string>{"draft-save", "nope", "1"}}) {
    Bench u;
    u.fake.answers.push_back(orvel_core::Err(invalid));
    EXPECT_EQ(error_of(dispatch(u.desk, shape)), invalid);
    EXPECT_EQ(u.text(), "");
    EXPECT_EQ(u.fake.asked.size(), 1u);
  }
}

TEST(DraftWords, ShowShapes) {
  Draft d = sample();
  d.fields.to = {"a@x", "q\"@x"};
  d.attachments.push_back({"t1", "r\u00e9port \"1\".pdf", "application/pdf", 12, "blob1", "ab12", 5,
                           AttachState::Ready{}, std::nullopt});
  d.attachments.push_back({"t2", "b.txt", "text/plain", 3, "", "", 5, AttachState::Fetching{1, 3}, std::nullopt});
  d.attachments.push_back({"t3", "c\nd", "text/plain", 0, "", "", 5, AttachState::Failed{"gone"}, std::nullopt});
  struct Case {
    std::vector<std::string> words;
    std::string lines;
  };
  const std::vector<Case> cases = {
      {{"draft-show", "d1"},
       "draft=d1 revision=3 mode=New to=2 cc=1 bcc=1 body_bytes=15 from=default thread=- server=Local other=-\n"},
      {{"draft-show", "d1", "--recipients"}, "to=[\"a@x\", \"q\\\"@x\"] cc=[\"old-cc@x\"] bcc=[\"keep-bcc@x\"]\n"},
      {{"draft-show", "d1", "--parts"}, "authored=\"there\" quote=\"> quoted\"\n"},
      {{"draft-show", "d1", "--files"},
       "revision=3 files=3\n"
       "file id=t1 name=\"r\u00e9port \\\"1\\\".pdf\" mime=application/pdf size=12 state=Ready blob=true sha256=ab12\n"
       "file id=t2 name=\"b.txt\" mime=text/plain size=3 state=Fetching { received: 1, total: Some(3) } blob=false "
       "sha256=\n"
       "file id=t3 name=\"c\\nd\" mime=text/plain size=0 state=Failed { reason: \"gone\" } blob=false sha256=\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.words));
    Bench b;
    b.fake.answers.push_back(draft_answer(d));
    EXPECT_EQ(error_of(dispatch(b.desk, c.words)), "");
    EXPECT_EQ(b.text(), c.lines);
    EXPECT_EQ(b.fake.asked, std::vector<cmd::Command>{cmd::GetDraft{"d1"}});
  }
}

TEST(DraftWords, ShowFilesWaitsWhileAnAttachmentIsFetching) {
  Draft fetching = sample();
  fetching.attachments.push_back({"t2", "b", "text/plain", 3, "", "", 5, AttachState::Fetching{1, 3}, std::nullopt});
  Draft ready = fetching;
  ready.revision = 4;
  ready.attachments[0].state = AttachState::Ready{};
  ready.attachments[0].blob = "blob";
  {
    Bench b;
    b.fake.answers = {draft_answer(fetching), draft_answer(fetching), draft_answer(ready)};
    ASSERT_EQ(error_of(b.run({"draft-show", "d1", "--files", "--wait"})), "");
    EXPECT_EQ(b.fake.asked.size(), 3u);
    EXPECT_EQ(b.clock.slept, std::chrono::milliseconds(200));
    EXPECT_EQ(b.text(), "revision=4 files=1\nfile id=t2 name=\"b\" mime=text/plain size=3 state=Ready blob=true sha256=\n");
  }
  {
    // Never ready: the attachment shows as it stands after 120 s.
    Bench b;
    for (int i = 0; i < 1300; ++i) b.fake.answers.push_back(draft_answer(fetching));
    ASSERT_EQ(error_of(b.run({"draft-show", "d1", "--files", "--wait"})), "");
    EXPECT_EQ(b.clock.slept, std::chrono::seconds(120));
    EXPECT_EQ(b.fake.asked.size(), 1201u);
    EXPECT_NE(b.text().find("state=Fetching { received: 1, total: Some(3) }"), std::string::npos);
  }
}

TEST(DraftWords, ListsAndRows) {
  orvel_api::mail::DraftRow row;
  row.id = "d1";
  row.local = true;
  row.revision = 2;
  row.subject = "Hi there";
  struct Case {
    std::vector<std::string> words;
    Answer answer;
    cmd::Command asked;
    std::string lines;
  };
  const std::vector<Case> cases = {
      {{"draft-list", "a1"}, Answer::DraftIds{{"d1", "d2"}}, cmd::ListDrafts{"a1"}, "draft=d1\ndraft=d2\n"},
      {{"draft-list", "a1"}, Answer::Removed{}, cmd::ListDrafts{"a1"}, ""},
      {{"draft-rows", "a1"}, Answer::DraftRows{{row}}, cmd::DraftRows{"a1", 100},
       "row=d1 local=true on_server=false revision=2 subject=Hi there\n"},
      {{"draft-rows", "a1"}, Answer::Removed{}, cmd::DraftRows{"a1", 100}, ""},
  };
  for (const auto& c : cases) {
    Bench b;
    b.fake.answers.push_back(c.answer);
    EXPECT_EQ(error_of(dispatch(b.desk, c.words)), "");
    EXPECT_EQ(b.fake.asked, std::vector<cmd::Command>{c.asked});
    EXPECT_EQ(b.text(), c.lines);
  }
}

TEST(DraftWords, LifecycleWords) {
  struct Case {
    std::vector<std::string> words;
    Answer answer;
    cmd::Command asked;
    std::string lines;
  };
  const std::vector<Case> cases = {
      {{"draft-discard", "d1", "3"}, Answer::Removed{}, cmd::DiscardDraft{"d1", 3}, "state=discarded\n"},
      {{"draft-undo-discard", "d1", "3"}, draft_answer(sample()), cmd::UndoDiscardDraft{"d1", 3}, kSampleLine},
      {{"draft-continue", "a1", "e1"}, draft_answer(sample()), cmd::ContinueDraft{"a1", "e1"}, kSampleLine},
      {{"draft-flush", "d1"}, Answer::Removed{}, cmd::FlushDraft{"d1"}, "Removed\n"},
      {{"draft-resolve", "d1"}, Answer::Removed{}, cmd::ResolveDraft{"d1", orvel_api::reader::DraftKeep::Local},
       "Removed\n"},
      {{"draft-cleanup", "a1"}, Answer::Removed{}, cmd::CleanDrafts{"a1"}, "Removed\n"},
      {{"detach", "d1", "t1"}, draft_answer(sample()), cmd::RemoveAttachment{"d1", "t1"}, kSampleLine},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.words));
    Bench b;
    b.fake.answers.push_back(c.answer);
    EXPECT_EQ(error_of(dispatch(b.desk, c.words)), "");
    EXPECT_EQ(b.fake.asked, std::vector<cmd::Command>{c.asked});
    EXPECT_EQ(b.text(), c.lines);
  }
  Bench bad;
  EXPECT_EQ(error_of(bad.run({"draft-discard", "d1", "-"})), "invalid digit found in string");
  EXPECT_EQ(error_of(bad.run({"draft-undo-discard", "d1", "+"})), "invalid digit found in string");
  bad.fake.answers.push_back(Answer::Removed{});
  EXPECT_EQ(error_of(bad.run({"detach", "d1", "t1"})), "invalid draft reply");
  EXPECT_EQ(bad.fake.asked.size(), 1u);
}

orvel_api::reader::DraftChange change(std::string id, DraftServer server) {
  return {std::move(id), "a1", std::move(server), std::nullopt};
}

TEST(DraftWords, FollowPrintsDraftChangesUntilItsTime) {
  Bench b;
  b.broadcasts.draft_changes = {change("d1", DraftServer::Saved{4, 900}), change("d2", DraftServer::Local{})};
  ASSERT_EQ(error_of(b.run({"draft-follow", "2"})), "");
  EXPECT_EQ(b.text(), "t_ms=200 draft=d1 server=Saved { revision: 4, at_ms: 900 }\nt_ms=200 draft=d2 server=Local\n");
  EXPECT_EQ(b.broadcasts.subscriptions, 1);
  Bench bad;
  EXPECT_EQ(error_of(bad.run({"draft-follow", "-1"})), "invalid digit found in string");
  Bench failed;
  failed.fake.events.push_back(orvel_api::answer::Event::Failed{Fault::Storage{}});
  EXPECT_EQ(error_of(failed.run({"draft-follow", "5"})), Fault(Fault::Storage{}).message());
}

TEST(DraftWords, TypeSavesAWordPerRepetition) {
  Bench b;
  Draft d = sample();
  d.fields.body = "hello \t\n\n> quoted";
  std::int64_t rev = 3;
  std::string body = "hello";
  for (int i = 0; i < 3; ++i) {
    Draft now = d;
    now.revision = rev;
    now.fields.body = (i == 0 ? std::string("hello \t") : body) + "\n\n> quoted";
    b.fake.answers.push_back(draft_answer(now));
    body += " more";
    Draft saved = now;
    saved.revision = ++rev;
    b.fake.answers.push_back(draft_answer(saved));
  }
  b.broadcasts.draft_changes = {change("d1", DraftServer::Saved{6, 1})};
  ASSERT_EQ(error_of(b.run({"draft-type", "d1", "--times", "3", "--every-ms", "0"})), "");
  EXPECT_EQ(b.text(),
            "t_ms=0 typed revision=4\nt_ms=0 typed revision=5\nt_ms=0 typed revision=6\n"
            "t_ms=0 server=Saved { revision: 6, at_ms: 1 }\n");
  ASSERT_EQ(b.fake.asked.size(), 6u);
  const std::vector<std::string> bodies = {"hello more", "hello more more", "hello more more more"};
  for (int i = 0; i < 3; ++i) {
    const auto& save = std::get<cmd::SaveDraftParts>(b.fake.asked[2 * i + 1].v);
    EXPECT_EQ(save.fields.body, bodies[i]);
    EXPECT_EQ(save.revision, 3 + i);
    EXPECT_EQ(save.quote, "> quoted");
    EXPECT_EQ(save.from, std::nullopt);
  }
}

TEST(DraftWords, TypeWithNoRepetitionOnlyFollows) {
  Bench b;
  b.broadcasts.draft_changes = {change("d1", DraftServer::Local{})};
  ASSERT_EQ(error_of(b.run({"draft-type", "d1", "--times", "0", "--then-wait", "1", "--word", "x"})), "");
  EXPECT_TRUE(b.fake.asked.empty());
  EXPECT_EQ(b.text(), "t_ms=0 server=Local\n");
  EXPECT_EQ(b.clock.t - testing::FakeClock{}.t, std::chrono::seconds(1));
  Bench bad;
  EXPECT_EQ(error_of(bad.run({"draft-type", "d1", "--times", "x"})), "invalid digit found in string");
}

TEST(DraftWords, AttachNamesTheFile) {
  Draft after = sample(5);
  orvel_mail::DraftAttachment a{"t9", "notes \"v2\".txt", "text/plain", 4, "b", "beef", 1, AttachState::Ready{},
                                std::nullopt};
  struct Case {
    std::vector<std::string> words;
    std::optional<cmd::AttachFile> asked;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{"attach", "d1", "/tmp/dir/notes.txt"}, cmd::AttachFile{"d1", "/tmp/dir/notes.txt", "notes.txt", std::nullopt}, ""},
      {{"attach", "d1", "dir/sub/"}, cmd::AttachFile{"d1", "dir/sub/", "sub", std::nullopt}, ""},
      {{"attach", "d1", "/x/y.bin", "--mime", "application/x", "--name", "z"},
       cmd::AttachFile{"d1", "/x/y.bin", "z", "application/x"}, ""},
      {{"attach", "d1", "/x/y.bin", "--name"}, cmd::AttachFile{"d1", "/x/y.bin", "y.bin", std::nullopt}, ""},
      {{"attach", "d1", "/"}, std::nullopt, "name required"},
      {{"attach", "d1", ".."}, std::nullopt, "name required"},
      {{"attach", "d1", "a/.."}, std::nullopt, "name required"},
      {{"attach", "d1", "/", "--name", "given"}, cmd::AttachFile{"d1", "/", "given", std::nullopt}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.words));
    Bench b;
    b.fake.answers.push_back(Answer::Attached{a, {after}});
    EXPECT_EQ(error_of(dispatch(b.desk, c.words)), c.error);
    if (c.asked) {
      EXPECT_EQ(b.fake.asked, std::vector<cmd::Command>{*c.asked});
      EXPECT_EQ(b.text(),
                "attached id=t9 name=\"notes \\\"v2\\\".txt\" mime=text/plain size=4 state=Ready revision=5 ms=0 "
                "sha256=beef\n");
    } else {
      EXPECT_TRUE(b.fake.asked.empty());
    }
  }
  Bench other;
  other.fake.answers.push_back(draft_answer(sample()));
  EXPECT_EQ(error_of(other.run({"attach", "d1", "/a"})), "invalid attach reply");
}

class DemoDrafts : public engine::testing::SyncedDemo {
 protected:
  // An account and one of its messages with its conversation.
  void SetUp() override {
    SyncedDemo::SetUp();
    auto store = orvel_store::Store::open(dir(), false);
    ASSERT_TRUE(store);
    auto& c = store->connection();
    account = *c.query_one<std::string>("SELECT a FROM entries ORDER BY row_id LIMIT 1");
    entry = *c.query_one<std::string>("SELECT id FROM entries ORDER BY row_id LIMIT 1");
    conversation = *c.query_one<std::string>("SELECT conversation FROM entries ORDER BY row_id LIMIT 1");
  }
  std::string account, entry, conversation;
};

TEST_F(DemoDrafts, ComposeReplyHydratesTheParentThenBegins) {
  Bench b;
  b.desk.profile = dir();
  b.fake.answers = {Answer::Hydrated{}, draft_answer(sample())};
  ASSERT_EQ(error_of(dispatch(b.desk, std::vector<std::string>{"compose", account, "reply-all", entry,
                                                                "--from", "me@x"})),
            "");
  ASSERT_EQ(b.fake.asked.size(), 2u);
  EXPECT_EQ(b.fake.asked[0],
            cmd::Command(cmd::Hydrate{orvel_api::list::Key(account, conversation), entry}));
  EXPECT_EQ(b.fake.asked[1], cmd::Command(cmd::BeginDraft{"me@x", account, orvel_mail::Mode::ReplyAll,
                                                          entry, std::nullopt}));
  // A message the profile has not synced: nothing reaches the engine.
  for (auto word : {"compose", "attach-part"}) {
    Bench n;
    n.desk.profile = dir();
    const std::vector<std::string> words =
        std::string_view(word) == "compose"
            ? std::vector<std::string>{"compose", account, "reply", "no-such-entry"}
            : std::vector<std::string>{"attach-part", "d1", account, "no-such-entry", "1"};
    EXPECT_EQ(error_of(dispatch(n.desk, words)), "message not synced");
    EXPECT_TRUE(n.fake.asked.empty());
  }
}

TEST_F(DemoDrafts, AttachPartNamesTheConversation) {
  Bench b;
  b.desk.profile = dir();
  orvel_mail::DraftAttachment a{"t1", "p.pdf", "application/pdf", 9, "", "", 1, AttachState::Fetching{0, 9},
                                std::nullopt};
  b.fake.answers = {Answer::Attached{a, {sample(6)}}};
  ASSERT_EQ(error_of(dispatch(b.desk, std::vector<std::string>{"attach-part", "d1", account, entry, "2"})), "");
  const cmd::Command want = cmd::AttachPart{"d1", orvel_api::list::Key(account, conversation), entry, "2"};
  EXPECT_EQ(b.fake.asked, std::vector<cmd::Command>{want});
  EXPECT_EQ(b.text(), "attached id=t1 name=\"p.pdf\" size=9 state=Fetching { received: 0, total: Some(9) } revision=6\n");
}

}  // namespace draft_words_test
}  // namespace orvelctl::engine::sending
