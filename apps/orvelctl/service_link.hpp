#pragma once

// How the command line finds and talks to the service running on a profile:
// the registration file service.json (read only here; the service writes it),
// the probe of its service.lock, the loopback HTTP call that carries the
// registration's secret, and the stop request. Every call blocks on plain
// file and socket operations bounded by socket time limits.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "orvel_core/json/value.hpp"
#include "orvel_core/result.hpp"

namespace orvel_server::registration {

// The service.json record, fields in the file's order.
struct Registration {
  std::string id;
  std::string version;
  std::uint32_t protocol = 1;
  std::string url;
  std::uint32_t pid = 0;
  std::string secret;
};

// The registration of a live service: service.lock is held by another
// process, service.json is owner-only and whole, and its pid is alive.
std::optional<Registration> read(const std::filesystem::path& profile);

// Why a registered service did not answer, for people.
enum class Unanswered : std::uint8_t {
  HoldsLock = 0,   // the recorded process lives and holds service.lock
  LockUnknown = 1, // it lives, but service.lock can't be opened
  NotRunning = 2,  // no live registered service
};
struct UnansweredState {
  Unanswered state = Unanswered::NotRunning;
  std::uint32_t pid = 0;  // the registration's, when one was read
};
UnansweredState unanswered(const std::filesystem::path& profile);

// The port of "http://127.0.0.1:PORT" exactly, else none.
std::optional<std::uint16_t> address(std::string_view url);

// Asks the service to stop and waits up to 10 s for its listener to go away;
// the error is a text for people.
orvel_core::Result<void, std::string> stop(const std::filesystem::path& profile,
                                           const Registration& registration, bool force);

}  // namespace orvel_server::registration

namespace orvel_server::local {

struct CallError {
  enum class Kind : std::uint8_t { NotRunning, Refused, Malformed };
  Kind kind = Kind::NotRunning;
  std::string refusal;  // Refused only: the service's own words
  std::string text() const;
};

// One request to the profile's service with its bearer secret; the answer's
// body as JSON for a 2xx status, else a refusal.
orvel_core::Result<orvel_core::json::Value, CallError> call(
    const std::filesystem::path& profile, std::string_view method, std::string_view path,
    const std::optional<orvel_core::json::Value>& body);

}  // namespace orvel_server::local
