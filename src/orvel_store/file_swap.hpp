#pragma once

// Putting a rebuilt database in the place of the profile's own without a
// moment in which the folder holds no orvel.sqlite, and the start's answer to
// a folder that lost it anyway (a repair of an older build killed between its
// two renames): the rebuilt file is put back when it is provably whole, and
// the profile is otherwise refused, never taken for a new one.

#include <filesystem>
#include <string_view>

#include "orvel_store/sql.hpp"

namespace orvel_store::file_swap {

// Replaces `dir`/orvel.sqlite by `rebuilt`, a closed database file in the same
// folder, keeping the old file under the name `kept` with its -wal and -shm
// beside it (`kept` followed by "-wal" and "-shm"). The commits of the old
// file's log are first written into the file, so that it is whole without its
// log; then it gets the name `kept` as a hard link (a copy where the file
// system has none), then one rename puts the rebuilt file over orvel.sqlite,
// and the folder is synced. On failure before that rename the old file is in
// place with its companions, and `kept` is gone.
Result<void> replace(const std::filesystem::path& dir, const std::filesystem::path& rebuilt,
                     std::string_view kept);

// Whether `dir` holds no orvel.sqlite but files a repair leaves
// (orvel.sqlite.rebuild..., orvel.sqlite.damaged-...).
bool interrupted(const std::filesystem::path& dir);

// When `dir` holds no orvel.sqlite but a whole rebuilt database: no journal,
// no unapplied log, a schema version and a passing quick check; it is renamed
// into place and the folder synced. Anything else is left as it is.
Result<void> restore(const std::filesystem::path& dir);

namespace testing {
// Seams for tests, null for the normal calls: `step` runs after each step of
// replace() with its name ("kept", "companions", "replaced", "synced");
// `link` stands in for link(2).
struct Hooks {
  void (*step)(std::string_view name) = nullptr;
  int (*link)(const char* from, const char* to) = nullptr;
};
void set_hooks(Hooks hooks);
}  // namespace testing

}  // namespace orvel_store::file_swap
