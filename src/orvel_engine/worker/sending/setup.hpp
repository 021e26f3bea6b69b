#pragma once

// The automatic set-up of an IMAP account's outgoing server: the pass of
// the owner's tick over the accounts that have none, and the choice of the
// servers a set-up job signs in to. The set-up state itself is the
// accounts role's (accounts/smtp_setup.hpp); its completion is there too.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace orvel_engine::worker {
class Worker;
}

namespace orvel_engine::worker::sending {

// A server a set-up job may sign in to.
struct Candidate {
  std::string host;
  std::uint16_t port = 0;
  bool starttls = false;
  bool operator==(const Candidate&) const = default;
};

// At most this many servers are taken per attempt.
inline constexpr std::size_t kMostTaken = 3;

// The servers one attempt signs in to, in order: the acceptable ones of
// `offered` (all of them for a hint the person chose, otherwise only those
// on the IMAP host's server), at most three taken; in a test profile a taken
// one off this computer is dropped but still counts. Pure.
std::vector<Candidate> to_try(const std::vector<Candidate>& offered, bool chosen, std::string_view imap_host,
                              bool fixture);

// One tick at `now`: when a retry is due or the set-up was asked to look
// again, at most once a second, starts a set-up job for every plain IMAP
// account without outgoing settings that may have one now. Owner thread.
void tick(Worker& w, std::chrono::steady_clock::time_point now);

}  // namespace orvel_engine::worker::sending
