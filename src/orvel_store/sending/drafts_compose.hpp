#pragma once

// The record of a draft found in an account's drafts mailbox on the server,
// read so that it can be continued as a local draft (Outbox::provider_draft).

#include <optional>
#include <string>
#include <vector>

#include "orvel_mail/draft.hpp"

namespace orvel_store::drafts {

struct ProviderDraft {
  std::string conversation;
  orvel_mail::Fields fields;
  std::vector<std::string> refs;
  std::optional<std::string> from;  // the message's own sender address
  bool operator==(const ProviderDraft&) const = default;
};

}  // namespace orvel_store::drafts
