#pragma once

// Pairing codes: short-lived one-time secrets through which a new browser or
// device joins the service, and the links they are offered with. Held in
// memory only (a restart forgets every code), behind one lock that is held
// for in-memory work alone.

#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvel_server/auth/auth.hpp"

namespace orvel_server::pairing {

using Instant = std::chrono::steady_clock::time_point;

inline constexpr std::chrono::seconds kLifetime{300};
inline constexpr std::size_t kMostLive = 100;

// One live code with the basis it hands to its redeemer.
struct Live {
  std::string code;  // 22 letters of unpadded URL-safe base64
  auth::Basis basis;
  Instant at;  // when it was issued
};

struct Issued {
  std::string code;  // empty when the random source failed
  std::uint32_t expires_in = 300;
};

class Pairing {
 public:
  // A new code remembering `basis`; with `setup`, the basis carries the
  // code's own set-up mark. Sweeps expired codes and keeps at most 100.
  Issued issue(Instant now, auth::Basis basis, bool setup);
  // Whether a live code is exactly `code`; consumes nothing.
  bool known(std::string_view code, Instant now) const;
  // Takes the code out, live or expired; its basis only when it was live.
  std::optional<auth::Basis> redeem(std::string_view code, Instant now);
  // Drops the codes asked for by the given devices.
  void forget(const std::vector<std::string>& device_ids);
  void clear();
  std::size_t held() const;

 private:
  mutable std::mutex mu_;
  std::deque<Live> live_;  // in issue order, oldest first
};

// Exactly 22 bytes of A-Z, a-z, 0-9, '-' and '_'.
bool well_formed(std::string_view text);

// The set-up mark of a code: lower-case hexadecimal SHA-256 of its text.
std::string setup_mark(std::string_view code);

// The connect links offered for a code: the tunnel's, then one per allowed
// host, all HTTPS; the loopback link only when there is neither.
std::vector<std::string> urls(std::uint16_t port, std::optional<std::string_view> tunnel,
                              const std::vector<std::string>& allowed_hosts, std::string_view code);

}  // namespace orvel_server::pairing
