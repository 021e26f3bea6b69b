#pragma once

// The command line's client of the service running on the same profile: it
// finds the service through its registration, sends one HTTP/1.1 request on
// loopback with the registration's secret as bearer token, and gives the JSON
// answer. Synchronous and blocking; keeps nothing between calls.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "orvel_core/json/value.hpp"
#include "orvel_core/result.hpp"

namespace orvel_server::local {

struct CallError {
  enum class Kind : std::uint8_t { NotRunning, Refused, Malformed };
  Kind kind = Kind::NotRunning;
  std::string refusal;  // Refused only: the service's own words

  // The text for people.
  std::string text() const;
  // The kind's name, with the refusal for Refused.
  std::string debug() const;
  bool operator==(const CallError&) const = default;
};

// The time limits of one call; tests shorten them.
struct Limits {
  std::chrono::milliseconds connect{500};
  std::chrono::milliseconds read{15000};  // each read
  std::chrono::milliseconds write{2000};  // each write
};

// One request to the profile's service. `path` may carry a query; `body`,
// when given, goes as compact JSON. A 2xx answer gives its JSON value (null
// for an empty body); any other status a refusal with the service's words.
orvel_core::Result<orvel_core::json::Value, CallError> call(const std::filesystem::path& profile,
                                                            std::string_view method, std::string_view path,
                                                            const std::optional<orvel_core::json::Value>& body,
                                                            Limits limits = {});

// The call's judgement of the bytes the service sent before it closed the
// connection (at most 1,048,577 of them).
orvel_core::Result<orvel_core::json::Value, CallError> judge(std::string_view answer);

}  // namespace orvel_server::local
