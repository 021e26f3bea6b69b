#include <iostream>
#include <string_view>
#include <vector>

#include "orvelctl/entry.hpp"

int main(int argc, char** argv) {
  std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  int code = orvelctl::main(args, std::cout, std::cerr);
  std::cout.flush();
  return code;
}
