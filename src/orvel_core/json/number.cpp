#include "orvel_core/json/number.hpp"

#include <charconv>
#include <cmath>
#include <cstring>

namespace orvel_core::json {
namespace {

// Shortest round-trip digits of v (> 0, finite) and the decimal exponent of the
// first digit: v = 0.d1d2d3... × 10^point.
template <class F>
int shortest_digits(F v, char* digits, int& count) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  // buf holds d[.ddd]e±XX
  char* e = static_cast<char*>(std::memchr(buf, 'e', static_cast<size_t>(r.ptr - buf)));
  count = 0;
  for (char* p = buf; p < e; ++p)
    if (*p != '.') digits[count++] = *p;
  int exp = 0;
  std::from_chars(e + 1 + (e[1] == '+' ? 1 : 0), r.ptr, exp);
  return exp + 1;
}

// The layout of the writer: plain for moderate exponents, else d.ddde±x.
template <class F>
void append_float(std::string& out, F v, int max_plain) {
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  if (std::isinf(v)) {
    out += v < 0 ? "-inf" : "inf";
    return;
  }
  if (std::signbit(v)) out += '-';
  if (v == 0) {
    out += "0.0";
    return;
  }
  char d[32];
  int n = 0;
  int kk = shortest_digits(std::fabs(v), d, n);  // 10^(kk-1) <= v < 10^kk
  int k = kk - n;
  if (k >= 0 && kk <= max_plain) {
    out.append(d, static_cast<size_t>(n));
    out.append(static_cast<size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= max_plain) {
    out.append(d, static_cast<size_t>(kk));
    out += '.';
    out.append(d + kk, static_cast<size_t>(n - kk));
  } else if (kk > -(max_plain == 16 ? 5 : 6) && kk <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-kk), '0');
    out.append(d, static_cast<size_t>(n));
  } else {
    out += d[0];
    if (n > 1) {
      out += '.';
      out.append(d + 1, static_cast<size_t>(n - 1));
    }
    out += 'e';
    char eb[8];
    auto r = std::to_chars(eb, eb + sizeof eb, kk - 1);
    out.append(eb, r.ptr);
  }
}

template <class F>
void append_debug(std::string& out, F v) {
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  if (std::isinf(v)) {
    out += v < 0 ? "-inf" : "inf";
    return;
  }
  if (std::signbit(v)) out += '-';
  F a = std::fabs(v);
  if (a == 0) {
    out += "0.0";
    return;
  }
  char d[32];
  int n = 0;
  int kk = shortest_digits(a, d, n);
  if (a >= F(1e-4) && a < F(1e16)) {
    if (kk <= 0) {
      out += "0.";
      out.append(static_cast<size_t>(-kk), '0');
      out.append(d, static_cast<size_t>(n));
    } else if (kk >= n) {
      out.append(d, static_cast<size_t>(n));
      out.append(static_cast<size_t>(kk - n), '0');
      out += ".0";
    } else {
      out.append(d, static_cast<size_t>(kk));
      out += '.';
      out.append(d + kk, static_cast<size_t>(n - kk));
    }
  } else {
    out += d[0];
    if (n > 1) {
      out += '.';
      out.append(d + 1, static_cast<size_t>(n - 1));
    }
    out += 'e';
    char eb[8];
    auto r = std::to_chars(eb, eb + sizeof eb, kk - 1);
    out.append(eb, r.ptr);
  }
}

}  // namespace

void append_f64(std::string& out, double v) { append_float(out, v, 16); }
void append_f32(std::string& out, float v) { append_float(out, v, 13); }
std::string format_f64(double v) {
  std::string s;
  append_f64(s, v);
  return s;
}
void append_f64_debug(std::string& out, double v) { append_debug(out, v); }
void append_f32_debug(std::string& out, float v) { append_debug(out, v); }

}  // namespace orvel_core::json
