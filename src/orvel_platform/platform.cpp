#include "orvel_platform/platform.hpp"

#include "orvel_build_info.hpp"

namespace orvel_platform {

std::string build_version(std::string_view /*package_version*/) {
  std::string text(orvel_build::version);
  text += " (";
  text += orvel_build::build_number;
  text += ") \u00b7 ";
  text += std::string_view(orvel_build::commit).substr(0, 7);
  return text;
}

}  // namespace orvel_platform
