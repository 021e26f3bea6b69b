#pragma once

#include <string>
#include <string_view>

namespace orvel_platform {

// The display version "{version} ({build}) · {commit}" from facts fixed when the
// program was built. The package version argument does not enter the text.
std::string build_version(std::string_view package_version);

}  // namespace orvel_platform
