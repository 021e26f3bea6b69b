#pragma once

// Calendar invitations of a message: what the invitation job reads from the
// provider, and the pure steps that make the answers from it.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "orvel_mail/invite.hpp"

namespace orvel_store::identity {
struct InviteAnswer;
}
namespace orvel_api::reader {
struct InvitationFacts;
}

namespace orvel_engine::worker {

// What the invitation job found in the raw message.
struct InvitesRead {
  std::vector<orvel_mail::invite::Invitation> invitations;  // in the order found
  std::optional<std::string> message_id;
  std::vector<std::string> references;  // at most 32
};

namespace invites {

// The message's first Message-ID and its References, from its header block.
std::pair<std::optional<std::string>, std::vector<std::string>> thread_ids(std::span<const std::byte> raw);
// The occurrence key answers are kept under: empty without a recurrence id.
std::string instance(const orvel_mail::invite::Invitation& invitation);
// The facts shown for one invitation; `offset_s` gives the local offset east
// of UTC at an instant.
orvel_api::reader::InvitationFacts facts(const orvel_mail::invite::Invitation& invitation,
                                         const std::optional<orvel_store::identity::InviteAnswer>& kept,
                                         std::int64_t (*offset_s)(std::int64_t utc_ms));

}  // namespace invites

}  // namespace orvel_engine::worker
