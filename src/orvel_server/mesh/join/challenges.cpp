#include "orvel_server/mesh/join/challenges.hpp"

#include <algorithm>

#include "orvel_mesh/identity.hpp"
#include "orvel_server/secrets.hpp"

namespace orvel_server::mesh::join {

namespace {

// Keeps this MAC apart from every other use of a key in the system.
constexpr std::string_view kChallengeTag = "orvel-device-challenge-v1";
static_assert(kChallengeTag.size() == 25);

constexpr std::size_t kHead = 16;  // time and randomness
constexpr std::size_t kMacBytes = 16;

std::optional<std::string> draw_key() { return secrets::random_bytes(32); }

std::string_view chars(const std::uint8_t* bytes, std::size_t n) {
  return {reinterpret_cast<const char*>(bytes), n};
}

}  // namespace

Challenges::Challenges(Instant start) : start_(start), key_(draw_key()) {}

std::string Challenges::mac(const std::uint8_t* head, std::string_view device) const {
  if (!key_) return {};
  std::string message(kChallengeTag);
  message += chars(head, kHead);
  message += device;
  std::string full = secrets::hmac_sha256(*key_, message);
  if (full.size() < kMacBytes) return {};
  full.resize(kMacBytes);
  return full;
}

std::optional<Challenges::Nonce> Challenges::give(std::string_view device, Instant now) const {
  if (now < start_) return std::nullopt;
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - start_).count();
  const auto ms = static_cast<std::uint64_t>(elapsed);
  auto random = secrets::random_bytes(8);
  if (!random || !key_) return std::nullopt;
  Nonce nonce{};
  for (int i = 0; i < 8; ++i) nonce[i] = static_cast<std::uint8_t>(ms >> (56 - 8 * i));
  std::copy(random->begin(), random->end(), nonce.begin() + 8);
  const std::string tag = mac(nonce.data(), device);
  if (tag.size() != kMacBytes) return std::nullopt;
  std::copy(tag.begin(), tag.end(), nonce.begin() + kHead);
  return nonce;
}

bool Challenges::good(std::string_view device, const Nonce& nonce, Instant now) const {
  const std::string expected = mac(nonce.data(), device);
  // Every byte compared, whatever the first difference.
  if (expected.size() != kMacBytes || !secrets::same_bytes(expected, chars(nonce.data() + kHead, kMacBytes)))
    return false;
  std::uint64_t issued = 0;
  for (int i = 0; i < 8; ++i) issued = (issued << 8) | nonce[i];
  if (now < start_) return false;
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - start_).count();
  const auto ms = static_cast<std::uint64_t>(elapsed);
  if (issued > ms || ms - issued >= static_cast<std::uint64_t>(kNonceLife.count())) return false;
  std::lock_guard lock(mutex_);
  return !spent_.contains(std::string(chars(nonce.data(), nonce.size())));
}

bool Challenges::spend(const Nonce& nonce, Instant now) {
  std::lock_guard lock(mutex_);
  if (!spent_.empty()) std::erase_if(spent_, [&](const auto& entry) { return now - entry.second >= kSpentKept; });
  if (spent_.size() >= kSpentMost) return false;
  return spent_.emplace(std::string(chars(nonce.data(), nonce.size())), now).second;
}

bool device_id(std::string_view text) {
  return text.size() == 16 &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::optional<std::vector<std::uint8_t>> unbase64(std::string_view text, std::size_t largest) {
  if (text.size() > largest) return std::nullopt;
  return orvel_mesh::identity::from_base64url(text);
}

}  // namespace orvel_server::mesh::join
