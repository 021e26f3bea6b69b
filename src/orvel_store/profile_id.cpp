// The profile's permanent random identity.

#include <sys/random.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "orvel_domain/siphash.hpp"
#include "orvel_store/schema/schema_steps.hpp"

namespace orvel_store {

namespace {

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
  append_hex(id, orvel_domain::siphash13(keys[0], keys[1], std::string_view(reinterpret_cast<const char*>(first), 16)));
  append_hex(id, orvel_domain::siphash13(keys[2], keys[3], std::string_view(reinterpret_cast<const char*>(second), 16)));
  return id;
}

}  // namespace

Result<void> schema::Steps::init_profile_id() {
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
