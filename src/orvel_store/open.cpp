// Opening a profile: the owner lock, the folder's permissions, the version
// gate and the quiet read-only open.

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "orvel_platform/platform.hpp"
#include "orvel_store/file_swap.hpp"
#include "orvel_store/projection/read_model.hpp"
#include "orvel_store/salvage.hpp"
#include "orvel_store/store.hpp"
#include "orvel_text/utf8.hpp"

namespace orvel_store {

namespace fs = std::filesystem;

namespace {

constexpr const char* kDatabase = "orvel.sqlite";
constexpr std::size_t kReaderCache = 96;

fs::path database_path(const fs::path& dir) {
  return orvel_platform::long_path(dir / kDatabase);
}

Error invalid_newer() { return Error::Invalid{"profile from a newer version"}; }
Error invalid_schema() { return Error::Invalid{"unsupported profile schema"}; }

// The version-2 upgrade and the size_estimate column, for writable opens of
// databases from the first builds.
Result<void> upgrade_old(Connection& conn, std::int32_t v) {
  if (v == 1) {
    ORVEL_TRY_ASSIGN(auto tx, Transaction::begin(conn));
    ORVEL_TRY(conn.batch(detail::version2_batch()));
    ORVEL_TRY(tx.commit());
  }
  if (v == 1 || v == 2) {
    ORVEL_TRY_ASSIGN(
        auto has, conn.query_one<bool>("SELECT EXISTS(SELECT 1 FROM pragma_table_info('entries') "
                                       "WHERE name='size_estimate')"));
    if (!has) {
      ORVEL_TRY(conn.batch("ALTER TABLE entries ADD COLUMN size_estimate INTEGER"));
    }
  }
  return {};
}

// Replaces invalid UTF-8 with U+FFFD, one per maximal invalid subpart.
std::string lossy_utf8(std::string_view s) {
  std::string out;
  orvel_text::append_lossy_utf8(out, s);
  return out;
}

}  // namespace

// ---- LockFile and Store ----

LockFile& LockFile::operator=(LockFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

LockFile::~LockFile() {
  if (fd_ >= 0) ::close(fd_);
}

Store::Store(Connection conn, std::optional<LockFile> lock, bool writable)
    : lock_(std::move(lock)), conn_(std::move(conn)), writable_(writable) {}

Store& Store::operator=(Store&& other) noexcept {
  if (this != &other) {
    conn_ = Connection();
    lock_.reset();
    lock_ = std::move(other.lock_);
    conn_ = std::move(other.conn_);
    writable_ = other.writable_;
    projection_ = other.projection_;
    folder_open_ = other.folder_open_;
    facts_ = other.facts_;
  }
  return *this;
}

// ---- the lock and the folder ----

namespace {

// Drops group and other bits from the open file `fd`; a file made by an
// older build may still have them.
void keep_to_owner(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) == 0 && (st.st_mode & 0077) != 0) (void)::fchmod(fd, st.st_mode & 07700);
}

}  // namespace

Result<void> private_file(const fs::path& path, bool create) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | (create ? O_CREAT : 0), 0600);
  if (fd < 0) {
    const int e = errno;
    if (!create && e == ENOENT) return {};
    return Err(Error::io(e));
  }
  keep_to_owner(fd);
  ::close(fd);
  return {};
}

Result<LockFile> owner(const fs::path& dir) {
  const fs::path path = orvel_platform::long_path(dir / "owner.lock");
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return Err(Error::io(errno));
  LockFile lock(fd);
  keep_to_owner(fd);
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int e = errno;
    if (e == EWOULDBLOCK) return Err(Error(Error::Busy{}));
    return Err(Error::io(e));
  }
  return lock;
}

namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

// mkdir -p with mode 0700 for every directory it makes.
std::error_code make_private_dirs(const fs::path& dir) {
  fs::path prefix;
  for (const auto& part : dir) {
    prefix /= part;
    if (part.empty() || part == "/") continue;
    if (::mkdir(prefix.c_str(), 0700) == 0) continue;
    if (errno != EEXIST) return last_error();
    struct stat st {};
    if (::stat(prefix.c_str(), &st) != 0) return last_error();
    if (!S_ISDIR(st.st_mode)) return std::make_error_code(std::errc::file_exists);
  }
  return {};
}

enum class Holds { Profile, Nothing, Other, Unlistable };

Holds what_it_holds(const fs::path& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return Holds::Unlistable;
  bool any = false;
  bool profile = false;
  errno = 0;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    any = true;
    if (name == "orvel.sqlite" || name == "owner.lock" || name == "service.lock") profile = true;
  }
  const bool failed = errno != 0;
  ::closedir(d);
  if (failed) return Holds::Unlistable;
  if (profile) return Holds::Profile;
  return any ? Holds::Other : Holds::Nothing;
}

}  // namespace

orvel_core::Result<bool, std::error_code> private_folder(const fs::path& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    if (auto ec = make_private_dirs(dir)) return orvel_core::Err(ec);
    return true;
  }
  if ((st.st_mode & 0077) == 0) return true;
  // Tighten only what is plainly a profile (or not yet anything): a folder of
  // other files was named by mistake and is not ours to change, so it is
  // left as it is and the caller told.
  const Holds holds = what_it_holds(dir);
  if (holds != Holds::Profile && holds != Holds::Nothing) return false;
  return ::chmod(dir.c_str(), st.st_mode & 07700) == 0;
}

// ---- versions ----

Result<std::optional<std::int32_t>> min_reader(Connection& conn) {
  ORVEL_TRY_ASSIGN(auto has,
                   conn.query_one<bool>(
                       "SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE name='schema_compat')"));
  if (!has) return std::optional<std::int32_t>{};
  return conn.query_optional<std::int32_t>("SELECT min_reader FROM schema_compat");
}

bool readable(std::int32_t version, std::optional<std::int32_t> min_reader) {
  if (version >= 1 && version <= kSchemaVersion) return true;
  return version > kSchemaVersion && min_reader && *min_reader <= kSchemaVersion;
}

// ---- quiet opens ----

namespace detail {

std::string quiet_uri(const fs::path& path) {
  const std::string text = lossy_utf8(path.native());
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string uri = "file:";
  for (char ch : text) {
    const auto b = static_cast<unsigned char>(ch);
    const bool keep = (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') ||
                      b == '-' || b == '.' || b == '/' || b == '_' || b == '~';
    if (keep) {
      uri += ch;
    } else {
      uri += '%';
      uri += kHex[b >> 4];
      uri += kHex[b & 0xF];
    }
  }
  uri += "?immutable=1";
  return uri;
}

}  // namespace detail

Result<Connection> open_quiet(const fs::path& path) {
  std::error_code ec;
  fs::path wal = path;
  wal += "-wal";
  if (!fs::exists(wal, ec)) {
    // Immutable: SQLite takes no locks and makes no companion files, so the
    // owner of the profile never notices.
    return Connection::open(detail::quiet_uri(path),
                            SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX);
  }
  // A log that may hold committed pages has to be read through.
  return Connection::open(path.native(), SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX);
}

// ---- Store::open ----

Result<Store> Store::open(const fs::path& dir, bool writable) {
  const fs::path db = database_path(dir);
  std::error_code ec;
  if (!fs::is_regular_file(db, ec)) return Err(Error(Error::Invalid{"profile not initialized"}));
  std::optional<LockFile> lock;
  if (writable) {
    ORVEL_TRY_ASSIGN(auto held, owner(dir));
    lock = std::move(held);
  }
  return open_with(dir, writable, std::move(lock), std::nullopt);
}

Result<Store> Store::open_or_create(const fs::path& dir) {
  ORVEL_TRY(file_swap::restore(dir));
  std::error_code ec;
  if (fs::exists(database_path(dir), ec) && !ec) return open(dir, true);
  return create(dir, std::nullopt, false);
}

Result<Store> Store::open_with(const fs::path& dir, bool writable, std::optional<LockFile> lock,
                               std::optional<orvel_api::mail::Repair> repair) {
  // Both arguments end with this call on failure: the lock is released, the
  // report dropped.
  const fs::path path = database_path(dir);
  bool folder_open = false;
  if (writable) {
    // A folder made by an older build may still be open to others; it holds
    // the profile, so it is closed as create closes it. This never fails the
    // open; a folder that stays open is reported on the store.
    auto folder = private_folder(dir);
    folder_open = !folder || !*folder;
    // SQLite gives a new log and shared-memory file the database's mode, so
    // a database made readable to others by an older build is closed first;
    // this never fails the open.
    for (std::string_view side : {"", "-wal", "-shm"}) {
      fs::path file = path;
      file += std::string(side);
      (void)private_file(file, false);
    }
    ORVEL_TRY_ASSIGN(auto held, salvage::detail::check_before_open(dir, std::move(repair)));
    repair = std::move(held);
  }

  const int flags =
      (writable ? SQLITE_OPEN_READWRITE : SQLITE_OPEN_READONLY) | SQLITE_OPEN_NOMUTEX;
  ORVEL_TRY_ASSIGN(auto opened, Connection::open(path.native(), flags));
  Connection conn = std::move(opened);
  if (!writable) conn.set_cache_capacity(kReaderCache);

  if (int rc = sqlite3_busy_timeout(conn.get(), 2000); rc != SQLITE_OK)
    return Err(conn.failure(rc));
  ORVEL_TRY(conn.batch("PRAGMA foreign_keys=ON"));
  // A reader maps the file: the pages a command reads once are then taken
  // from the system's file cache as they are, not read and copied into
  // SQLite's own cache one system call each. The mapping is read-only, and
  // covers the whole file as far as SQLite maps one (a profile of 100,000
  // messages is about 400 MB; the pages beyond the mapping are read one
  // call each). Set first, so that the schema's pages are mapped too.
  if (!writable) ORVEL_TRY(conn.batch("PRAGMA mmap_size=4294967296"));
  // A search or a long list reads thousands of pages; with SQLite's default
  // 2 MiB cache a reader reads most of them from the file again each time.
  if (!writable) ORVEL_TRY(conn.batch("PRAGMA cache_size=-32768"));
  if (writable) {
    ORVEL_TRY(conn.batch("PRAGMA synchronous=FULL"));
    ORVEL_TRY(conn.batch("PRAGMA journal_size_limit=4194304"));
    // A page of new mail writes a few hundred database pages. With SQLite's
    // default the log is copied back into the database (and both synced)
    // every few pages of mail; a longer log copies each busy page back once
    // for many commits. The log is still synced at every commit.
    ORVEL_TRY(conn.batch("PRAGMA wal_autocheckpoint=8192"));
  }

  ORVEL_TRY_ASSIGN(auto version, conn.user_version());
  const std::int32_t v = version;
  if (writable) {
    ORVEL_TRY(upgrade_old(conn, v));
  }
  ORVEL_TRY_ASSIGN(auto minimum, min_reader(conn));
  if (v > kSchemaVersion && !readable(v, minimum)) return Err(invalid_newer());
  if (!readable(v, minimum)) return Err(invalid_schema());

  if (!writable) {
    Store store(std::move(conn), std::nullopt, false);
    store.facts_ = projection::facts_at_open(store.conn_);
    return store;
  }

  ORVEL_TRY(stamp(conn));
  Store store(std::move(conn), std::move(lock), true);
  store.folder_open_ = folder_open;
  ORVEL_TRY(store.every_open());
  if (repair) {
    ORVEL_TRY(salvage::detail::record_repair(store.conn_, *repair));
  }
  store.facts_ = projection::facts_at_open(store.conn_);
  return store;
}

}  // namespace orvel_store
