#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string_view>
#include <vector>

#include "orvelctl/entry.hpp"
#include "orvelctl/store/store_commands.hpp"

int main(int argc, char** argv) {
  std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  orvelctl::store_commands::leave_reads_open();
  int code = orvelctl::main(args, std::cout, std::cerr);
  // What the stream layer passed on may still sit in the C library's buffer.
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    if (code == 0) std::cerr << "orvelctl: " << orvelctl::kOutputFailed << '\n';
    return 1;
  }
  // A read leaves only its read-only store, memory and open files, which the
  // system takes back as it ends the process: closing the database and running
  // the program's destructors first would only take time.
  if (orvelctl::store_commands::read_left_open()) {
    std::fflush(stderr);
    ::_exit(code);
  }
  return code;
}
