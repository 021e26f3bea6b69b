// The star check against scripted engine answers: the order of its requests,
// its lines, and which failure it ends with.

#include "orvelctl/mail/star_check.hpp"

#include <gtest/gtest.h>

#include "orvel_api/command/accounts.hpp"
#include "orvel_api/command/command.hpp"
#include "orvel_api/command/reading.hpp"
#include "orvelctl/command_link_testing.hpp"

namespace orvelctl::engine {
namespace star_check_test {

namespace cmd = orvel_api::command;
using orvel_api::answer::Answer;
using testing::FakeLink;

Answer star(bool local, bool server) {
  return Answer(Answer::GoogleStar{local, server});
}

Answer receipt(std::vector<std::string> states) {
  std::vector<orvel_api::mail::Job> jobs;
  for (auto& s : states) {
    jobs.emplace_back();
    jobs.back().state = std::move(s);
  }
  return Answer(Answer::MailReceipt{std::move(jobs)});
}

TEST(StarCheck, StarredAndUndoneAtGmail) {
  FakeLink link;
  link.answers = {star(false, false), Answer(Answer::Action{41}), Answer(Answer::Count{0}), receipt({"applied"}),
                  star(true, true),   Answer(Answer::Action{42}), Answer(Answer::Count{0}), receipt({"applied"}),
                  star(false, false)};
  auto r = google::star_check(link, "g", "g:g:m:1");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(link.text(),
            "state=before local_starred=false server_starred=false match=true\n"
            "action_id=41 state=queued\n"
            "action_id=41 state=applied\n"
            "state=after-star local_starred=true server_starred=true match=true\n"
            "action_id=42 state=undo-requested\n"
            "action_id=42 state=applied\n"
            "state=after-undo local_starred=false server_starred=false match=true\n");
  const std::vector<cmd::Command> asked = {
      cmd::CompareGoogleStar{"g", "g:g:m:1"}, cmd::StarGoogleMessage{"g", "g:g:m:1"}, cmd::SyncPages{"g", 1},
      cmd::MailReceipt{41},                   cmd::CompareGoogleStar{"g", "g:g:m:1"}, cmd::UndoMail{41},
      cmd::SyncPages{"g", 1},                 cmd::MailReceipt{42},                   cmd::CompareGoogleStar{"g", "g:g:m:1"},
  };
  EXPECT_EQ(link.asked, asked);
}

TEST(StarCheck, AStarredMessageChangesNothing) {
  FakeLink link;
  link.answers = {star(true, true)};
  auto r = google::star_check(link, "g", "m");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "star state did not match the expected value");
  EXPECT_EQ(link.text(), "state=before local_starred=true server_starred=true match=true\n");
  EXPECT_EQ(link.asked.size(), 1u);
}

TEST(StarCheck, AnUndoWithoutCompensationEndsTheCheck) {
  FakeLink link;
  link.answers = {star(false, false), Answer(Answer::Action{5}), Answer(Answer::Count{0}), receipt({"applied"}),
                  star(true, true), Answer(Answer::Undone{})};
  auto r = google::star_check(link, "g", "m");
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(link.text().ends_with("action_id=5 state=no-compensation\n")) << link.text();
  EXPECT_EQ(link.asked.size(), 6u);
}

TEST(StarCheck, TheUndoRunsAfterAFailedStarAndItsFailureWins) {
  struct Case {
    const char* name;
    std::vector<FakeLink::Result> answers;
    std::string error;
    std::string tail;
  };
  const std::vector<Case> cases = {
      {"the star stays local, the undo is fine",
       {star(false, false), Answer(Answer::Action{5}), Answer(Answer::Count{0}), receipt({"applied"}),
        star(true, false), Answer(Answer::Undone{})},
       "star state did not match the expected value", "action_id=5 state=no-compensation\n"},
      {"the push fails, the undo answers oddly",
       {star(false, false), Answer(Answer::Action{5}), orvel_core::Err(std::string("offline")),
        Answer(Answer::Count{0})},
       "invalid undo receipt", "action_id=5 state=queued\n"},
      {"two jobs, then the undo is not applied",
       {star(false, false), Answer(Answer::Action{5}), Answer(Answer::Count{0}), receipt({"applied", "applied"}),
        Answer(Answer::Action{6}), Answer(Answer::Count{0}), receipt({"failed"})},
       "action not applied", "action_id=6 state=failed\n"},
      {"a receipt of no job",
       {star(false, false), Answer(Answer::Action{5}), Answer(Answer::Count{0}), receipt({}),
        Answer(Answer::Undone{})},
       "unexpected target count", "action_id=5 state=no-compensation\n"},
      {"another answer to the comparison", {Answer(Answer::Count{0})}, "invalid star comparison", ""},
      {"another answer to the star", {star(false, false), Answer(Answer::Count{0})}, "message not changed",
       "match=true\n"},
      {"another answer to the receipt",
       {star(false, false), Answer(Answer::Action{5}), Answer(Answer::Count{0}), Answer(Answer::Count{0}),
        Answer(Answer::Undone{})},
       "invalid receipt", "action_id=5 state=no-compensation\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeLink link;
    link.answers.assign(c.answers.begin(), c.answers.end());
    auto r = google::star_check(link, "g", "m");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
    EXPECT_TRUE(link.text().ends_with(c.tail)) << link.text();
  }
}

}  // namespace star_check_test
}  // namespace orvelctl::engine
