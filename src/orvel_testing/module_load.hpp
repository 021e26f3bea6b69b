#pragma once

// The check every module of the program (a shared object loaded from the
// program's own folder) passes: only a whole module is loaded, and only from
// the folder it is pointed at.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "orvel_testing/temp_dir.hpp"

namespace orvel_testing {

// `load(folder)` gives no table from an empty folder or from a file named
// `file` that is no module, each failure naming the file; from the program's
// own folder it gives a table, the one the program uses (`current`).
template <class Load>
void expect_whole_module_only(const char* file, Load load, const void* current) {
  namespace fs = std::filesystem;
  const fs::path program_folder = fs::read_symlink("/proc/self/exe").parent_path();
  TempDir tmp("module");
  fs::create_directory(tmp / "empty");
  fs::create_directory(tmp / "junk");
  std::ofstream(tmp / "junk" / file) << "not a shared object\n";
  struct Case {
    const char* name;
    fs::path folder;
    bool loads;
  };
  const std::vector<Case> cases = {
      {"an empty folder", tmp / "empty", false},
      {"a file that is no module", tmp / "junk", false},
      {"the program's own folder", program_folder, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto loaded = load(c.folder);
    EXPECT_EQ(loaded.operations != nullptr, c.loads) << loaded.failure;
    if (!c.loads) {
      EXPECT_NE(loaded.failure.find((c.folder / file).string()), std::string::npos) << loaded.failure;
    }
  }
  // The module this program uses is the one it loads from its own folder.
  EXPECT_EQ(load(program_folder).operations, current);
}

}  // namespace orvel_testing
