#pragma once

// The credential store: every password, refresh token and client secret of an
// account lives here, outside the profile database, which keeps only the
// credential handle naming it. Two places serve it: the desktop session's
// Secret Service over D-Bus (`Keychain`), and, where no Secret Service runs,
// owner-only files in the profile's "credential-files" folder (`linux_files`).
// `open` picks the place for one handle and applies the process-wide access
// policy. Every call is synchronous and may block (D-Bus, file system).

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "orvel_core/result.hpp"
#include "orvel_core/secret.hpp"

namespace orvel_platform::secrets {

// A failure of the credential store. `cause` carries what it wraps.
struct SecretError {
  enum class Kind : std::uint8_t {
    NotAllowed,       // refused by the access policy
    NoService,        // no Secret Service and no credential files
    Plain,            // a message only
    Io,               // a file-system failure; `io_code` is the errno
    NoStorageAccess,  // the Secret Service could not be reached or unlocked
    NoEntry,          // no such Secret Service item
    Platform,         // a D-Bus or Secret Service failure; `name` is its error name
    Other,            // any other Secret Service client failure
  };
  Kind kind = Kind::Plain;
  std::string message;
  int io_code = 0;
  std::string name;
  std::shared_ptr<const SecretError> cause;

  static SecretError plain(std::string message) { return {Kind::Plain, std::move(message)}; }
  static SecretError io(int code, std::string message) {
    return {Kind::Io, std::move(message), code};
  }
  static SecretError io(int code);
};

template <class T>
using Result = orvel_core::Result<T, SecretError>;

// The message of NoService: how the person switches a server to files.
inline constexpr std::string_view kNoService =
    "No Secret Service is available; run orvelctl --profile PATH credentials file on the server "
    "to store passwords in private files.";

// How far this process may use the credential store; starts as ReadWrite.
enum class Policy : std::uint8_t { NoCalls = 0, ReadOnly = 1, ReadWrite = 2 };
Policy policy() noexcept;
void set_policy(Policy policy) noexcept;

// The profile tag: the application identifier, " profile " and the
// profile's identity. Set once per process; a later call changes nothing.
void set_profile_tag(std::string_view profile_id);
// The tag set so far; none before set_profile_tag.
std::optional<std::string> profile_tag();
// Marks the profile's credential item `handle`; no store here keeps the
// tag, so this does nothing.
inline void tag(std::string_view /*handle*/) noexcept {}

// Whether the calling thread runs inside without_prompts.
bool prompts_off() noexcept;
void set_prompts_off(bool off) noexcept;
// Runs `f` on this thread with credential prompts switched off and gives
// its result; the mark is cleared afterwards (not restored).
template <class F>
decltype(auto) without_prompts(F&& f) {
  struct Clear {
    ~Clear() { set_prompts_off(false); }
  } clear;
  set_prompts_off(true);
  return std::forward<F>(f)();
}

// One stored credential.
class SecretStore {
 public:
  virtual ~SecretStore() = default;
  // Stores the secret, creating or overwriting it.
  virtual Result<void> put(std::string_view secret) = 0;
  // Stores the secret in place of an existing one.
  virtual Result<void> replace(std::string_view secret) = 0;
  virtual Result<orvel_core::SecretText> get() = 0;
  virtual Result<void> remove() = 0;
};

// The store of `handle` (36 hex digits and hyphens) in the profile `dir`,
// under the application's service name. `host` is accepted and not used; a
// test profile's or fixture's credential is refused.
Result<std::unique_ptr<SecretStore>> open(const std::filesystem::path& dir, std::string_view handle,
                                          std::string_view host, bool test_profile, bool fixture);
Result<std::unique_ptr<SecretStore>> open_in(const std::filesystem::path& dir,
                                             std::string_view service, std::string_view handle,
                                             bool test_profile, bool fixture);
// The service name `open` uses: the application identifier and ".imap".
std::string service_name();

// Where `open` keeps an account's secret for the profile `dir`: the
// owner-only files when the profile has them and no Secret Service answers,
// else the Secret Service.
enum class Place : std::uint8_t { Keychain, Files };
Result<Place> account_place(const std::filesystem::path& dir);

// One short word for a failure: "keychainUnavailable", "keychainMissing",
// "credentialFile" or "keychainError".
std::string_view reason(const SecretError& error) noexcept;

namespace linux_files {

// Switches the profile to owner-only credential files: makes its
// "credential-files" folder (0700) and flushes the profile folder.
Result<void> enable(const std::filesystem::path& dir);
// Whether a Secret Service answers on the session bus.
Result<bool> has_secret_service();
// `path` is a directory (not a link) of mode 0700 owned by this user.
Result<void> private_dir(const std::filesystem::path& path);

}  // namespace linux_files

}  // namespace orvel_platform::secrets
