#pragma once

// The seeded pseudo-random generator of the demonstration mailbox: the
// mulberry32 sequence over one 32-bit state. The state is owned by whoever
// builds the mailbox and lent to each producer in turn, so every draw happens
// at a fixed point of one fixed sequence; the same seed gives the same
// mailbox on every machine. Each operation below makes exactly one draw.
// Pure apart from the state it is handed; any thread.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

namespace orvel_core::random {

// One step: advances the state and gives u in [0, 1).
double draw(uint32_t& state);

// x rounded down to an integer: not-a-number and anything below 0 give 0,
// values beyond the 64-bit range saturate.
uint64_t floor_count(double x);

// floor(u × n) for one draw u: 0 to n − 1 (0 when n is 0).
uint64_t floor(uint32_t& state, uint64_t n);

// The element at min(floor(u × size), size − 1). `list` must not be empty;
// every catalogue handed here is a non-empty constant table.
template <class T>
const T& pick(uint32_t& state, std::span<const T> list) {
  if (list.empty()) std::abort();
  const uint64_t i = floor(state, list.size());
  return list[i < list.size() ? i : list.size() - 1];
}

template <class T, std::size_t N>
const T& pick(uint32_t& state, const T (&list)[N]) {
  return pick(state, std::span<const T>(list, N));
}

// True when one draw u is below p.
bool chance(uint32_t& state, double p);

}  // namespace orvel_core::random
