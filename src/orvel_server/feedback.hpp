#pragma once

// The facts a problem report starts from: what this computer is, and the
// recent lines of the service's log with the engine's own recent entries.
// All of it reads files synchronously: call it on a blocking thread.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvel_api/feedback.hpp"

namespace orvel_server::feedback {

inline constexpr std::size_t kLogTail = 262144;  // the last bytes of service.log read
inline constexpr std::string_view kArch = "x86_64";

// Never fails: a source that cannot be read adds nothing.
orvel_api::feedback::Facts facts(const std::filesystem::path& profile, std::string version, std::string theme,
                                 std::optional<std::vector<orvel_api::feedback::AccountPair>> accounts);

// The tail of service.log as lines, then the engine's recent entries when
// they do not already reach standard error (and so the log).
std::vector<std::string> log_lines(const std::filesystem::path& profile);

// The operating system, and the processor, each worked out once per process.
const std::string& system();
const std::string& chip();

// The processor text from the content of /proc/cpuinfo (none: unreadable).
std::string chip_from(std::optional<std::string_view> cpuinfo);

}  // namespace orvel_server::feedback
