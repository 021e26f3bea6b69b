#include <cstdio>
#include <iostream>
#include <string_view>
#include <vector>

#include "orvelctl/entry.hpp"

int main(int argc, char** argv) {
  std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  int code = orvelctl::main(args, std::cout, std::cerr);
  // What the stream layer passed on may still sit in the C library's buffer.
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    if (code == 0) std::cerr << "orvelctl: " << orvelctl::kOutputFailed << '\n';
    return 1;
  }
  return code;
}
