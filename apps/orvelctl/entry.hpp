#pragma once

#include <atomic>
#include <iosfwd>
#include <span>
#include <string>
#include <string_view>

#include "orvel_core/result.hpp"

namespace orvelctl {

namespace engine {
// Set by run before any command is routed, read by the engine-driving
// commands: the command line carried --this-is-the-profile, and it began with
// --download-anyway.
inline std::atomic<bool> THIS_IS_THE_PROFILE{false};
inline std::atomic<bool> DOWNLOAD_ANYWAY{false};
}  // namespace engine

// Runs one command line (the process arguments without the program name),
// printing its answers on `out`. The error is the text that main prints
// after "orvelctl: "; an argument error's text is the usage text.
[[nodiscard]] orvel_core::Result<void, std::string> run(std::span<const std::string_view> args,
                                                        std::ostream& out);

// The message printed after "orvelctl: " when the output could not be written.
inline constexpr std::string_view kOutputFailed = "cannot write the output";

// The whole program: answers -h, --help and --version itself, hands every other
// command line to run, and returns the process exit code: 0, 1, or 75 when
// another writer holds the profile; 1 when writing or flushing `out` failed.
int main(std::span<const std::string_view> args, std::ostream& out, std::ostream& err);

}  // namespace orvelctl
