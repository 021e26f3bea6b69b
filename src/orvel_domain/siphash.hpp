#pragma once

// SipHash-1-3: one compression round per 8-byte word, three to finish; the
// keyed 64-bit hash of hash tables, identities and fingerprints.

#include <cstdint>
#include <string_view>

namespace orvel_domain {

// The hash of `data` under the key (k0, k1). With both keys 0 the value is
// the same in every process.
std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1, std::string_view data) noexcept;

}  // namespace orvel_domain
