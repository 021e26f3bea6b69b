#pragma once

// The registration file service.json, through which the other processes of
// the user find the running service: which process it is, where its HTTP API
// listens, which build wrote it and the secret a local client presents. The
// service writes it once its listener is bound and removes it at an orderly
// stop; readers accept it only while service.lock is held by a live process.
// Every call blocks on plain file and socket operations bounded by socket time
// limits, takes the profile folder first and keeps nothing between calls.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "orvel_core/json/describe.hpp"
#include "orvel_core/result.hpp"
#include "orvel_server/io_error.hpp"

namespace orvel_server::registration {

// The record of service.json, fields in the file's order.
struct Registration {
  std::string id;       // 32 lower-case hexadecimal digits, this run's own
  std::string version;  // of the program that wrote the file
  std::uint32_t protocol = 1;
  std::string url;  // "http://127.0.0.1:PORT"
  std::uint32_t pid = 0;
  std::string secret;  // 43 letters of unpadded URL-safe base64

  bool operator==(const Registration&) const = default;
};
ORVEL_RECORD(Registration, id, version, protocol, url, pid, secret)

// The debug text shows every field but the secret.
void json_debug(std::string& out, const Registration& r);

// Writes a fresh registration of this process at `url`, whole and owner-only
// (a temporary file, synced, renamed over service.json). The name
// `register` is the language's.
orvel_core::Result<Registration, IoError> register_(const std::filesystem::path& profile,
                                                   std::string_view version, std::string_view url);

// The registration of a live service: service.lock is held, service.json is
// a whole owner-only record and its process is alive. Otherwise none.
std::optional<Registration> read(const std::filesystem::path& profile);

// Whether service.json still names the run `id`; a read failure other than a
// missing file says yes, so that a passing fault does not stop the service.
bool still_ours(const std::filesystem::path& profile, std::string_view id);

// Why a registered service did not answer: the live recorded process, and
// whether the lock's state could not be told (else it is held). None when no
// live process is registered or the lock is free.
struct Unanswered {
  std::uint32_t pid = 0;
  bool lock_unknown = false;
  bool operator==(const Unanswered&) const = default;
};
std::optional<Unanswered> unanswered(const std::filesystem::path& profile);

// Removes service.json at start, while this service holds service.lock.
orvel_core::Result<void, IoError> remove_left(const std::filesystem::path& profile);

// Removes service.json only when it names the run `id`.
orvel_core::Result<void, IoError> remove_if_ours(const std::filesystem::path& profile, std::string_view id);

// The port of exactly "http://127.0.0.1:DIGITS" (at most 65535, leading zeros
// allowed); none for any other text. The address is always 127.0.0.1.
std::optional<std::uint16_t> address(std::string_view url);

// The outcome of one raw loopback request.
struct Answered {
  std::uint16_t status = 0;
  std::string body;
  bool operator==(const Answered&) const = default;
};
struct NoAnswer {
  bool operator==(const NoAnswer&) const = default;
};
struct NotSent {
  bool operator==(const NotSent&) const = default;
};
using Sent = std::variant<Answered, NoAnswer, NotSent>;

// One bodiless request to 127.0.0.1:port with the secret as bearer token,
// read until the service closes (300 ms to connect, 1 s a read or write).
Sent request(std::uint16_t port, std::string_view secret, std::string_view method, std::string_view path);

// The outcome of the bytes read before the service closed the connection
// (at most 65,537 of them).
Sent sent_of(std::string_view answer);

// How long `stop` waits for the listener to go away; tests shorten it.
struct StopLimits {
  std::chrono::milliseconds wait{10000};
};

// Asks the registered service to stop and waits for its listener to go away.
orvel_core::Result<void, IoError> stop(const std::filesystem::path& profile, const Registration& registration,
                                       StopLimits limits = {});

// The probe of service.lock and the plain read of service.json, for tests
// and for the calls above.
enum class LockState : std::uint8_t { Held, Free, Unknown };
LockState held(const std::filesystem::path& profile);
orvel_core::Result<std::optional<Registration>, IoError> read_file(const std::filesystem::path& profile);

}  // namespace orvel_server::registration
