#pragma once

#include <string_view>

namespace orvelctl {

// 27 lines joined by line feeds, without a final one.
extern const std::string_view kUsage;

}  // namespace orvelctl
