#pragma once

#include <cstdint>
#include <string>

namespace orvel_core::json {

// A JSON number token as read: an exact 64-bit integer when it is one, else a float.
struct Number {
  enum class Kind : uint8_t { Unsigned, Signed, Float } kind = Kind::Unsigned;
  uint64_t u = 0;  // Unsigned
  int64_t i = 0;   // Signed (always negative)
  double f = 0;    // Float
};

// The shortest text that reads back to the same value, always with a decimal
// point or an exponent ("180.0", "0.1", "1e21", "1.5e-7"); NaN and infinities as
// "NaN", "inf" and "-inf" (writers put null in their place).
void append_f64(std::string& out, double v);
void append_f32(std::string& out, float v);
std::string format_f64(double v);

// The debug notation of a float: "3.0", "0.1", "1e16", "1.5e-5".
void append_f64_debug(std::string& out, double v);
void append_f32_debug(std::string& out, float v);

}  // namespace orvel_core::json
