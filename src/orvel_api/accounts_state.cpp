#include "orvel_api/accounts_state.hpp"

#include <limits>

#include "orvel_core/json/record.hpp"

namespace orvel_api::accounts {

void append_duration_debug(std::string& out, uint64_t secs, uint32_t nanos) {
  uint64_t whole;
  uint32_t frac;   // the part below one unit, in nanoseconds
  uint32_t digit;  // nanoseconds worth one in the fraction's first digit
  std::string_view unit;
  if (secs > 0) {
    whole = secs;
    frac = nanos;
    digit = 100'000'000;
    unit = "s";
  } else if (nanos >= 1'000'000) {
    whole = nanos / 1'000'000;
    frac = nanos % 1'000'000;
    digit = 100'000;
    unit = "ms";
  } else if (nanos >= 1'000) {
    whole = nanos / 1'000;
    frac = nanos % 1'000;
    digit = 100;
    unit = "\u00b5s";
  } else {
    whole = nanos;
    frac = 0;
    digit = 1;
    unit = "ns";
  }
  orvel_core::json::append_u64(out, whole);
  if (frac > 0) {
    out += '.';
    while (frac > 0 && digit > 0) {
      out += static_cast<char>('0' + frac / digit);
      frac %= digit;
      digit /= 10;
    }
  }
  out += unit;
}

template <class Src>
bool json_read(Src& s, Duration& out) {
  detail::Duration raw;
  if (!orvel_core::json::read(s, raw)) return false;
  constexpr uint32_t kNanosPerSec = 1'000'000'000;
  const uint64_t carry = raw.nanos / kNanosPerSec;
  if (raw.secs > std::numeric_limits<uint64_t>::max() - carry)
    return s.fail("overflow deserializing Duration");
  out = Duration{raw.secs + carry, raw.nanos % kNanosPerSec};
  return true;
}

template <class W>
void json_write(W& w, const Duration& d) {
  orvel_core::json::write(w, detail::Duration{d.secs, d.nanos});
}

void json_debug(std::string& out, const Duration& d) {
  append_duration_debug(out, d.secs, d.nanos);
}

template bool json_read(orvel_core::json::TextSource&, Duration&);
template bool json_read(orvel_core::json::ValueSource&, Duration&);
template void json_write(orvel_core::json::TextWriter&, const Duration&);
template void json_write(orvel_core::json::ValueWriter&, const Duration&);

}  // namespace orvel_api::accounts
