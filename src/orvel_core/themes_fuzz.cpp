// Fuzzes the theme file reader: any text gives a theme or a message, never a
// crash; removing comments never changes the number of lines; a theme that is
// read keeps every colour within its ranges.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>

#include "orvel_core/themes.hpp"

namespace {

using orvel_core::themes::Colour;

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "themes_fuzz: %s\n", what);
  std::abort();
}

bool within(float v, float lo, float hi) {
  return std::isfinite(v) && v >= lo && v <= hi;
}

void check_colour(const Colour& c) {
  if (const auto* s = std::get_if<Colour::Srgb>(&c.v)) {
    for (float v : {s->red, s->green, s->blue, s->alpha})
      if (!within(v, 0, 1)) die("sRGB channel out of range");
  } else {
    const auto& o = std::get<Colour::Oklch>(c.v);
    if (!within(o.lightness, 0, 1) || !within(o.chroma, 0, 0.5f) || !within(o.hue, 0, 360) ||
        !within(o.alpha, 0, 1))
      die("oklch component out of range");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::string stripped = orvel_core::themes::strip_comments(in);
  if (std::count(stripped.begin(), stripped.end(), '\n') != std::count(in.begin(), in.end(), '\n'))
    die("line count changed");
  if (stripped.size() > in.size()) die("text grew");
  if (auto theme = orvel_core::themes::read(in)) {
    if (theme->name.empty()) die("empty name accepted");
    for (const auto& [token, colour] : theme->light) check_colour(colour);
    for (const auto& [token, colour] : theme->dark) check_colour(colour);
  }
  if (auto colour = orvel_core::themes::parse_colour(in)) check_colour(*colour);
  return 0;
}
