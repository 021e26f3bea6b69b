#include "orvelctl/entry.hpp"

#include <ostream>

#include "orvel_platform/platform.hpp"
#include "orvelctl/usage.hpp"

namespace orvelctl {

orvel_core::Result<void, std::string> run(std::span<const std::string_view> args) {
  // Routing of command words comes with the command line; until then every
  // command line is an argument error, whose message is the usage text.
  (void)args;
  return orvel_core::Err(std::string(kUsage));
}

namespace {

int answer(std::span<const std::string_view> args, std::ostream& out, std::ostream& err) {
  if (args.size() == 1) {
    if (args[0] == "-h" || args[0] == "--help") {
      out << kUsage << '\n';
      return 0;
    }
    if (args[0] == "--version") {
      out << "Tovra " << orvel_platform::build_version("0.1.0") << '\n';
      return 0;
    }
  }
  auto result = run(args);
  if (result) return 0;
  err << "orvelctl: " << result.error() << '\n';
  return 1;
}

}  // namespace

int main(std::span<const std::string_view> args, std::ostream& out, std::ostream& err) {
  int code = answer(args, out, err);
  // Output that did not reach its destination (a full disk, a closed pipe)
  // is a failed command, never a silent success.
  out.flush();
  if (!out) {
    err << "orvelctl: " << kOutputFailed << '\n';
    return 1;
  }
  return code;
}

}  // namespace orvelctl
