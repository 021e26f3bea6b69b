#pragma once

// The authentication store: one lock around the state of service-auth.json
// (file.hpp), with the password generation of this run, a per-run key that
// compares secrets in constant time, the count of wrong passwords and the
// session records and their tokens. Every change is written at once; a
// failed write is remembered so that `save_again` can retry it.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orvel_core/result.hpp"
#include "orvel_server/auth/file.hpp"
#include "orvel_server/io_error.hpp"

namespace orvel_server::auth {

// The clocks the store reads: the wall clock for the records' times and a
// monotonic one for the back-off; tests move both.
struct Clock {
  std::function<std::uint64_t()> now_ms;  // milliseconds since the Unix epoch
  std::function<std::chrono::steady_clock::time_point()> monotonic;
  static Clock system();
};

// What a session may rest on.
struct Basis {
  std::optional<std::string> by;     // the vouching device record
  std::optional<std::string> setup;  // the set-up mark
  std::uint64_t generation = 0;      // the password generation it was made in
  bool password = false;             // admitted with the service password
  bool operator==(const Basis&) const = default;
};

// A successful issue.
struct Session {
  std::string token;  // "ID.EXPIRES.SIGNATURE"
  Device device;
  std::uint64_t expires_s = 0;
  std::vector<std::string> dropped;  // records dropped to make room
};
// The debug text hides the token.
void json_debug(std::string& out, const Session& s);

// Why an issue failed: refused (nothing changed), or the file could not be
// written (nothing changed either).
struct IssueError {
  bool refused = true;
  IoError io;  // when not refused
  static IssueError refusal() { return {true, {}}; }
};

// The outcome of `revoke`: the removed ids and the write failure, if any
// (the removal stays in force in memory).
struct Revoked {
  std::vector<std::string> ids;
  std::optional<IoError> unsaved;
};

class Auth {
 public:
  // Opens or creates the profile's service-auth.json.
  static orvel_core::Result<std::shared_ptr<Auth>, IoError> open(const std::filesystem::path& profile,
                                                                 Clock clock = Clock::system());

  // Writes the file again when an earlier save failed.
  void save_again();
  std::uint64_t generation() const;
  std::string password() const;
  // A new password and salt; every device signed out.
  orvel_core::Result<std::string, IoError> new_password();

  // The basis of a password session when both the user name "orvel" and
  // the password match; counts no failures.
  std::optional<Basis> check_password(std::string_view user, std::string_view password) const;
  // Counts one wrong password; the delay to serve before answering.
  std::chrono::milliseconds note_failure();

  bool remote() const;
  orvel_core::Result<void, IoError> set_remote(bool on);
  std::vector<std::string> allowed_hosts() const;
  // Whether `host` is one of the allowed names, letters compared without
  // regard to ASCII case.
  bool allows_host(std::string_view host) const;
  // Cleans, checks and stores the names; the stored list.
  orvel_core::Result<std::vector<std::string>, IoError> set_allowed_hosts(const std::vector<std::string>& names);

  std::optional<SessionKind> kind(std::string_view device_id) const;
  // Whether a standing taken at `generation` still holds: the generation is
  // the current one and the device, when one is named, exists unexpired.
  bool stands(std::uint64_t generation, std::optional<std::string_view> device_id) const;
  std::vector<Device> devices() const;
  bool may_sign_out(std::string_view asking, std::string_view target) const;

  // A new session record for a sign-in or pairing; `rekey` names the
  // device id and key text of a device that gave its key.
  orvel_core::Result<Session, IssueError> issue_as(std::string_view name, SessionKind kind, const Basis& basis,
                                                   const std::optional<std::pair<std::string, std::string>>& rekey);
  // Issues or refreshes the token session of a device that proved its mesh
  // device key: for at most a day, and never past `latest_s` (seconds since
  // the epoch, as long as the mesh vouches for the device) nor past its
  // voucher's own session.
  orvel_core::Result<Session, IssueError> issue_for_key(std::string_view device_id, std::string_view name,
                                                        std::string_view key, std::uint64_t latest_s);
  // Moves a token record (one without a key, or with this key) to the
  // device's mesh id and key; the records it vouched for follow it.
  orvel_core::Result<Session, IssueError> take_key(std::string_view old_id, std::string_view key,
                                                   std::string_view new_id);
  // The record a valid token of `kind` names.
  std::optional<Device> verify(std::string_view token, SessionKind kind);
  // Removes the record and every record it vouched for, in turn.
  Revoked revoke(std::string_view device_id);
  // The keyed records whose voucher is gone or has expired.
  std::vector<std::string> outlived() const;
  // The records made for a proven device key.
  std::vector<std::string> by_key() const;
  // The set-up link's password change: true when it was set, false when no
  // device holds that setup code (nothing changes then).
  orvel_core::Result<bool, IoError> setup_password(std::string_view device_id, std::string_view mark,
                                                   std::string_view new_password);

  // Whether the last write failed.
  bool unsaved() const;

  Auth(std::filesystem::path path, AuthFile file, std::string run_key, Clock clock);

 private:
  struct Failures {
    std::uint32_t count = 0;
    std::optional<std::chrono::steady_clock::time_point> last;
  };

  // Writes `file` and records the outcome; the caller holds the lock.
  orvel_core::Result<void, IoError> write_locked(const AuthFile& file);
  std::string token_locked(const AuthFile& file, std::string_view id, std::uint64_t expires_s) const;

  const std::filesystem::path path_;
  const std::string run_key_;
  const Clock clock_;
  mutable std::mutex mu_;
  AuthFile file_;
  std::uint64_t generation_ = 0;
  bool unsaved_ = false;
  Failures failures_;
  std::optional<std::uint64_t> seen_written_ms_;  // when `verify` last wrote
};

// The id followed by every record it vouched for, their own, and so on, in
// the order of a walk down the pairing tree.
std::vector<std::string> with_paired(const std::vector<Device>& devices, std::string_view id);
// Removes the records expired at `now_ms` with the ones they vouched for;
// the removed ids, one walk per expired record (so an id may repeat).
std::vector<std::string> expired(std::vector<Device>& devices, std::uint64_t now_ms);

// The Set-Cookie text of a session.
std::string set_cookie(std::string_view name, const Session& session, bool secure);

// A device name as records keep it.
std::string clean_name(std::string_view requested);

// A host name trimmed and lower-cased, when it is one that remote access
// may answer for; none otherwise.
std::optional<std::string> host_name(std::string_view raw);

}  // namespace orvel_server::auth
