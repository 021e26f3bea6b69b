#pragma once

// Reader records about files and invitations: a saved attachment and the
// calendar invitations a message carries with the person's kept answers.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "orvel_api/path.hpp"
#include "orvel_core/json/describe.hpp"
#include "orvel_core/kept_json.hpp"
#include "orvel_mail/invite.hpp"

namespace orvel_api::reader {

// An attachment in the attachment cache, and where a copy was saved.
struct AttachmentFile {
  std::string name;  // the safe file name
  std::string mime;  // as the message declares it
  std::optional<std::string> detected;  // recognised from the first bytes
  uint64_t bytes = 0;
  path::Path path;  // the cached file
  std::optional<path::Path> saved_to;
  bool operator==(const AttachmentFile&) const = default;
};
ORVEL_RECORD(AttachmentFile, name, mime, detected, bytes, path, saved_to)

// The person's kept answer to an invitation.
struct KeptAnswer {
  orvel_mail::invite::Partstat answer;
  int64_t at_ms = 0;
  int64_t sequence = 0;          // the invitation's SEQUENCE when answered
  std::optional<int64_t> held;   // the reply's submission while held or scheduled
  bool stands = false;           // `changed` is empty
  std::vector<orvel_domain::statics::Kept> changed;  // "time", "place"
  bool operator==(const KeptAnswer&) const = default;
};
ORVEL_RECORD(KeptAnswer, answer, at_ms, sequence, held, stands, changed)

struct InvitationFacts {
  orvel_mail::invite::Invitation invitation;
  std::optional<std::string> local_start;  // in the person's local time
  std::optional<std::string> local_end;
  std::optional<KeptAnswer> answer;
  bool operator==(const InvitationFacts&) const = default;
};
ORVEL_RECORD(InvitationFacts, invitation, local_start, local_end, answer)

}  // namespace orvel_api::reader
