// Fuzzes the reading of invitation links, both as link text and as the JSON
// inside one. Never crash; an invitation read passes the invitation rule and
// encodes to a link that decodes to the same invitation.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "orvel_core/json/json.hpp"
#include "orvel_mesh/identity.hpp"
#include "orvel_mesh/invite.hpp"

namespace {

using orvel_mesh::invite::Invite;

void require(bool ok) {
  if (!ok) std::abort();
}

void encodes_back(const Invite& invite) {
  require(orvel_mesh::invite::invitation_ok(invite));
  const std::string link = Invite::encode(invite);
  require(!link.empty());
  require(Invite::decode(link) == invite);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  if (auto invite = Invite::decode(in)) encodes_back(*invite);
  // The same input as the JSON of a link.
  if (size <= 12000) {
    const std::string link = "orvel://join/" + orvel_mesh::identity::base64url(in);
    if (auto invite = Invite::decode(link)) encodes_back(*invite);
  }
  return 0;
}
