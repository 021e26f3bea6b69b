#pragma once

// Helpers for the Gmail source's tests.

#include <cstdlib>
#include <optional>
#include <string>

namespace source_gmail::testing {

// Keeps ORVEL_LOG as it was around a test.
class LogEnv {
 public:
  LogEnv() {
    if (const char* v = std::getenv("ORVEL_LOG")) saved_ = v;
  }
  ~LogEnv() {
    if (saved_)
      setenv("ORVEL_LOG", saved_->c_str(), 1);
    else
      unsetenv("ORVEL_LOG");
  }
  LogEnv(const LogEnv&) = delete;
  LogEnv& operator=(const LogEnv&) = delete;

 private:
  std::optional<std::string> saved_;
};

}  // namespace source_gmail::testing
