#pragma once

// The whole demonstration mailbox: the five accounts, their mailboxes and
// every thread (scripted conversations, automated mail, cards), placed in
// time before the clock's now. A pure function of the clock, the seed and the
// scale: the same three always give the same mailbox, ids, times and flags
// included. Any thread.

#include <cstdint>
#include <string>
#include <vector>

#include "orvel_core/model.hpp"
#include "orvel_core/time.hpp"

namespace orvel_core::data {

struct Generated {
  std::vector<model::Account> accounts;   // in directory order
  std::vector<model::Mailbox> mailboxes;  // account by account, each in table order
  std::vector<model::Thread> threads;     // newest first
  std::string owner;                      // the owner's display name
};

// The mailbox as of `clock`'s now. `scale` multiplies the amount of automated
// mail and the period it is spread over (0 gives the amount of 1 and spreads
// nothing: every automated thread is then minutes old).
Generated generate(const time::LocalClock& clock, uint32_t seed, uint64_t scale);

}  // namespace orvel_core::data
