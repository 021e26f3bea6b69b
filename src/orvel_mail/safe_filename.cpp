#include "orvel_mail/safe_filename.hpp"

#include <array>

#include "orvel_text/ascii.hpp"
#include "orvel_text/control.hpp"
#include "orvel_text/space.hpp"
#include "orvel_text/utf8.hpp"

namespace orvel_mail {

namespace {

constexpr std::size_t kSafeNameMax = 200;
constexpr std::size_t kSafeExtensionMax = 12;  // bytes, the dot included

// Characters that would make a name read in another direction than it is written.
bool safe_direction_mark(char32_t c) {
  return c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2066 && c <= 0x2069) || c == 0xFEFF;
}

bool safe_refused_char(char32_t c) {
  switch (c) {
    case '"': case '\\': case '*': case '/': case ':': case '<': case '>': case '?': case '|':
      return true;
    default:
      return false;
  }
}

// Windows keeps these stems for devices whatever the extension.
bool safe_device_stem(std::string_view stem) {
  static constexpr std::array<std::string_view, 11> kDevices = {
      "con", "prn", "aux", "nul", "com1", "com2", "com3", "com4", "lpt1", "lpt2", "lpt3"};
  const std::string lower = orvel_text::ascii_lower(stem);
  for (auto d : kDevices)
    if (lower == d) return true;
  return false;
}

}  // namespace

std::string safe_filename(std::string_view name) {
  std::string cleaned;
  cleaned.reserve(name.size());
  for (std::size_t i = 0; i < name.size();) {
    const auto d = orvel_text::decode(name, i);
    i += d.len;
    if (orvel_text::is_control(d.c) || safe_direction_mark(d.c)) continue;
    if (safe_refused_char(d.c)) {
      cleaned += '_';
    } else {
      orvel_text::append_utf8(cleaned, d.c);
    }
  }
  std::string_view s = orvel_text::trim_white_space(cleaned);
  while (!s.empty() && s.front() == '.') s.remove_prefix(1);
  s = orvel_text::trim_white_space(s);

  std::string_view stem = s;
  std::string_view extension;
  if (const auto dot = s.rfind('.'); dot != std::string_view::npos && dot != 0 && s.size() - dot <= kSafeExtensionMax) {
    stem = s.substr(0, dot);
    extension = s.substr(dot);
  }
  std::string out_stem(stem);
  if (safe_device_stem(stem)) out_stem.insert(0, "_");
  if (out_stem.size() + extension.size() > kSafeNameMax) {
    // Whole characters go from the end of the stem, so the cut leaves valid text.
    while (!out_stem.empty() && out_stem.size() + extension.size() > kSafeNameMax) {
      std::size_t start = 0;
      orvel_text::decode_before(out_stem, out_stem.size(), start);
      out_stem.resize(start);
    }
  }
  std::string out = out_stem + std::string(extension);
  if (out.empty()) return "attachment";
  return out;
}

}  // namespace orvel_mail
