
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "orvel_engine/worker/sync/sync.hpp"
#include "orvel_engine/worker/testing.hpp"

namespace orvel_engine::worker {
namespace sign_in_test {

using orvel_api::answer::Answer;
using orvel_api::answer::Notice;
using orvel_core::Err;
using testing::WorkerRig;

std::optional<std::string> file_of(const Worker& w) {
  std::ifstream in(w.profile / "sign-in-failed", std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::size_t directory_notices(WorkerRig& rig) {
  std::size_t n = 0;
  while (auto notice = rig.notices->try_recv())
    if (auto* c = std::get_if<Notice::Changed>(&notice->v); c && c->directory) ++n;
  return n;
}

const Fault kCredentials = Fault(Fault::Credentials{});

// What each outcome does to a profile without accounts, with and without a
// note already kept.
TEST(SignInNotes, FailuresAreKeptAndConnectsClearThem) {
  struct Case {
    const char* name;
    bool noted_before;
    Outcome outcome;
    bool noted_after;
    bool announced;
  };
  std::vector<Case> cases;
  cases.push_back({"stale", false, Outcome(Err(Fault(Fault::Stale{}))), false, false});
  cases.push_back({"closed over a note", true, Outcome(Err(Fault(Fault::Closed{}))), true, false});
  cases.push_back({"credentials", false, Outcome(Err(kCredentials)), true, true});
  cases.push_back({"connected over a note", true, Outcome(Answer(Answer::Connected{})), false, true});
  cases.push_back({"read-only connect over a note", true, Outcome(Answer(Answer::ConnectedReadOnly{})), false, true});
  cases.push_back({"connected without a note", false, Outcome(Answer(Answer::Connected{})), false, false});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WorkerRig rig;
    Worker& w = *rig.worker;
    std::filesystem::create_directories(w.profile);
    if (c.noted_before) w.note_sign_in("google", Outcome(Err(Fault(Fault::Offline{}))));
    directory_notices(rig);
    const auto before = *w.read->failed_sign_in.lock();
    w.note_sign_in("imap", c.outcome);
    const auto after = *w.read->failed_sign_in.lock();
    EXPECT_EQ(after.has_value(), c.noted_after);
    EXPECT_EQ(file_of(w).has_value(), c.noted_after);
    EXPECT_EQ(directory_notices(rig), c.announced ? 1u : 0u);
    if (!c.announced) {
      EXPECT_EQ(after, before);
    }
  }
}

TEST(SignInNotes, TheFileHoldsFourLinesWithTheWordsOnOne) {
  WorkerRig rig;
  Worker& w = *rig.worker;
  std::filesystem::create_directories(w.profile);
  w.note_sign_in("imap", Outcome(Err(kCredentials)));
  const auto note = *w.read->failed_sign_in.lock();
  ASSERT_TRUE(note);
  EXPECT_EQ(note->kind, "imap");
  EXPECT_EQ(note->fault, "credentials");
  EXPECT_EQ(note->words.find('\n'), std::string::npos);
  EXPECT_EQ(file_of(w), std::to_string(note->at_ms) + "\nimap\ncredentials\n" + note->words + "\n");
  EXPECT_EQ(api::read_failed_sign_in(w.profile), note);
}

TEST(SignInNotes, AProfileWithAnAccountKeepsNoFailure) {
  WorkerRig rig;
  Worker& w = *rig.worker;
  std::filesystem::create_directories(w.profile);
  w.sync().runs().watches.emplace("work", Watch{});
  w.note_sign_in("imap", Outcome(Err(kCredentials)));
  EXPECT_FALSE(w.read->failed_sign_in.lock()->has_value());
  EXPECT_FALSE(file_of(w));
}

}  // namespace sign_in_test
}  // namespace orvel_engine::worker
