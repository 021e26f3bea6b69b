#pragma once

// The base directory named by an XDG variable.

#include <filesystem>
#include <initializer_list>
#include <string_view>

namespace orlun::paths {

// The value of `variable` when it is set and not empty, unchanged (even when
// relative; the segments are not added). Otherwise HOME when it is set (even
// empty), else the system's temporary directory (TMPDIR, else "/tmp"), with
// each of `segments` appended. Never fails.
std::filesystem::path xdg(const char* variable, std::initializer_list<std::string_view> segments);

}  // namespace orlun::paths
