#pragma once

// What a finished write of one queued mail change settled on, and what an
// IMAP write batch settled each of its jobs on.

#include <optional>
#include <string>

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
