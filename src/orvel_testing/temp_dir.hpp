#pragma once

// A throwaway folder for one test.

#include <filesystem>
#include <string_view>

namespace orvel_testing {

// A fresh folder under the system's temporary directory, named `prefix`-XXXXXX,
// removed with its contents when dropped. A folder that cannot be made stops
// the program: no test can go on without it.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "orvel-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

  // Leaves the folder in place when dropped, e.g. for the logs of a failed test.
  void keep() { keep_ = true; }

 private:
  std::filesystem::path path_;
  bool keep_ = false;
};

}  // namespace orvel_testing
