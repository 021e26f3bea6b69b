#include "orvel_store/file_swap.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "orvel_platform/platform.hpp"
#include "orvel_store/salvage.hpp"
#include "orvel_store/store.hpp"

namespace orvel_store::file_swap {

namespace fs = std::filesystem;

namespace {

testing::Hooks hooks;

void step_done(std::string_view name) {
  if (hooks.step) hooks.step(name);
}

fs::path named(const fs::path& dir, std::string_view name) {
  return orvel_platform::long_path(dir / std::string(name));
}

fs::path with_suffix(fs::path p, std::string_view suffix) {
  p += std::string(suffix);
  return p;
}

// Follows no symbolic link: only a real file of the folder counts.
bool present(const fs::path& p, off_t* size = nullptr) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return false;
  if (size) *size = st.st_size;
  return true;
}

// Syncs a file, or with O_DIRECTORY a folder, which makes its renames and
// links durable; file systems that cannot sync a folder (EINVAL) give nothing
// better to wait for.
Result<void> sync_path(const fs::path& p, int flags) {
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | flags);
  if (fd < 0) return Err(Error::io(errno));
  const int rc = ::fsync(fd);
  const int e = errno;
  ::close(fd);
  if (rc != 0 && !(e == EINVAL && (flags & O_DIRECTORY))) return Err(Error::io(e));
  return {};
}

Result<void> sync_folder(const fs::path& dir) { return sync_path(dir, O_DIRECTORY); }

// A private copy of `from` at the new name `to`, synced; nothing at `to` on failure.
Result<void> copy_new(const fs::path& from, const fs::path& to) {
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (in < 0) return Err(Error::io(errno));
  const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (out < 0) {
    const int e = errno;
    ::close(in);
    return Err(Error::io(e));
  }
  int failed = 0;
  char buf[1 << 16];
  for (;;) {
    const ssize_t n = ::read(in, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      failed = errno;
      break;
    }
    for (ssize_t done = 0; done < n && !failed;) {
      const ssize_t w = ::write(out, buf + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno != EINTR) failed = errno;
      if (w > 0) done += w;
    }
    if (failed) break;
  }
  if (!failed && ::fsync(out) != 0) failed = errno;
  ::close(in);
  if (::close(out) != 0 && !failed) failed = errno;
  if (failed) {
    (void)::unlink(to.c_str());
    return Err(Error::io(failed));
  }
  return {};
}

// The old file under its second name. A file system without hard links gets
// a copy; orvel.sqlite itself is never moved.
Result<void> keep_old(const fs::path& db, const fs::path& kept) {
  const auto link = hooks.link ? hooks.link : ::link;
  if (link(db.c_str(), kept.c_str()) == 0) return {};
  const int e = errno;
  if (e != EPERM && e != EMLINK && e != EXDEV && e != ENOTSUP && e != EOPNOTSUPP)
    return Err(Error::io(e));
  return copy_new(db, kept);
}

// Writes every commit of the old file's log into the file itself. Its log is
// moved aside before the rebuilt file takes the name, and a start between
// the two steps finds the old file without it: a commit that stayed in the
// log (a reader elsewhere kept the last close from folding it in) would be
// lost. The log itself stays, for the copy kept aside.
Result<void> fold_log(const fs::path& db) {
  off_t size = 0;
  if (!present(with_suffix(db, "-wal"), &size) || size == 0) return {};
  ORVEL_TRY_ASSIGN(auto conn,
                   Connection::open(db.native(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX));
  if (int rc = sqlite3_busy_timeout(conn.get(), 2000); rc != SQLITE_OK)
    return Err(conn.failure(rc));
  // A connection that has read nothing has not opened the log: its
  // checkpoint would do nothing and succeed.
  ORVEL_TRY(conn.user_version());
  int frames = 0, folded = 0;
  const int rc =
      sqlite3_wal_checkpoint_v2(conn.get(), nullptr, SQLITE_CHECKPOINT_FULL, &frames, &folded);
  // Busy when a reader kept an older snapshot past the wait: nothing moved yet.
  if (rc != SQLITE_OK) return Err(conn.failure(rc));
  if (frames < 0 || folded != frames)
    return Err(Error::sql(SQLITE_BUSY, "the old database's log could not be written into it"));
  return {};
}

// The log and shared memory of a database, moved along with it; they may not exist.
void move_companions(const fs::path& from_db, const fs::path& to_db) {
  for (std::string_view side : {"-wal", "-shm"}) {
    (void)std::rename(with_suffix(from_db, side).c_str(), with_suffix(to_db, side).c_str());
  }
}

bool is_repair_leftover(std::string_view name) {
  return name.starts_with("orvel.sqlite.rebuild") || name.starts_with("orvel.sqlite.damaged-");
}

// A rebuilt file is whole once it reached the end of its build: its schema
// version is set only then, and it was checkpointed and closed before the
// swap, so no journal or unapplied log is left beside it.
bool whole_rebuild(const fs::path& dir) {
  const fs::path fresh = named(dir, "orvel.sqlite.rebuild");
  struct stat st {};
  if (::lstat(fresh.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (present(with_suffix(fresh, "-journal"))) return false;
  off_t log_size = 0;
  if (present(with_suffix(fresh, "-wal"), &log_size)) {
    if (log_size != 0) return false;
    (void)::unlink(with_suffix(fresh, "-wal").c_str());
    (void)::unlink(with_suffix(fresh, "-shm").c_str());
  }
  auto conn = open_quiet(fresh);
  if (!conn) return false;
  auto version = conn->user_version();
  if (!version || *version <= 0) return false;
  return salvage::quick_ok(*conn);
}

}  // namespace

void testing::set_hooks(Hooks h) { hooks = h; }

Result<void> replace(const fs::path& dir, const fs::path& rebuilt, std::string_view kept) {
  const fs::path db = named(dir, "orvel.sqlite");
  const fs::path kept_path = named(dir, kept);
  const fs::path folder = orvel_platform::long_path(dir);
  ORVEL_TRY(sync_path(rebuilt, O_NOFOLLOW));
  ORVEL_TRY(fold_log(db));
  ORVEL_TRY(keep_old(db, kept_path));
  step_done("kept");
  move_companions(db, kept_path);
  step_done("companions");
  // Undoes the two steps above: orvel.sqlite was never moved.
  const auto undo = [&](Error e) -> Result<void> {
    move_companions(kept_path, db);
    (void)::unlink(kept_path.c_str());
    return Err(std::move(e));
  };
  // The second name must be on disk before the first one changes its file.
  if (auto r = sync_folder(folder); !r) return undo(std::move(r).error());
  if (std::rename(rebuilt.c_str(), db.c_str()) != 0) return undo(Error::io(errno));
  step_done("replaced");
  ORVEL_TRY(sync_folder(folder));
  step_done("synced");
  return {};
}

bool interrupted(const fs::path& dir) {
  const fs::path folder = orvel_platform::long_path(dir);
  if (present(named(dir, "orvel.sqlite"))) return false;
  DIR* d = ::opendir(folder.c_str());
  if (!d) return false;
  bool found = false;
  while (const dirent* e = ::readdir(d)) {
    if (is_repair_leftover(e->d_name)) {
      found = true;
      break;
    }
  }
  ::closedir(d);
  return found;
}

Result<void> restore(const fs::path& dir) {
  const fs::path db = named(dir, "orvel.sqlite");
  if (present(db) || !whole_rebuild(dir)) return {};
  // A log left beside the missing file belongs to another database and would
  // be applied to this one.
  off_t log_size = 0;
  if (present(with_suffix(db, "-wal"), &log_size)) {
    if (log_size != 0) return {};
    (void)::unlink(with_suffix(db, "-wal").c_str());
  }
  (void)::unlink(with_suffix(db, "-shm").c_str());
  const fs::path fresh = named(dir, "orvel.sqlite.rebuild");
  if (std::rename(fresh.c_str(), db.c_str()) != 0) return Err(Error::io(errno));
  return sync_folder(orvel_platform::long_path(dir));
}

}  // namespace orvel_store::file_swap
