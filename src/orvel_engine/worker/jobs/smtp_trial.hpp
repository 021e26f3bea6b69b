#pragma once

// The SMTP test of an account's outgoing server: what its job carries from
// the start to the completion. The settings tried travel with their
// password, which is wiped when the value ends.

#include <optional>

#include "orvel_core/secret.hpp"
#include "orvel_engine/worker/accounts/setup.hpp"
#include "orvel_store/accounts/smtp_settings.hpp"

namespace orvel_engine::worker {

struct SmtpTrial {
  orvel_store::submission::SmtpSettings settings;
  std::optional<orvel_core::SecretText> password;  // none: the stored one
  SmtpExpected expected;                           // what the save may replace
};

}  // namespace orvel_engine::worker
