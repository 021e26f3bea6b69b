#pragma once

// A SQLite file system for tests that fails chosen calls: it passes every call
// to the default file system and answers one chosen kind of call on chosen
// files with a chosen code instead (SQLITE_FULL, SQLITE_IOERR_WRITE,
// SQLITE_IOERR_FSYNC, SQLITE_BUSY...), the way a full disk, a failing device or
// another process would. A failed call does nothing.
//
// It is registered as `kVfsName` on first use; a test opens a database through
// it with sqlite3_open_v2's zVfs or a "?vfs=" URI, or, for code that opens its
// own connections, makes it the default while an `AsDefault` lives. Connections
// keep the file system they were opened with. Any thread.

#include <cstdint>
#include <string>
#include <string_view>

namespace orvel_testing::sqlite_fault {

inline constexpr const char* kVfsName = "orvel-fault";

// The calls a plan can fail.
enum class Call {
  Open,      // xOpen
  Delete,    // xDelete of the file system
  Write,     // xWrite
  Truncate,  // xTruncate
  Sync,      // xSync
  Lock,      // xLock (to any level)
  ShmLock,   // xShmLock taking the WAL's writer lock, which another writer would hold
};

// Which calls fail. The calls of `call` on files whose path ends with `suffix`
// ("" every file; "-wal", "-journal", or the main file's own name) are counted
// from 1 after arming; call number `nth` fails with `code` (an error code, not
// SQLITE_OK), and with `and_after` every later one too.
struct Plan {
  Call call = Call::Write;
  std::string suffix;
  int code = 0;
  std::uint64_t nth = 1;
  bool and_after = false;
};

// Registers the file system (once); its name, for sqlite3_open_v2.
const char* vfs_name();

// Replaces the plan and starts counting afresh.
void arm(const Plan& plan);
// No call fails from now on; the counts stay readable.
void disarm();

struct Counts {
  std::uint64_t matched = 0;  // calls the plan counted since it was armed
  std::uint64_t failed = 0;   // of them, how many it failed
};
Counts counts();

// The file system is SQLite's default while this lives, with `plan` armed (or
// none); dropping it disarms and restores the default it found. Not nestable
// with another living guard.
class AsDefault {
 public:
  AsDefault();
  explicit AsDefault(const Plan& plan);
  ~AsDefault();
  AsDefault(const AsDefault&) = delete;
  AsDefault& operator=(const AsDefault&) = delete;

 private:
  void* previous_;  // the sqlite3_vfs that was the default
};

}  // namespace orvel_testing::sqlite_fault
