#pragma once

// The nonces a paired device signs to open a session with its device key,
// and the small checks of the texts a device sends with them.
//
// A nonce is 32 bytes: the milliseconds from the store's start to its issue
// (8 bytes, big-endian), 8 random bytes, and the first 16 bytes of an
// HMAC-SHA256 under the store's own key over a fixed domain text, those 16
// bytes and the device id. So the store keeps nothing per issued nonce: it
// recognises its own by the MAC, and remembers only the spent ones, for two
// minutes, at most 4096 of them. The key and the start are made once with
// the store and never saved: a restart voids every nonce issued before it.
//
// One store per service, shared by all requests. The key and the start never
// change and are read without a lock; the spent set has one lock, held only
// for a look-up or for pruning and one insertion. Any thread.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace orvel_server::mesh::join {

inline constexpr std::chrono::milliseconds kNonceLife{60'000};
inline constexpr std::chrono::seconds kSpentKept{120};
inline constexpr std::size_t kSpentMost = 4096;

class Challenges {
 public:
  using Clock = std::chrono::steady_clock;
  using Instant = Clock::time_point;
  using Nonce = std::array<std::uint8_t, 32>;

  // A store started at `start` with a MAC key from the system's random
  // source; when none can be drawn the store issues and accepts nothing.
  explicit Challenges(Instant start = Clock::now());

  Challenges(const Challenges&) = delete;
  Challenges& operator=(const Challenges&) = delete;

  // A fresh nonce for the device id; none when `now` lies before the start,
  // the random source fails or the store has no key.
  std::optional<Nonce> give(std::string_view device, Instant now = Clock::now()) const;

  // Whether the nonce is this store's, made for this device, younger than
  // 60 seconds at `now` and not spent. Changes nothing.
  bool good(std::string_view device, const Nonce& nonce, Instant now = Clock::now()) const;

  // Records the nonce as spent at `now`, first forgetting the ones spent two
  // minutes ago or earlier. False when it was spent already, or when 4096
  // remembered nonces leave no room (nothing is recorded then).
  bool spend(const Nonce& nonce, Instant now = Clock::now());

 private:
  // The first 16 bytes of the MAC over the domain text, the nonce's first
  // 16 bytes and the device id; empty without a key.
  std::string mac(const std::uint8_t* head, std::string_view device) const;

  const Instant start_;
  const std::optional<std::string> key_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, Instant> spent_;  // the nonce's 32 bytes -> when
};

// A device id as the mesh derives it from a key: 16 characters, each a digit
// or a lower-case letter from a to f.
bool device_id(std::string_view text);

// The bytes of unpadded URL-safe base64 of at most `largest` characters;
// none for a longer text or one that is not such base64 (a padding "=" too).
std::optional<std::vector<std::uint8_t>> unbase64(std::string_view text, std::size_t largest);

}  // namespace orvel_server::mesh::join
