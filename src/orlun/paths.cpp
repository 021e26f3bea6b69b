#include "orlun/paths.hpp"

#include <cstdlib>

namespace orlun::paths {

std::filesystem::path xdg(const char* variable, std::initializer_list<std::string_view> segments) {
  if (const char* value = std::getenv(variable); value && *value) return value;
  std::filesystem::path base;
  if (const char* home = std::getenv("HOME")) {
    base = home;
  } else {
    const char* tmp = std::getenv("TMPDIR");
    base = tmp && *tmp ? tmp : "/tmp";
  }
  for (std::string_view segment : segments) base /= segment;
  return base;
}

}  // namespace orlun::paths
