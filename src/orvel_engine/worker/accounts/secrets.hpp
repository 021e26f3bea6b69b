#pragma once

// The credential store as the account commands use it: the platform's store
// (the desktop Secret Service, or owner-only credential files in the
// profile's "credential-files" folder), and the fault an account command
// answers for its failures. Errors never carry a secret.

#include <filesystem>
#include <string_view>

#include "orvel_api/fault.hpp"
#include "orvel_platform/secrets.hpp"

namespace orvel_engine::worker::secrets {

using orvel_platform::secrets::open;
using orvel_platform::secrets::Result;
using orvel_platform::secrets::SecretError;
using orvel_platform::secrets::SecretStore;

inline constexpr std::string_view kFilesFolder = "credential-files";

// Makes the folder that switches the profile to credential files.
inline Result<void> enable_files(const std::filesystem::path& profile) {
  return orvel_platform::secrets::linux_files::enable(profile);
}

// The fault of an account command for a store error: the Provider fault
// "noSecretService" when there is nowhere to keep secrets, else Credentials.
orvel_api::fault::Fault account_fault(const SecretError& error);

}  // namespace orvel_engine::worker::secrets
