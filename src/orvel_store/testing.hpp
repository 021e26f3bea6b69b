#pragma once

// Helpers for the store's tests: a real temporary profile folder and direct
// SQLite access to its database beside the store under test.

#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "orvel_store/sql.hpp"

namespace orvel_store::testing {

// A fresh folder under the system's temporary directory, removed with its
// contents when dropped.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "orvel-store-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// A plain read-write connection to `file` (created when missing).
inline Connection raw(const std::filesystem::path& file) {
  auto c = Connection::open(file.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  return std::move(*c);
}

}  // namespace orvel_store::testing
