#pragma once

// A desk for the mail-word tests: the scripted engine link on a clock the
// tests move, broadcasts whose changes arrive as soon as a word subscribes,
// standard input from a string and a profile folder of its own.

#include <cstdint>
#include <deque>
#include <initializer_list>
#include <sstream>
#include <string>
#include <vector>

#include "orvel_api/drafts.hpp"
#include "orvel_testing/temp_dir.hpp"
#include "orvelctl/command_clock_testing.hpp"
#include "orvelctl/command_link_testing.hpp"
#include "orvelctl/mail/sending.hpp"

namespace orvelctl::engine::sending::testing {

using engine::testing::FakeClock;
using engine::testing::FakeLink;
using engine::testing::TimedLink;

class FakeBroadcasts final : public Broadcasts {
 public:
  // Sent to each subscriber as it subscribes.
  std::vector<orvel_api::reader::DraftChange> draft_changes;
  std::vector<orvel_api::mail::OutgoingChange> outgoing_changes;
  int subscriptions = 0;

  Receiver<orvel_api::reader::DraftChange> drafts() override {
    return deliver(drafts_, draft_changes);
  }
  Receiver<orvel_api::mail::OutgoingChange> outgoing() override {
    return deliver(outgoing_, outgoing_changes);
  }
  Receiver<orvel_api::reader::CheckProgress> send_checks() override {
    ++subscriptions;
    return checks_.subscribe();
  }

 private:
  template <class T>
  Receiver<T> deliver(orvel_core::task::BroadcastSender<T>& sender, const std::vector<T>& values) {
    ++subscriptions;
    auto r = sender.subscribe();
    for (const auto& v : values) (void)sender.send(v);
    return r;
  }
  orvel_core::task::BroadcastSender<orvel_api::reader::DraftChange> drafts_ =
      orvel_core::task::broadcast<orvel_api::reader::DraftChange>(512).first;
  orvel_core::task::BroadcastSender<orvel_api::mail::OutgoingChange> outgoing_ =
      orvel_core::task::broadcast<orvel_api::mail::OutgoingChange>(128).first;
  orvel_core::task::BroadcastSender<orvel_api::reader::CheckProgress> checks_ =
      orvel_core::task::broadcast<orvel_api::reader::CheckProgress>(64).first;
};

struct Bench {
  FakeLink fake;
  FakeClock clock;
  TimedLink link{fake, clock};
  FakeBroadcasts broadcasts;
  std::istringstream in;
  orvel_testing::TempDir tmp;
  Desk desk{link, broadcasts, clock, in, tmp.path() / "profile", false};

  Outcome run(std::initializer_list<const char*> w) {
    const std::vector<std::string> words(w.begin(), w.end());
    return dispatch(desk, words);
  }
  std::string text() const { return fake.text(); }
};

inline std::string error_of(const Outcome& o) {
  return o ? std::string() : o.error();
}

inline orvel_api::answer::Answer draft_answer(orvel_mail::Draft d) {
  return orvel_api::answer::Answer::Draft{orvel_api::drafts::Enveloped{std::move(d)}};
}
inline orvel_api::answer::Answer submission(orvel_api::mail::Outgoing o) {
  return orvel_api::answer::Answer::Submission{std::move(o)};
}

}  // namespace orvelctl::engine::sending::testing
