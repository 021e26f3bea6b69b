// The sending words against a scripted engine on a clock the tests move: the
// commands each sends, the lines each prints and how each ends.

#include "orvelctl/mail/send_words.hpp"

#include <gtest/gtest.h>

#include "orvel_api/command/command.hpp"
#include "orvel_api/command/compose.hpp"
#include "orvelctl/mail/sending_testing.hpp"

namespace orvelctl::engine::sending {
namespace send_words_test {

namespace cmd = orvel_api::command;
using orvel_api::answer::Answer;
using orvel_api::answer::Event;
using orvel_api::fault::Fault;
using orvel_api::mail::Outgoing;
using orvel_api::mail::OutgoingChange;
using testing::Bench;
using testing::error_of;
using testing::submission;
using engine::testing::failed_reply;
using engine::testing::reply;

constexpr std::int64_t kWall = 1'700'000'000'000;  // the fake wall clock

Outgoing message(std::string state = "held") {
  Outgoing o;
  o.id = 7;
  o.account = "a1";
  o.state = std::move(state);
  o.filing = "pending";
  o.due_ms = kWall + 2000;
  o.sender = "me@x";
  o.draft.draft.id = "d1";
  o.draft.draft.fields = {{"to@x"}, {}, {"b@x"}, "Sub \"j\"", "Body\nline"};
  return o;
}

TEST(SendWords, StatusWords) {
  struct Case {
    std::vector<std::string> words;
    cmd::Command asked;
  };
  const std::vector<Case> cases = {
      {{"send-later", "d1", "3", "1700000009000"}, cmd::SendLater{"d1", 3, 1'700'000'009'000}},
      {{"send-later", "d1", "+3", "-5"}, cmd::SendLater{"d1", 3, -5}},
      {{"reschedule", "7", "1700000009000"}, cmd::Reschedule{7, 1'700'000'009'000}},
      {{"send-anyway", "7"}, cmd::SendAnyway{7}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.words));
    Bench b;
    b.fake.answers.push_back(submission(message()));
    EXPECT_EQ(error_of(dispatch(b.desk, c.words)), "");
    EXPECT_EQ(b.fake.asked, std::vector<cmd::Command>{c.asked});
    EXPECT_EQ(b.text(), "action_id=7 state=held filing=pending\n");
  }
  for (const auto& c : cases) {
    Bench b;
    b.fake.answers.push_back(Answer::Removed{});
    EXPECT_EQ(error_of(dispatch(b.desk, c.words)), "invalid submission reply");
    EXPECT_EQ(b.text(), "");
  }
}

TEST(SendWords, NumbersThatDoNotParseSendNothing) {
  struct Case {
    std::vector<std::string> words;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{"send-later", "d1", "x", "1"}, "invalid digit found in string"},
      {{"send-later", "d1", "1", ""}, "cannot parse integer from empty string"},
      {{"send-later", "d1", "1", "9223372036854775808"}, "number too large to fit in target type"},
      {{"send-later", "d1", "1", "-9223372036854775809"}, "number too small to fit in target type"},
      {{"reschedule", "1.5", "1"}, "invalid digit found in string"},
      {{"outgoing", "seven"}, "invalid digit found in string"},
      {{"undo-send", "++1"}, "invalid digit found in string"},
      {{"cancel-send", " 1"}, "invalid digit found in string"},
      {{"discard-send", ""}, "cannot parse integer from empty string"},
      {{"send-anyway", "x"}, "invalid digit found in string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.words));
    Bench b;
    EXPECT_EQ(error_of(dispatch(b.desk, c.words)), c.error);
    EXPECT_TRUE(b.fake.asked.empty());
    EXPECT_EQ(b.text(), "");
  }
}

TEST(SendWords, AnswersPrintedWhole) {
  struct Case {
    std::vector<std::string> words;
    cmd::Command asked;
  };
  const std::vector<Case> cases = {
      {{"later-now"}, cmd::LaterNow{}},
      {{"cancel-send", "7"}, cmd::CancelSend{7}},
      {{"discard-send", "7"}, cmd::DiscardHeldSend{7}},
  };
  for (const auto& c : cases) {
    Bench b;
    b.fake.answers.push_back(Answer::Removed{});
    EXPECT_EQ(error_of(dispatch(b.desk, c.words)), "");
    EXPECT_EQ(b.fake.asked, std::vector<cmd::Command>{c.asked});
    EXPECT_EQ(b.text(), "Removed\n");
  }
  Bench fault;
  fault.fake.answers.push_back(orvel_core::Err(Fault(Fault::Stale{}).message()));
  EXPECT_EQ(error_of(fault.run({"cancel-send", "7"})), Fault(Fault::Stale{}).message());
  EXPECT_EQ(fault.text(), "");
}

TEST(SendWords, OutgoingShowsWaitingAndFailure) {
  {
    Bench b;
    Outgoing o = message("accepted");
    b.fake.answers.push_back(submission(o));
    ASSERT_EQ(error_of(b.run({"outgoing", "7"})), "");
    EXPECT_EQ(b.fake.asked, std::vector<cmd::Command>{cmd::Outgoing{7}});
    EXPECT_EQ(b.text(), "action_id=7 state=accepted filing=pending\nwaiting=None next_try_in_ms=None\n");
  }
  {
    Bench b;
    Outgoing o = message("waiting");
    o.waiting = orvel_api::mail::Waiting{orvel_domain::statics::Kept("offline"), kWall + 1500};
    o.failure = orvel_source::SendFailure{orvel_source::SendFailure::RecipientRefused{}};
    b.fake.answers.push_back(submission(o));
    ASSERT_EQ(error_of(b.run({"outgoing", "7"})), "");
    EXPECT_EQ(b.text(),
              "action_id=7 state=waiting filing=pending\nwaiting=Some(\"offline\") next_try_in_ms=Some(1500)\n"
              "failure=RecipientRefused draft=d1\n");
  }
}

TEST(SendWords, OutgoingSyncsFirstAndGoesOnWhenTheSyncFails) {
  for (bool synced : {true, false}) {
    Bench b;
    b.fake.answers = {submission(message()), submission(message("accepted"))};
    b.fake.events.push_back(synced ? reply(100, Answer::Removed{}) : failed_reply(100, Fault::Offline{}));
    ASSERT_EQ(error_of(b.run({"outgoing", "7", "--sync-first"})), "");
    EXPECT_EQ(b.fake.submitted, std::vector<cmd::Command>{cmd::Sync{"a1"}});
    EXPECT_EQ(b.fake.asked, (std::vector<cmd::Command>{cmd::Outgoing{7}, cmd::Outgoing{7}}));
    EXPECT_EQ(b.text(), std::string(synced ? "sync=Ok(())\n" : "sync=Err(Offline)\n") +
                            "action_id=7 state=accepted filing=pending\nwaiting=None next_try_in_ms=None\n");
  }
}

TEST(SendWords, OutgoingListLines) {
  Bench b;
  Outgoing o = message("scheduled");
  o.conversation = "c4";
  b.fake.answers.push_back(Answer::OutgoingList{{o}});
  ASSERT_EQ(error_of(b.run({"outgoing-list", "a1"})), "");
  EXPECT_EQ(b.fake.asked, std::vector<cmd::Command>{cmd::ListOutgoing{"a1"}});
  EXPECT_EQ(b.text(),
            "action_id=7 conversation=Some(\"c4\") sender=me@x to=[\"to@x\"] cc=[] bcc=[\"b@x\"] "
            "subject=\"Sub \\\"j\\\"\" text=\"Body\\nline\" state=scheduled due_ms=1700000002000\n");
  Bench other;
  other.fake.answers.push_back(Answer::Removed{});
  EXPECT_EQ(error_of(other.run({"outgoing-list", "a1"})), "");
  EXPECT_EQ(other.text(), "");
}

TEST(SendWords, UndoSendGivesTheDraftBack) {
  Bench b;
  orvel_mail::Draft d;
  d.id = "d1";
  d.revision = 9;
  b.fake.answers.push_back(testing::draft_answer(d));
  ASSERT_EQ(error_of(b.run({"undo-send", "7"})), "");
  EXPECT_EQ(b.fake.asked, std::vector<cmd::Command>{cmd::UndoSend{7}});
  EXPECT_EQ(b.text(),
            "draft=d1 revision=9 mode=New to=0 cc=0 bcc=0 body_bytes=0 from=default thread=- server=Local other=-\n");
  Bench other;
  other.fake.answers.push_back(submission(message()));
  EXPECT_EQ(error_of(other.run({"undo-send", "7"})), "invalid draft reply");
}

TEST(SendWords, ReleaseWaitsOutTheHoldOnly) {
  for (std::string state : {"held", "scheduled"}) {
    Bench b;
    b.desk.fixture = true;
    b.fake.answers = {submission(message(state)), submission(message("accepted"))};
    ASSERT_EQ(error_of(b.run({"release", "7"})), "");
    EXPECT_EQ(b.fake.asked, (std::vector<cmd::Command>{cmd::Outgoing{7}, cmd::DriveOutgoing{7}}));
    EXPECT_EQ(b.clock.slept, state == "held" ? std::chrono::milliseconds(2001) : std::chrono::milliseconds(0));
    EXPECT_EQ(b.text(), "action_id=7 state=accepted filing=pending\n");
  }
}

OutgoingChange progress(std::int64_t id, std::uint64_t sent, std::uint64_t total) {
  return {id, "a1", "submitting", "", std::pair<std::uint64_t, std::uint64_t>(sent, total)};
}

TEST(SendWords, WatchPrintsProgressInSteps) {
  Bench b;
  b.desk.fixture = true;
  b.broadcasts.outgoing_changes = {progress(7, 0, 0),  progress(7, 10, 100), progress(8, 90, 100),
                                   progress(7, 20, 100), progress(7, 40, 100), progress(7, 100, 100)};
  b.fake.answers = {submission(message("accepted")), submission(message("accepted"))};
  b.fake.events.push_back(reply(100, submission(message("accepted"))));
  ASSERT_EQ(error_of(b.run({"send-watch", "7", "--cancel-at-percent", "101"})), "");
  EXPECT_EQ(b.fake.submitted, std::vector<cmd::Command>{cmd::DriveOutgoing{7}});
  EXPECT_EQ(b.text(),
            "progress t_ms=0 sent=10 total=100 pct=10\n"
            "progress t_ms=0 sent=40 total=100 pct=40\n"
            "progress t_ms=0 sent=100 total=100 pct=100\n"
            "action_id=7 state=accepted filing=pending\n"
            "final state=accepted t_ms=0\n");
}

TEST(SendWords, WatchCancelsOnceAtThePercentage) {
  Bench b;
  b.desk.fixture = true;
  b.broadcasts.outgoing_changes = {progress(7, 5, 100), progress(7, 6, 100)};
  b.fake.answers = {submission(message("held")), submission(message("canceled"))};
  b.fake.events = {reply(101, Answer::Removed{}), failed_reply(100, Fault::Stale{})};
  ASSERT_EQ(error_of(b.run({"send-watch", "7", "--cancel-at-percent", "0"})), "");
  EXPECT_EQ(b.fake.submitted, (std::vector<cmd::Command>{cmd::DriveOutgoing{7}, cmd::CancelSend{7}}));
  EXPECT_EQ(b.clock.slept, std::chrono::milliseconds(2001));
  EXPECT_EQ(b.text(),
            "progress t_ms=0 sent=5 total=100 pct=5\n"
            "cancel sent at pct=5\n"
            "cancel answer=Ok(\"ok\")\n"
            "drive answer=Err(Stale)\n"
            "final state=canceled t_ms=0\n");
}

TEST(SendWords, WatchWithoutTotalsAndItsEnds) {
  {
    Bench b;
    b.desk.fixture = true;
    b.broadcasts.outgoing_changes = {OutgoingChange{7, "a1", "accepted", "done", std::nullopt}};
    b.fake.answers = {submission(message("accepted")), submission(message("accepted"))};
    b.fake.events = {reply(100, Answer::Removed{})};
    ASSERT_EQ(error_of(b.run({"send-watch", "7"})), "");
    EXPECT_EQ(b.text(), "drive answer=Ok(\"other\")\nfinal state=accepted t_ms=0\n");
  }
  {
    Bench b;
    b.desk.fixture = true;
    b.fake.answers = {submission(message("accepted"))};
    EXPECT_EQ(error_of(b.run({"send-watch", "7"})), "send-watch timed out");
    EXPECT_EQ(b.clock.t - engine::testing::FakeClock{}.t, std::chrono::seconds(600));
  }
  {
    Bench b;
    b.desk.fixture = true;
    b.fake.answers = {submission(message("accepted"))};
    b.fake.events = {Event::Failed{Fault::Storage{}}};
    EXPECT_EQ(error_of(b.run({"send-watch", "7"})), Fault(Fault::Storage{}).message());
  }
  {
    Bench b;
    b.desk.fixture = true;
    b.fake.answers = {submission(message("accepted"))};
    b.fake.refuse = {{0, Fault::Full{}}};
    EXPECT_EQ(error_of(b.run({"send-watch", "7"})), Fault(Fault::Full{}).message());
    Bench n;
    n.desk.fixture = true;
    EXPECT_EQ(error_of(n.run({"send-watch", "7", "--cancel-at-percent", "x"})), "invalid digit found in string");
    EXPECT_TRUE(n.fake.asked.empty());
  }
}

orvel_api::accounts::DirectoryPage directory(std::optional<orvel_api::accounts::Trouble> trouble) {
  orvel_api::accounts::DirectoryPage page;
  orvel_api::accounts::Account a;
  a.info.id = "a1";
  a.trouble = std::move(trouble);
  page.accounts.push_back(std::move(a));
  return page;
}

TEST(SendWords, FollowPrintsAChangeOfStateOnly) {
  Bench b;
  b.desk.fixture = true;
  Outgoing waiting = message("waiting");
  waiting.waiting = orvel_api::mail::Waiting{orvel_domain::statics::Kept("offline"), kWall + 4500};
  Outgoing later_wait = waiting;
  later_wait.waiting->next_try_ms = kWall + 3000;
  orvel_api::accounts::Trouble t;
  t.kind = orvel_api::accounts::TroubleKind::Other;
  b.fake.answers = {submission(message("held")),   Answer::Removed{},
                    submission(waiting),           Answer::Directory{directory(std::nullopt)},
                    submission(later_wait),        Answer::Directory{directory(std::nullopt)},
                    submission(later_wait),        Answer::Directory{directory(t)},
                    submission(message("accepted")), Answer::Directory{directory(t)}};
  ASSERT_EQ(error_of(b.run({"send-follow", "7", "--secs", "60"})), "");
  EXPECT_EQ(b.text(),
            "t_s=0 state=held reason=- next_try_in_s=- trouble=?\n"
            "t_s=0 state=waiting reason=offline next_try_in_s=4 trouble=none\n"
            "t_s=1 state=waiting reason=offline next_try_in_s=3 trouble=" +
                orvel_core::json::debug_text(t.kind) + "/-\n"
            "t_s=2 state=accepted reason=- next_try_in_s=- trouble=" + orvel_core::json::debug_text(t.kind) + "/-\n");
  Bench zero;
  zero.desk.fixture = true;
  ASSERT_EQ(error_of(zero.run({"send-follow", "7", "--secs", "0"})), "");
  EXPECT_TRUE(zero.fake.asked.empty());
  EXPECT_EQ(zero.text(), "");
}

}  // namespace send_words_test
}  // namespace orvelctl::engine::sending
