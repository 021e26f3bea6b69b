#include "orvel_core/module.hpp"

#include <dlfcn.h>

#include <system_error>

namespace orvel_core::module {

std::filesystem::path program_folder(std::string& failure) {
  std::error_code ec;
  const auto program = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || !program.is_absolute()) {
    failure = "cannot find the program's own folder: " + (ec ? ec.message() : program.string());
    return {};
  }
  return program.parent_path();
}

void* open(const std::filesystem::path& file, const char* entry, std::string& failure) {
  const std::string name = file.string();
  void* handle = ::dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* why = ::dlerror();
    failure = why ? std::string(why) : "cannot load " + name;
    return nullptr;
  }
  void* found = ::dlsym(handle, entry);
  if (!found) failure = name + ": no " + entry;
  return found;
}

}  // namespace orvel_core::module
