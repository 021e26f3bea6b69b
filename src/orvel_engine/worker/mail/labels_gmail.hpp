#pragma once

// The label calls of a Gmail account over its own Gmail API client (built in
// labels.cpp).

#include <memory>

#include "orvel_engine/worker/mail/labels.hpp"
#include "orvel_engine/worker/sync/remote.hpp"

namespace orvel_engine::worker::labels {

// The label calls of the account behind `remote`, each through a Gmail
// source made for the call over the account's shared client; none when the
// remote has no Gmail API client.
std::shared_ptr<GmailLabels> api_labels(const Remote& remote);

}  // namespace orvel_engine::worker::labels
