// The profile's permanent random identity.

#include <sys/random.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "orvel_store/store.hpp"

namespace orvel_store {

namespace {

std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

// SipHash-1-3 of `data` under the key (k0, k1).
std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1, const unsigned char* data,
                        std::size_t len) {
  std::uint64_t v0 = k0 ^ 0x736f6d6570736575ULL;
  std::uint64_t v1 = k1 ^ 0x646f72616e646f6dULL;
  std::uint64_t v2 = k0 ^ 0x6c7967656e657261ULL;
  std::uint64_t v3 = k1 ^ 0x7465646279746573ULL;
  auto round = [&] {
    v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
    v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
    v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
    v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
  };
  const std::size_t whole = len - len % 8;
  for (std::size_t i = 0; i < whole; i += 8) {
    std::uint64_t m = 0;
    for (int j = 0; j < 8; ++j) m |= std::uint64_t(data[i + j]) << (8 * j);
    v3 ^= m;
    round();
    v0 ^= m;
  }
  std::uint64_t b = std::uint64_t(len & 0xff) << 56;
  for (std::size_t j = 0; j < len % 8; ++j) b |= std::uint64_t(data[whole + j]) << (8 * j);
  v3 ^= b;
  round();
  v0 ^= b;
  v2 ^= 0xff;
  round();
  round();
  round();
  return v0 ^ v1 ^ v2 ^ v3;
}

Result<std::uint64_t> random_u64() {
  std::uint64_t v = 0;
  auto* p = reinterpret_cast<unsigned char*>(&v);
  std::size_t got = 0;
  while (got < sizeof v) {
    const ssize_t n = ::getrandom(p + got, sizeof v - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err(Error::io(errno));
    }
    got += static_cast<std::size_t>(n);
  }
  return v;
}

void append_hex(std::string& out, std::uint64_t v) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (int shift = 60; shift >= 0; shift -= 4) out += kHex[(v >> shift) & 0xF];
}

// 32 lowercase hexadecimal digits: two keyed hashes of the current time.
Result<std::string> new_identity() {
  using namespace std::chrono;
  const auto ns = duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
  const unsigned __int128 now = ns > 0 ? static_cast<unsigned __int128>(ns) : 0;
  unsigned char first[16];
  unsigned char second[16];
  const unsigned __int128 other = now ^ 0x5bd1e995u;
  std::memcpy(first, &now, 16);  // little-endian bytes, as the number is held
  std::memcpy(second, &other, 16);
  std::uint64_t keys[4];
  for (auto& k : keys) {
    ORVEL_TRY_ASSIGN(auto r, random_u64());
    k = r;
  }
  std::string id;
  id.reserve(32);
  append_hex(id, siphash13(keys[0], keys[1], first, 16));
  append_hex(id, siphash13(keys[2], keys[3], second, 16));
  return id;
}

}  // namespace

Result<void> Store::init_profile_id() {
  ORVEL_TRY_ASSIGN(
      auto has_profile,
      conn_.query_one<bool>("SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE name='profile')"));
  if (!has_profile) return {};
  ORVEL_TRY_ASSIGN(auto column, conn_.query_optional<std::int64_t>(
                                    "SELECT 1 FROM pragma_table_info('profile') WHERE name='id'"));
  if (!column) {
    ORVEL_TRY(conn_.batch("ALTER TABLE profile ADD COLUMN id TEXT"));
  }
  ORVEL_TRY_ASSIGN(auto id, new_identity());
  // A profile that has its identity keeps it.
  ORVEL_TRY(conn_.execute("UPDATE profile SET id=?1 WHERE id IS NULL", id));
  return {};
}

Result<std::optional<std::string>> Store::profile_id() {
  ORVEL_TRY_ASSIGN(auto column, conn_.query_optional<std::int64_t>(
                                    "SELECT 1 FROM pragma_table_info('profile') WHERE name='id'"));
  if (!column) return std::optional<std::string>{};
  ORVEL_TRY_ASSIGN(auto id,
                   conn_.query_optional<std::optional<std::string>>("SELECT id FROM profile"));
  if (!id) return std::optional<std::string>{};
  return std::move(*id);
}

}  // namespace orvel_store
