#pragma once

// File names made safe to save on any common file system: used for the
// names of attached files and of exported messages. Pure; any thread.

#include <string>
#include <string_view>

namespace orvel_mail {

// `name` without control and direction-changing characters, with the
// characters file systems refuse turned into "_", without leading dots or
// surrounding white space, kept clear of device names and cut to 200 bytes
// (the extension kept). Never empty: "attachment" when nothing is left.
std::string safe_filename(std::string_view name);

}  // namespace orvel_mail
