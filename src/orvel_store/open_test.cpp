#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>

#include "orvel_store/store.hpp"
#include "orvel_store/testing.hpp"

namespace orvel_store {
namespace open_test {

namespace fs = std::filesystem;
using testing::TempDir;

constexpr const char* kChildDir = "ORVEL_STORE_TEST_CHILD_DIR";
constexpr const char* kChildWritable = "ORVEL_STORE_TEST_CHILD_WRITABLE";

std::string invalid_text(const Error& e) {
  const auto* i = std::get_if<Error::Invalid>(&e.v);
  return i ? std::string(i->value.str()) : "not Invalid: " + e.message();
}

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return st.st_mode & 07777;
}

Store make_profile(const fs::path& dir) {
  auto s = Store::create(dir, std::nullopt, false);
  EXPECT_TRUE(s) << (s ? "" : s.error().message());
  return std::move(*s);
}

// Runs this test binary again, filtered to the child test below, opening the
// profile in `dir`; returns its one-line report.
std::string run_child(const fs::path& dir, bool writable) {
  int out[2];
  EXPECT_EQ(::pipe(out), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::close(out[0]);
    ::setenv(kChildDir, dir.c_str(), 1);
    ::setenv(kChildWritable, writable ? "1" : "0", 1);
    ::execl("/proc/self/exe", "child", "--gtest_filter=StoreOpenChild.ReportOpen", nullptr);
    ::_exit(127);
  }
  ::close(out[1]);
  std::string text;
  char buf[512];
  ssize_t n;
  while ((n = ::read(out[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << text;
  const auto at = text.find("REPORT:");
  if (at == std::string::npos) return "no report: " + text;
  return text.substr(at + 7, text.find('\n', at) - at - 7);
}

// The other process of the lock tests; does nothing in a normal run.
TEST(StoreOpenChild, ReportOpen) {
  const char* dir = std::getenv(kChildDir);
  if (!dir) GTEST_SKIP() << "only run as a child";
  const bool writable = std::string_view(std::getenv(kChildWritable)) == "1";
  auto s = Store::open(dir, writable);
  std::string report;
  if (s) {
    auto v = s->connection().user_version();
    report = "opened at " + std::to_string(v ? *v : -1);
  } else {
    report = std::string(std::holds_alternative<Error::Busy>(s.error().v) ? "Busy " : "other ") +
             s.error().message();
  }
  std::printf("REPORT:%s\n", report.c_str());
  std::fflush(stdout);
}

TEST(StoreOpen, MissingDatabaseIsNotInitialized) {
  TempDir tmp;
  fs::create_directory(tmp / "as-folder");
  fs::create_directory(tmp / "as-folder" / "orvel.sqlite");
  struct Case {
    const char* name;
    fs::path dir;
  };
  const std::vector<Case> cases = {
      {"folder missing", tmp / "nowhere"},
      {"empty folder", tmp.path()},
      {"database is a folder", tmp / "as-folder"},
  };
  for (const auto& c : cases) {
    for (bool writable : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (writable ? " writable" : " read-only"));
      auto s = Store::open(c.dir, writable);
      ASSERT_FALSE(s);
      EXPECT_EQ(invalid_text(s.error()), "profile not initialized");
      EXPECT_FALSE(fs::exists(c.dir / "owner.lock"));
    }
  }
}

TEST(StoreOpen, OneWriterAtATimeInOneProcess) {
  TempDir tmp;
  {
    Store first = make_profile(tmp.path());
    auto second = Store::open(tmp.path(), true);
    ASSERT_FALSE(second);
    EXPECT_TRUE(std::holds_alternative<Error::Busy>(second.error().v));
    EXPECT_EQ(second.error().message(), "profile already has a writer");
    auto lock = owner(tmp.path());
    EXPECT_FALSE(lock);

    auto reader = Store::open(tmp.path(), false);
    ASSERT_TRUE(reader) << reader.error().message();
    EXPECT_FALSE(reader->holds_lock());
    EXPECT_FALSE(reader->writable());
    EXPECT_EQ(reader->connection().cache_capacity(), 96u);
  }
  auto again = Store::open(tmp.path(), true);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_TRUE(again->holds_lock());
  EXPECT_EQ(again->connection().cache_capacity(), 16u);
  EXPECT_FALSE(again->projection());
}

TEST(StoreOpen, EveryOpenTurnsForeignKeysOn) {
  TempDir tmp;
  make_profile(tmp.path());
  for (bool writable : {false, true}) {
    SCOPED_TRACE(writable ? "writable" : "read-only");
    auto s = Store::open(tmp.path(), writable);
    ASSERT_TRUE(s) << s.error().message();
    auto on = s->connection().query_one<std::int64_t>("PRAGMA foreign_keys");
    ASSERT_TRUE(on) << on.error().message();
    EXPECT_EQ(*on, 1);
  }
}

// The writer syncs every commit and keeps a longer log before copying it
// back; a reader changes neither.
TEST(StoreOpen, WriterSyncsEveryCommitAndKeepsALongerLog) {
  TempDir tmp;
  make_profile(tmp.path());
  struct Case {
    bool writable;
    std::optional<std::int64_t> synchronous;  // 2 is FULL; a reader keeps SQLite's own
    std::int64_t autocheckpoint;
  };
  for (const Case c : {Case{false, std::nullopt, 1000}, Case{true, 2, 8192}}) {
    SCOPED_TRACE(c.writable ? "writable" : "read-only");
    auto s = Store::open(tmp.path(), c.writable);
    ASSERT_TRUE(s) << s.error().message();
    if (c.synchronous) {
      EXPECT_EQ(*s->connection().query_one<std::int64_t>("PRAGMA synchronous"), *c.synchronous);
    }
    EXPECT_EQ(*s->connection().query_one<std::int64_t>("PRAGMA wal_autocheckpoint"), c.autocheckpoint);
  }
}

TEST(StoreOpen, SecondProcessIsRefusedAndWritesNothing) {
  TempDir tmp;
  Store first = make_profile(tmp.path());
  ASSERT_TRUE(first.connection().batch("PRAGMA wal_checkpoint(TRUNCATE)"));
  auto snapshot = [&] {
    std::string all;
    for (const char* f : {"orvel.sqlite", "orvel.sqlite-wal"}) {
      std::ifstream in(tmp / f, std::ios::binary);
      all += std::string(std::istreambuf_iterator<char>(in), {});
      all += '|';
    }
    return all;
  };
  const std::string before = snapshot();

  EXPECT_EQ(run_child(tmp.path(), true), "Busy profile already has a writer");
  EXPECT_EQ(snapshot(), before);
  // A reader in another process opens while the writer holds the profile.
  EXPECT_EQ(run_child(tmp.path(), false), "opened at 25");
  EXPECT_EQ(snapshot(), before);
}

TEST(StoreOpen, SecondProcessOpensAfterTheWriterIsDropped) {
  TempDir tmp;
  { Store first = make_profile(tmp.path()); }
  EXPECT_EQ(run_child(tmp.path(), true), "opened at 25");
}

TEST(StoreOpen, ReadableVersions) {
  struct Case {
    std::int32_t version;
    std::optional<std::int32_t> min_reader;
    bool readable;
  };
  const std::vector<Case> cases = {
      {1, std::nullopt, true},  {25, std::nullopt, true}, {24, 30, true},
      {26, 24, true},           {26, 25, true},           {26, 26, false},
      {26, std::nullopt, false}, {0, std::nullopt, false}, {-1, 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.version));
    EXPECT_EQ(readable(c.version, c.min_reader), c.readable);
  }
}

// A profile made by this build, then set to `version` and the given
// compatibility row ("drop" removes the table).
void set_version(const fs::path& dir, std::int32_t version, std::optional<std::int32_t> compat) {
  { Store s = make_profile(dir); }
  Connection c = testing::raw(dir / "orvel.sqlite");
  if (compat) {
    ASSERT_TRUE(c.execute("UPDATE schema_compat SET min_reader=?1", *compat));
  } else {
    ASSERT_TRUE(c.batch("DROP TABLE schema_compat"));
  }
  ASSERT_TRUE(c.batch("PRAGMA user_version=" + std::to_string(version)));
}

TEST(StoreOpen, VersionGate) {
  struct Case {
    const char* name;
    std::int32_t version;
    std::optional<std::int32_t> compat;
    const char* refusal;  // null: opens
  };
  const std::vector<Case> cases = {
      {"newer, readable here", 26, 24, nullptr},
      {"newer, not readable here", 26, 26, "profile from a newer version"},
      {"newer without compatibility", 26, std::nullopt, "profile from a newer version"},
      {"negative", -3, 24, "unsupported profile schema"},
  };
  for (const auto& c : cases) {
    for (bool writable : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (writable ? " writable" : " read-only"));
      TempDir tmp;
      set_version(tmp.path(), c.version, c.compat);
      auto s = Store::open(tmp.path(), writable);
      if (c.refusal) {
        ASSERT_FALSE(s);
        EXPECT_EQ(invalid_text(s.error()), c.refusal);
        // The lock went with the failed open.
        EXPECT_TRUE(owner(tmp.path()));
      } else {
        ASSERT_TRUE(s) << s.error().message();
        EXPECT_EQ(*s->connection().user_version(), c.version) << "never stamped down";
      }
    }
  }
}

TEST(StoreOpen, EmptyDatabaseIsUnsupported) {
  TempDir tmp;
  std::ofstream(tmp / "orvel.sqlite").close();
  for (bool writable : {false, true}) {
    auto s = Store::open(tmp.path(), writable);
    ASSERT_FALSE(s);
    EXPECT_EQ(invalid_text(s.error()), "unsupported profile schema");
  }
}

TEST(StoreOpen, FirstVersionIsUpgradedOnlyByWriters) {
  TempDir tmp;
  {
    Connection c = testing::raw(tmp / "orvel.sqlite");
    ASSERT_TRUE(c.batch("PRAGMA journal_mode=WAL"));
    ASSERT_TRUE(c.batch(detail::version1_batch()));
    // The first builds had no size estimate.
    ASSERT_TRUE(c.batch("ALTER TABLE entries DROP COLUMN size_estimate"));
  }
  {
    auto reader = Store::open(tmp.path(), false);
    ASSERT_TRUE(reader) << reader.error().message();
    EXPECT_EQ(*reader->connection().user_version(), 1);
    EXPECT_FALSE(*reader->connection().has_object("profile"));
    EXPECT_FALSE(*reader->connection().has_column("entries", "size_estimate"));
  }
  auto writer = Store::open(tmp.path(), true);
  ASSERT_TRUE(writer) << writer.error().message();
  Connection& c = writer->connection();
  EXPECT_EQ(*c.user_version(), 25);
  EXPECT_TRUE(*c.has_column("entries", "size_estimate"));
  EXPECT_EQ(*c.query_one<std::int64_t>("SELECT count(*) FROM profile WHERE fixture=0"), 1);
  EXPECT_TRUE(*c.has_object("thread_alias"));
  EXPECT_TRUE(*c.has_object("imap_location"));
  EXPECT_EQ(*min_reader(c), 24);
}

// The modes of the profile's files: the database, its log and shared
// memory, and the owner lock.
std::vector<std::pair<std::string, mode_t>> file_modes(const fs::path& dir) {
  std::vector<std::pair<std::string, mode_t>> out;
  for (const char* name : {"orvel.sqlite", "orvel.sqlite-wal", "orvel.sqlite-shm", "owner.lock"})
    out.emplace_back(name, mode_of(dir / name));
  return out;
}

const std::vector<std::pair<std::string, mode_t>> kPrivateFiles = {
    {"orvel.sqlite", 0600}, {"orvel.sqlite-wal", 0600}, {"orvel.sqlite-shm", 0600},
    {"owner.lock", 0600}};

TEST(StoreOpen, ProfileFilesAreTheOwnersAlone) {
  for (mode_t mask : {mode_t{022}, mode_t{0}, mode_t{077}}) {
    SCOPED_TRACE(mask);
    const mode_t before = ::umask(mask);
    TempDir tmp;
    const fs::path dir = tmp / "profile";
    {
      Store s = make_profile(dir);
      // A write makes sure the log and shared memory exist.
      ASSERT_TRUE(s.connection().batch("UPDATE profile SET fixture=0"));
      EXPECT_EQ(mode_of(dir), 0700u);
      EXPECT_EQ(file_modes(dir), kPrivateFiles);
    }
    ::umask(before);
  }
}

TEST(StoreOpen, WritableOpenClosesFilesLeftReadableByOthers) {
  TempDir tmp;
  {
    Store s = make_profile(tmp.path());
    ASSERT_TRUE(s.connection().batch("UPDATE profile SET fixture=0"));
  }
  for (const char* name : {"orvel.sqlite", "orvel.sqlite-wal", "orvel.sqlite-shm", "owner.lock"}) {
    if (fs::exists(tmp / name)) { ASSERT_EQ(::chmod((tmp / name).c_str(), 0644), 0) << name; }
  }
  {
    auto reader = Store::open(tmp.path(), false);
    ASSERT_TRUE(reader) << reader.error().message();
    EXPECT_EQ(mode_of(tmp / "orvel.sqlite"), 0644u) << "a reader changes nothing";
  }
  auto s = Store::open(tmp.path(), true);
  ASSERT_TRUE(s) << s.error().message();
  ASSERT_TRUE(s->connection().batch("UPDATE profile SET fixture=0"));
  EXPECT_EQ(file_modes(tmp.path()), kPrivateFiles);
}

// Folders left open to others by an older build or by hand, under umask 022:
// a writable open closes a profile's folder as create does; a store reports
// a folder that stays open.
TEST(StoreOpen, FolderOpenToOthers) {
  const mode_t before = ::umask(022);
  TempDir tmp;
  enum class How { Create, OpenWritable, OpenReadOnly };
  struct Case {
    const char* name;
    How how;
    bool profile;          // the folder holds a profile before
    const char* other;     // a file of something else in the folder, or null
    mode_t after;
    bool reported;
  };
  const std::vector<Case> cases = {
      {"create in an empty folder", How::Create, false, nullptr, 0700, false},
      {"create beside other files", How::Create, false, "notes.txt", 0755, true},
      {"writable open", How::OpenWritable, true, nullptr, 0700, false},
      {"writable open beside other files", How::OpenWritable, true, "service.json", 0700, false},
      {"read-only open", How::OpenReadOnly, true, nullptr, 0755, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = tmp / c.name;
    fs::create_directory(dir);
    if (c.profile) make_profile(dir);
    if (c.other) std::ofstream(dir / c.other).close();
    ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
    auto s = c.how == How::Create ? Store::create(dir, std::nullopt, false)
                                  : Store::open(dir, c.how == How::OpenWritable);
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_EQ(mode_of(dir), c.after);
    EXPECT_EQ(s->folder_open_to_others(), c.reported);
  }
  ::umask(before);
}

TEST(StoreOpen, PrivateFile) {
  TempDir tmp;
  const mode_t before = ::umask(0);
  EXPECT_TRUE(private_file(tmp / "new", true));
  ::umask(before);
  EXPECT_EQ(mode_of(tmp / "new"), 0600u);
  EXPECT_TRUE(private_file(tmp / "missing", false));
  EXPECT_FALSE(fs::exists(tmp / "missing"));
  std::ofstream(tmp / "old") << "kept";
  ASSERT_EQ(::chmod((tmp / "old").c_str(), 04755), 0);
  EXPECT_TRUE(private_file(tmp / "old", false));
  EXPECT_EQ(mode_of(tmp / "old"), 04700u);
  EXPECT_EQ(fs::file_size(tmp / "old"), 4u);
  EXPECT_FALSE(private_file(tmp / "no-such-folder" / "file", true));
}

TEST(StoreOpen, PrivateFolder) {
  TempDir tmp;
  const fs::path missing = tmp / "a" / "b";
  ASSERT_TRUE(private_folder(missing));
  EXPECT_EQ(mode_of(missing), 0700u);
  EXPECT_EQ(mode_of(tmp / "a"), 0700u);

  struct Case {
    const char* name;
    const char* file;  // null: empty folder
    mode_t after;
  };
  const std::vector<Case> cases = {
      {"holds owner.lock", "owner.lock", 0700},
      {"holds orvel.sqlite", "orvel.sqlite", 0700},
      {"holds service.lock", "service.lock", 0700},
      {"empty", nullptr, 0700},
      {"holds other files only", "notes.txt", 0755},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = tmp / (std::string("d-") + (c.file ? c.file : "empty"));
    fs::create_directory(dir);
    ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
    if (c.file) std::ofstream(dir / c.file).close();
    auto r = private_folder(dir);
    ASSERT_TRUE(r);
    EXPECT_EQ(mode_of(dir), c.after);
    // A folder left open to others is reported as such.
    EXPECT_EQ(*r, c.after == 0700u);
  }
  // Special bits stay.
  const fs::path sticky = tmp / "sticky";
  fs::create_directory(sticky);
  ASSERT_EQ(::chmod(sticky.c_str(), 01775), 0);
  ASSERT_TRUE(private_folder(sticky));
  EXPECT_EQ(mode_of(sticky), 01700u);

  std::ofstream(tmp / "file").close();
  auto r = private_folder(tmp / "file");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), std::make_error_code(std::errc::file_exists));
}

TEST(StoreOpen, QuietUri) {
  struct Case {
    std::string path, uri;
  };
  const std::vector<Case> cases = {
      {"/p/orvel.sqlite", "file:/p/orvel.sqlite?immutable=1"},
      {"/my profile/100%/orvel.sqlite", "file:/my%20profile/100%25/orvel.sqlite?immutable=1"},
      {"/a~b_c-d/x?y#z", "file:/a~b_c-d/x%3Fy%23z?immutable=1"},
      {"/caf\xC3\xA9", "file:/caf%C3%A9?immutable=1"},
      {"/bad\xFF", "file:/bad%EF%BF%BD?immutable=1"},
      {"/cut\xE2\x82", "file:/cut%EF%BF%BD?immutable=1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(detail::quiet_uri(c.path), c.uri);
  }
}

TEST(StoreOpen, QuietOpenReadsWhileTheOwnerWorks) {
  TempDir tmp;
  const fs::path dir = tmp / "odd name 100%";
  const fs::path db = dir / "orvel.sqlite";
  {
    Store writer = make_profile(dir);
    ASSERT_TRUE(writer.ensure_demo(7, 8, 9));
    ASSERT_TRUE(fs::exists(fs::path(db.string() + "-wal")));
    // With the log present the quiet open reads through it.
    auto quiet = open_quiet(db);
    ASSERT_TRUE(quiet) << quiet.error().message();
    EXPECT_EQ(quiet->cache_capacity(), 16u);
    EXPECT_EQ(*quiet->query_one<std::int64_t>("SELECT seed FROM demo"), 7);
    EXPECT_FALSE(quiet->batch("INSERT INTO demo VALUES(2,1,1,1,1)")) << "read-only";
  }
  ASSERT_FALSE(fs::exists(fs::path(db.string() + "-wal")));
  auto quiet = open_quiet(db);
  ASSERT_TRUE(quiet) << quiet.error().message();
  EXPECT_EQ(*quiet->query_one<std::int64_t>("SELECT seed FROM demo"), 7);
  EXPECT_FALSE(fs::exists(fs::path(db.string() + "-shm"))) << "immutable opens make no companions";
  EXPECT_FALSE(fs::exists(fs::path(db.string() + "-wal")));
  // The owner lock is left alone.
  EXPECT_TRUE(owner(dir));

  EXPECT_FALSE(open_quiet(tmp / "missing.sqlite")) << "never creates";
  EXPECT_FALSE(fs::exists(tmp / "missing.sqlite"));
}

}  // namespace open_test
}  // namespace orvel_store
