#pragma once

// What a finished write of one queued mail change settled on, what an
// IMAP write batch settled each of its jobs on, and how a Gmail write batch
// sorted its jobs.

#include <optional>
#include <string>
#include <vector>

#include "orvel_api/mail_box.hpp"

namespace orvel_engine::worker::mail {

// The job's final state ("applied", "satisfied", "conflict", "gone",
// "canceled" or "copied-unconfirmed") and the message's entry id after the
// write, when the provider gave it a new one.
struct Settlement {
  std::string final_state;
  std::optional<std::string> new_entry;
};

}  // namespace orvel_engine::worker::mail

namespace orvel_engine::worker {

// What became of one job of an IMAP write batch: its state word and the
// message's new entry id, when the server gave it one.
struct BatchStatus {
  orvel_api::mail::Job job;
  std::string status;
  std::optional<std::string> replacement;
};

}  // namespace orvel_engine::worker

namespace orvel_engine::worker::batch {

// A Gmail write batch's jobs by what became of them: written now, found
// already written by an earlier attempt, already as wanted, or changed
// elsewhere. Each list keeps job order.
struct Sorted {
  std::vector<orvel_api::mail::Job> to_write;
  std::vector<orvel_api::mail::Job> already_applied;
  std::vector<orvel_api::mail::Job> satisfied;
  std::vector<orvel_api::mail::Job> conflicts;
};

}  // namespace orvel_engine::worker::batch
