#pragma once

// Control characters. Pure; any thread.

namespace orvel_text {

// General category Cc: the C0 controls, DEL and the C1 controls.
inline bool is_control(char32_t c) noexcept {
  return c <= 0x1F || (c >= 0x7F && c <= 0x9F);
}

}  // namespace orvel_text
