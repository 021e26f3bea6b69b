#pragma once

// The profile's credential store: every password, refresh token and client
// secret of an account lives here, named by the credential handle the
// database keeps. This build keeps them as owner-only files in the profile's
// "credential-files" folder; without that folder there is nowhere to keep
// them (the desktop Secret Service is not reached from this build), which
// `account_fault` tells the person how to fix. Synchronous; any thread.
//
// Errors never carry a secret: their texts are fixed or name a file.

#include <filesystem>
#include <string>
#include <string_view>

#include "orvel_api/fault.hpp"
#include "orvel_core/result.hpp"
#include "orvel_core/secret.hpp"

namespace orvel_engine::worker::secrets {

struct SecretError {
  bool no_service = false;  // neither a Secret Service nor credential files
  std::string text;
  bool operator==(const SecretError&) const = default;
};

template <class T>
using Result = orvel_core::Result<T, SecretError>;

inline constexpr std::string_view kFilesFolder = "credential-files";
inline constexpr std::size_t kMaxSecret = 65536;

// One opened credential item.
class SecretStore {
 public:
  explicit SecretStore(std::filesystem::path file) : file_(std::move(file)) {}
  // Stores the secret, creating or overwriting the item.
  Result<void> put(const orvel_core::SecretText& secret) { return save(secret, false); }
  // Replaces the secret of an item that exists.
  Result<void> replace(const orvel_core::SecretText& secret) { return save(secret, true); }
  Result<orvel_core::SecretText> get() const;
  // Deletes the item; an item that is not there is an error.
  Result<void> remove();

 private:
  Result<void> save(const orvel_core::SecretText& secret, bool replace);
  std::filesystem::path file_;
};

// Whether `handle` has the form the database hands out: 36 characters, each
// a hexadecimal digit or "-".
bool handle_form(std::string_view handle) noexcept;

// Opens the item of `handle` in the store of the profile folder. `host` is
// the server the credential belongs to (kept with the handle, not used
// here); a credential of a test profile or fixture is refused, as this store
// has no test mode.
Result<SecretStore> open(const std::filesystem::path& profile, std::string_view handle, std::string_view host,
                         bool fixture, bool fixture_file);

// Makes the folder that switches the profile to credential files.
Result<void> enable_files(const std::filesystem::path& profile);

// The fault of an account command for a store error: the Provider fault
// "noSecretService" when there is nowhere to keep secrets, else Credentials.
orvel_api::fault::Fault account_fault(const SecretError& error);

}  // namespace orvel_engine::worker::secrets
