#pragma once

// An environment variable set, or unset, for as long as the value lives;
// the old value is put back at its end. Test code only: the environment is
// the process's, so tests using it run one at a time in their program.

#include <cstdlib>
#include <optional>
#include <string>

namespace orvel_testing {

class EnvVar {
 public:
  EnvVar(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    set(value);
  }
  ~EnvVar() { set(old_); }
  EnvVar(const EnvVar&) = delete;
  EnvVar& operator=(const EnvVar&) = delete;

  void set(const std::optional<std::string>& value) {
    if (value) ::setenv(name_, value->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

}  // namespace orvel_testing
