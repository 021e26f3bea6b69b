#pragma once

#include <iosfwd>
#include <span>
#include <string>
#include <string_view>

#include "orvel_core/result.hpp"

namespace orvelctl {

// Runs one command line (the process arguments without the program name). The
// error is the text that main prints after "orvelctl: ".
[[nodiscard]] orvel_core::Result<void, std::string> run(std::span<const std::string_view> args);

// The message printed after "orvelctl: " when the output could not be written.
inline constexpr std::string_view kOutputFailed = "cannot write the output";

// The whole program: answers -h, --help and --version itself, hands every other
// command line to run, and returns the process exit code; 1 when writing or
// flushing `out` failed.
int main(std::span<const std::string_view> args, std::ostream& out, std::ostream& err);

}  // namespace orvelctl
