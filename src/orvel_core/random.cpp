#include "orvel_core/random.hpp"

#include <cmath>
#include <limits>

namespace orvel_core::random {

double draw(uint32_t& state) {
  // All arithmetic is modulo 2^32, which uint32_t gives by definition.
  state += 0x6D2B79F5u;
  uint32_t t = state;
  t = (t ^ (t >> 15)) * (t | 1u);
  t = t ^ (t + (t ^ (t >> 7)) * (t | 61u));
  return static_cast<double>(t ^ (t >> 14)) / 4294967296.0;
}

uint64_t floor_count(double x) {
  if (std::isnan(x) || x <= 0) return 0;
  // 2^64 exactly; every double at or above it saturates.
  if (x >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(x);
}

uint64_t floor(uint32_t& state, uint64_t n) {
  return floor_count(draw(state) * static_cast<double>(n));
}

bool chance(uint32_t& state, double p) {
  return draw(state) < p;
}

}  // namespace orvel_core::random
