#pragma once

// What delivery reads of one submission before it starts, and what the
// submission leaves behind on the server. Plain values.

#include <string>
#include <vector>

#include "orvel_api/mail_outgoing.hpp"
#include "orvel_mail/draft.hpp"
#include "orvel_source/records.hpp"

namespace orvel_store::submission {

// The submission as delivery hands it over: its record, the draft it was
// frozen from, the frozen bytes, the envelope recipients and the sender.
struct Payload {
  orvel_api::mail::Outgoing outgoing;
  orvel_mail::Draft draft;
  std::string raw;
  std::vector<std::string> envelope;
  std::string sender;
  std::string name;
};

// The provider drafts a submission continues (deleted once it is accepted),
// the Message-IDs its copies on the server may carry (sorted, each once) and
// the looks of the copies that carry none.
struct Copies {
  std::vector<std::string> cleanup;
  std::vector<std::string> mids;
  std::vector<orvel_source::SentLook> looks;
};

}  // namespace orvel_store::submission
