#pragma once

// Held sends of an account that another of the person's computers leads: this
// computer holds no sign-in of the account, so it relays the frozen message to
// the lead, which delivers it. One record per relayed send while its relay
// runs; owner thread only. The relay calls and their answers are in
// relay.cpp.

#include <chrono>
#include <cstdint>
#include <string>

namespace orvel_engine::worker {

namespace roles {
struct Mesh;
}

namespace relay {

using Instant = std::chrono::steady_clock::time_point;

// The longest one relay call may take before the lead counts as silent.
inline constexpr std::chrono::seconds kRelayLimit{60};

struct Relay {
  std::string account;
  std::string lead;  // the server the message goes to
  Instant began;     // when the relay was claimed
  Instant due;       // the next attempt, not before
  std::uint32_t tries = 0;  // attempts without an answer
  bool in_flight = false;   // a relay call runs
  bool unanswered = false;  // an earlier attempt got no answer: the lead may hold it
};

// Whether held sends wait for the roles of the person's computers to settle:
// start-up still waits for the other servers, or this server (re)joined the
// mesh less than the settle window ago (the timed work's hold).
bool sends_wait(const roles::Mesh& roles, Instant now);

// The pause after an attempt without an answer: 2^min(tries, 5) seconds.
std::chrono::seconds pause_after(std::uint32_t tries);

}  // namespace relay

}  // namespace orvel_engine::worker
