#include "orvel_testing/sqlite_fault.hpp"

#include <sqlite3.h>

#include <cstddef>
#include <mutex>

namespace orvel_testing::sqlite_fault {
namespace {

struct State {
  std::mutex m;
  bool armed = false;
  Plan plan;
  Counts counts;
};

State& state() {
  static State s;
  return s;
}

// The code this call fails with, or 0 when it goes through.
int decide(Call call, const char* name) {
  State& s = state();
  std::lock_guard lock(s.m);
  if (!s.armed || s.plan.call != call) return 0;
  if (!std::string_view(name ? name : "").ends_with(s.plan.suffix)) return 0;
  const std::uint64_t n = ++s.counts.matched;
  if (n == s.plan.nth || (s.plan.and_after && n > s.plan.nth)) {
    ++s.counts.failed;
    return s.plan.code;
  }
  return 0;
}

// The file system every call goes on to: the default when this one registered.
sqlite3_vfs* base_vfs = nullptr;

// Our file, with the base file system's file right behind it in the same
// allocation. `name` is SQLite's, which stays valid until xClose; null for
// temporary files.
struct File {
  sqlite3_file head;
  const char* name;
  sqlite3_file* real;
};
constexpr std::size_t kRealOffset =
    (sizeof(File) + alignof(std::max_align_t) - 1) / alignof(std::max_align_t) * alignof(std::max_align_t);

File* ours(sqlite3_file* f) { return reinterpret_cast<File*>(f); }
sqlite3_file* real(sqlite3_file* f) { return ours(f)->real; }

int x_close(sqlite3_file* f) { return real(f)->pMethods->xClose(real(f)); }
int x_read(sqlite3_file* f, void* buf, int n, sqlite3_int64 at) {
  return real(f)->pMethods->xRead(real(f), buf, n, at);
}
int x_write(sqlite3_file* f, const void* buf, int n, sqlite3_int64 at) {
  if (int rc = decide(Call::Write, ours(f)->name)) return rc;
  return real(f)->pMethods->xWrite(real(f), buf, n, at);
}
int x_truncate(sqlite3_file* f, sqlite3_int64 size) {
  if (int rc = decide(Call::Truncate, ours(f)->name)) return rc;
  return real(f)->pMethods->xTruncate(real(f), size);
}
int x_sync(sqlite3_file* f, int flags) {
  if (int rc = decide(Call::Sync, ours(f)->name)) return rc;
  return real(f)->pMethods->xSync(real(f), flags);
}
int x_file_size(sqlite3_file* f, sqlite3_int64* size) {
  return real(f)->pMethods->xFileSize(real(f), size);
}
int x_lock(sqlite3_file* f, int level) {
  if (int rc = decide(Call::Lock, ours(f)->name)) return rc;
  return real(f)->pMethods->xLock(real(f), level);
}
int x_unlock(sqlite3_file* f, int level) { return real(f)->pMethods->xUnlock(real(f), level); }
int x_check_reserved_lock(sqlite3_file* f, int* out) {
  return real(f)->pMethods->xCheckReservedLock(real(f), out);
}
int x_file_control(sqlite3_file* f, int op, void* arg) {
  return real(f)->pMethods->xFileControl(real(f), op, arg);
}
int x_sector_size(sqlite3_file* f) { return real(f)->pMethods->xSectorSize(real(f)); }
int x_device_characteristics(sqlite3_file* f) {
  return real(f)->pMethods->xDeviceCharacteristics(real(f));
}
int x_shm_map(sqlite3_file* f, int region, int size, int extend, void volatile** out) {
  return real(f)->pMethods->xShmMap(real(f), region, size, extend, out);
}
int x_shm_lock(sqlite3_file* f, int offset, int n, int flags) {
  // The writer lock is the first slot of the WAL index (its file format);
  // the others are taken and missed in the ordinary course of reading.
  if (offset == 0 && (flags & SQLITE_SHM_LOCK) && (flags & SQLITE_SHM_EXCLUSIVE)) {
    if (int rc = decide(Call::ShmLock, ours(f)->name)) return rc;
  }
  return real(f)->pMethods->xShmLock(real(f), offset, n, flags);
}
void x_shm_barrier(sqlite3_file* f) { real(f)->pMethods->xShmBarrier(real(f)); }
int x_shm_unmap(sqlite3_file* f, int remove) { return real(f)->pMethods->xShmUnmap(real(f), remove); }
int x_fetch(sqlite3_file* f, sqlite3_int64 at, int n, void** out) {
  return real(f)->pMethods->xFetch(real(f), at, n, out);
}
int x_unfetch(sqlite3_file* f, sqlite3_int64 at, void* p) {
  return real(f)->pMethods->xUnfetch(real(f), at, p);
}

// Version 3, as the unix file system's files: shared memory for WAL and mmap.
const sqlite3_io_methods kMethods = {
    3,          x_close,     x_read,        x_write,        x_truncate,       x_sync,
    x_file_size, x_lock,     x_unlock,      x_check_reserved_lock,
    x_file_control, x_sector_size, x_device_characteristics,
    x_shm_map,  x_shm_lock,  x_shm_barrier, x_shm_unmap,    x_fetch,          x_unfetch,
};

int v_open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags) {
  File* f = ours(file);
  f->head.pMethods = nullptr;
  if (int rc = decide(Call::Open, name)) return rc;
  f->name = name;
  f->real = reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(file) + kRealOffset);
  const int rc = base_vfs->xOpen(base_vfs, name, f->real, flags, out_flags);
  // SQLite closes a file whose methods are set, even after a failed open.
  if (f->real->pMethods) f->head.pMethods = &kMethods;
  return rc;
}
int v_delete(sqlite3_vfs*, const char* name, int sync_dir) {
  if (int rc = decide(Call::Delete, name)) return rc;
  return base_vfs->xDelete(base_vfs, name, sync_dir);
}
int v_access(sqlite3_vfs*, const char* name, int flags, int* out) {
  return base_vfs->xAccess(base_vfs, name, flags, out);
}
int v_full_pathname(sqlite3_vfs*, const char* name, int n, char* out) {
  return base_vfs->xFullPathname(base_vfs, name, n, out);
}
void* v_dl_open(sqlite3_vfs*, const char* name) { return base_vfs->xDlOpen(base_vfs, name); }
void v_dl_error(sqlite3_vfs*, int n, char* out) { base_vfs->xDlError(base_vfs, n, out); }
void (*v_dl_sym(sqlite3_vfs*, void* lib, const char* sym))(void) {
  return base_vfs->xDlSym(base_vfs, lib, sym);
}
void v_dl_close(sqlite3_vfs*, void* lib) { base_vfs->xDlClose(base_vfs, lib); }
int v_randomness(sqlite3_vfs*, int n, char* out) { return base_vfs->xRandomness(base_vfs, n, out); }
int v_sleep(sqlite3_vfs*, int us) { return base_vfs->xSleep(base_vfs, us); }
int v_current_time(sqlite3_vfs*, double* out) { return base_vfs->xCurrentTime(base_vfs, out); }
int v_get_last_error(sqlite3_vfs*, int n, char* out) {
  return base_vfs->xGetLastError(base_vfs, n, out);
}
int v_current_time_int64(sqlite3_vfs*, sqlite3_int64* out) {
  return base_vfs->xCurrentTimeInt64(base_vfs, out);
}
int v_set_system_call(sqlite3_vfs*, const char* name, sqlite3_syscall_ptr p) {
  return base_vfs->xSetSystemCall(base_vfs, name, p);
}
sqlite3_syscall_ptr v_get_system_call(sqlite3_vfs*, const char* name) {
  return base_vfs->xGetSystemCall(base_vfs, name);
}
const char* v_next_system_call(sqlite3_vfs*, const char* name) {
  return base_vfs->xNextSystemCall(base_vfs, name);
}

sqlite3_vfs* registered() {
  static sqlite3_vfs* const vfs = [] {
    sqlite3_initialize();
    base_vfs = sqlite3_vfs_find(nullptr);
    static sqlite3_vfs v{};
    v.iVersion = 3;
    v.szOsFile = static_cast<int>(kRealOffset) + base_vfs->szOsFile;
    v.mxPathname = base_vfs->mxPathname;
    v.zName = kVfsName;
    v.xOpen = v_open;
    v.xDelete = v_delete;
    v.xAccess = v_access;
    v.xFullPathname = v_full_pathname;
    v.xDlOpen = v_dl_open;
    v.xDlError = v_dl_error;
    v.xDlSym = v_dl_sym;
    v.xDlClose = v_dl_close;
    v.xRandomness = v_randomness;
    v.xSleep = v_sleep;
    v.xCurrentTime = v_current_time;
    v.xGetLastError = v_get_last_error;
    v.xCurrentTimeInt64 = v_current_time_int64;
    v.xSetSystemCall = v_set_system_call;
    v.xGetSystemCall = v_get_system_call;
    v.xNextSystemCall = v_next_system_call;
    sqlite3_vfs_register(&v, 0);
    return &v;
  }();
  return vfs;
}

}  // namespace

const char* vfs_name() { return registered()->zName; }

void arm(const Plan& plan) {
  State& s = state();
  std::lock_guard lock(s.m);
  s.armed = true;
  s.plan = plan;
  s.counts = {};
}

void disarm() {
  State& s = state();
  std::lock_guard lock(s.m);
  s.armed = false;
}

Counts counts() {
  State& s = state();
  std::lock_guard lock(s.m);
  return s.counts;
}

AsDefault::AsDefault() : previous_(nullptr) {
  sqlite3_vfs* vfs = registered();
  previous_ = sqlite3_vfs_find(nullptr);
  disarm();
  sqlite3_vfs_register(vfs, 1);
}

AsDefault::AsDefault(const Plan& plan) : AsDefault() { arm(plan); }

AsDefault::~AsDefault() {
  disarm();
  sqlite3_vfs_register(static_cast<sqlite3_vfs*>(previous_), 1);
}

}  // namespace orvel_testing::sqlite_fault
