// The credential store: the access policy, the owner-only files with their
// permission checks, and the Secret Service of a real gnome-keyring-daemon on
// a session bus of the test's own (dbus-run-session).

#include "orvel_platform/secrets.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <sdbus-c++/sdbus-c++.h>

#include "orvel_testing/temp_dir.hpp"
#include "orvel_testing/env_var.hpp"

extern char** environ;

namespace secrets_test {

namespace fs = std::filesystem;
namespace secrets = orvel_platform::secrets;
using secrets::Policy;
using Kind = secrets::SecretError::Kind;

constexpr std::string_view kHandle = "0123abcd-4567-89ef-ABCD-0123456789ab";

using orvel_testing::EnvVar;

// The policy for one test; ReadWrite again afterwards.
struct PolicyScope {
  explicit PolicyScope(Policy p) { secrets::set_policy(p); }
  ~PolicyScope() { secrets::set_policy(Policy::ReadWrite); }
};

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 0777;
}

// A private profile folder (0700) without any session bus.
struct FilesProfile {
  orvel_testing::TempDir tmp{"secrets"};
  EnvVar bus{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/orvel-no-bus"};
  fs::path dir = tmp / "profile";
  FilesProfile() {
    fs::create_directory(dir);
    fs::permissions(dir, fs::perms::owner_all);
  }
  fs::path file() const { return dir / "credential-files" / std::string(kHandle); }
  std::unique_ptr<secrets::SecretStore> store() {
    auto s = secrets::open(dir, kHandle, "imap.example", false, false);
    EXPECT_TRUE(s) << (s ? "" : s.error().message);
    return s ? std::move(*s) : nullptr;
  }
};

TEST(SecretsPolicy, OpenRefusals) {
  FilesProfile p;
  struct Case {
    const char* name;
    std::string handle;
    Policy policy;
    bool test_flag;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"35 characters", std::string(kHandle).substr(1), Policy::NoCalls, false, "invalid credential handle"},
      {"37 characters", std::string(kHandle) + "a", Policy::ReadWrite, false, "invalid credential handle"},
      {"not hex", "g" + std::string(kHandle).substr(1), Policy::ReadWrite, false, "invalid credential handle"},
      {"no calls", std::string(36, '-'), Policy::NoCalls, false, "this command makes no credential-store call"},
      {"test profile", std::string(kHandle), Policy::ReadWrite, true,
       "a test profile's credentials: this build has no test mode"},
      {"no service, no files", std::string(kHandle), Policy::ReadWrite, false, std::string(secrets::kNoService)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PolicyScope scope(c.policy);
    auto s = secrets::open(p.dir, c.handle, "h", c.test_flag, false);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message, c.message);
    EXPECT_EQ(secrets::reason(s.error()), "keychainError");
  }
  EXPECT_EQ(secrets::kNoService.size(), 127u);
  auto present = secrets::linux_files::has_secret_service();
  ASSERT_TRUE(present) << present.error().message;
  EXPECT_FALSE(*present);
}

TEST(SecretsFiles, WithoutASessionBusTheFilesServeWhereverTheBusWouldBeLookedFor) {
  orvel_testing::TempDir runtime{"runtime"};
  struct Case {
    const char* name;
    std::optional<std::string> address;
    std::optional<std::string> runtime_dir;
  };
  const std::vector<Case> cases = {
      {"an address with nothing there", "unix:path=/nonexistent/orvel-no-bus", std::nullopt},
      {"no address, no runtime folder", std::nullopt, std::nullopt},
      {"no address, a runtime folder without a bus", std::nullopt, runtime.path().string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FilesProfile p;
    p.bus.set(c.address);
    EnvVar run("XDG_RUNTIME_DIR", c.runtime_dir);
    ASSERT_TRUE(secrets::linux_files::enable(p.dir));
    auto store = p.store();
    ASSERT_TRUE(store);
    ASSERT_TRUE(store->put("s3cret"));
    auto got = store->get();
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(got->expose(), "s3cret");
    EXPECT_EQ(slurp(p.file()), "s3cret");
    auto present = secrets::linux_files::has_secret_service();
    ASSERT_TRUE(present) << present.error().message;
    EXPECT_FALSE(*present);
  }
}

TEST(SecretsPolicy, ReasonWords) {
  auto platform = [](std::string message) {
    return secrets::SecretError{Kind::Platform, std::move(message)};
  };
  // A D-Bus failure whose own text names nothing the words look for.
  auto named = [](std::string name) {
    secrets::SecretError e{Kind::Platform, "The name was not provided by any .service files"};
    e.name = std::move(name);
    return e;
  };
  auto wrapped = secrets::SecretError::plain("outer");
  wrapped.cause = std::make_shared<const secrets::SecretError>(secrets::SecretError::io(ENOENT));
  struct Case {
    const char* name;
    secrets::SecretError error;
    std::string_view word;
  };
  const std::vector<Case> cases = {
      {"no storage access", {Kind::NoStorageAccess, "x"}, "keychainUnavailable"},
      {"no entry", {Kind::NoEntry, "x"}, "keychainMissing"},
      {"locked in any case", platform("Collection is LoCkEd"), "keychainUnavailable"},
      {"service unknown", platform("org.freedesktop.DBus.Error.ServiceUnknown: gone"), "keychainUnavailable"},
      {"time-out only", platform("the call timed out"), "keychainError"},
      {"no owner, told by the error name", named("org.freedesktop.DBus.Error.NameHasNoOwner"),
       "keychainUnavailable"},
      {"not activatable, told by the error name", named("org.freedesktop.DBus.Error.ServiceUnknown"),
       "keychainUnavailable"},
      {"other client error", {Kind::Other, "bad"}, "keychainError"},
      {"file error", secrets::SecretError::io(EACCES), "credentialFile"},
      {"file error as a cause", wrapped, "credentialFile"},
      {"plain", secrets::SecretError::plain("x"), "keychainError"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(secrets::reason(c.error), c.word);
  }
}

TEST(CredentialFiles, EnableNeedsAnOwnerOnlyFolder) {
  FilesProfile p;
  fs::permissions(p.dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec);
  auto open_dir = secrets::linux_files::enable(p.dir);
  ASSERT_FALSE(open_dir);
  EXPECT_EQ(open_dir.error().message, "credential storage requires an owner-only directory (0700)");
  EXPECT_EQ(open_dir.error().io_code, EACCES);
  EXPECT_FALSE(fs::exists(p.dir / "credential-files"));

  fs::permissions(p.dir, fs::perms::owner_all);
  ASSERT_TRUE(secrets::linux_files::enable(p.dir));
  ASSERT_TRUE(secrets::linux_files::enable(p.dir));
  EXPECT_EQ(mode_of(p.dir / "credential-files"), 0700u);

  // A files folder others can read is refused at every open.
  fs::permissions(p.dir / "credential-files", fs::perms::others_read, fs::perm_options::add);
  auto wide = secrets::open(p.dir, kHandle, "h", false, false);
  ASSERT_FALSE(wide);
  EXPECT_EQ(wide.error().message, "credential storage requires an owner-only directory (0700)");
  EXPECT_EQ(secrets::reason(wide.error()), "credentialFile");
  EXPECT_FALSE(secrets::linux_files::enable(p.dir));
}

TEST(CredentialFiles, WriteReadReplaceRemove) {
  FilesProfile p;
  ASSERT_TRUE(secrets::linux_files::enable(p.dir));
  auto s = p.store();
  ASSERT_TRUE(s);

  auto missing = s->replace("x");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().io_code, ENOENT);
  EXPECT_EQ(secrets::reason(missing.error()), "credentialFile");

  // What an interrupted write left is cleared by the next one.
  std::ofstream(p.file().string() + ".new") << "half";
  ASSERT_TRUE(s->put("pässword"));
  EXPECT_FALSE(fs::exists(p.file().string() + ".new"));
  EXPECT_EQ(mode_of(p.file()), 0600u);
  EXPECT_EQ(slurp(p.file()), "pässword");
  auto got = s->get();
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->expose(), "pässword");

  const std::string largest(65536, 's');
  ASSERT_TRUE(s->replace(largest));
  got = s->get();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->expose(), largest);
  auto too_long = s->put(largest + "s");
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().message, "credential is too long");
  EXPECT_FALSE(fs::exists(p.file().string() + ".new"));
  EXPECT_EQ(slurp(p.file()), largest);

  ASSERT_TRUE(s->remove());
  EXPECT_FALSE(fs::exists(p.file()));
  auto again = s->remove();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().io_code, ENOENT);
}

TEST(CredentialFiles, FilesOthersCouldReadAreRefused) {
  FilesProfile p;
  ASSERT_TRUE(secrets::linux_files::enable(p.dir));
  auto s = p.store();
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->put("secret"));
  const std::string kRefused = "credential file must be an owner-only regular file (0600)";

  fs::permissions(p.file(), fs::perms::group_read | fs::perms::others_read, fs::perm_options::add);
  auto read = s->get();
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message, kRefused);
  auto replaced = s->replace("new");
  ASSERT_FALSE(replaced);
  EXPECT_EQ(replaced.error().message, kRefused);
  EXPECT_EQ(slurp(p.file()), "secret");

  fs::remove(p.file());
  fs::create_symlink(p.tmp / "elsewhere", p.file());
  std::ofstream(p.tmp / "elsewhere") << "planted";
  fs::permissions(p.tmp / "elsewhere", fs::perms::owner_read | fs::perms::owner_write);
  auto link = s->get();
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error().io_code, ELOOP);

  fs::remove(p.file());
  fs::create_directory(p.file());
  auto folder = s->get();
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().message, kRefused);
}

TEST(CredentialFiles, WritersInTwoProcessesTakeTurns) {
  FilesProfile p;
  ASSERT_TRUE(secrets::linux_files::enable(p.dir));
  // Each process writes its own secret over and over; the directory lock
  // lets one write at a time, so every write succeeds and the file always
  // holds one whole secret.
  const std::string secrets_of[] = {std::string(60000, 'a'), std::string(50000, 'b')};
  std::vector<pid_t> writers;
  for (const auto& mine : secrets_of) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      auto s = secrets::open(p.dir, kHandle, "h", false, false);
      if (!s) ::_exit(2);
      for (int i = 0; i < 30; ++i)
        if (!(*s)->put(mine)) ::_exit(3);
      ::_exit(0);
    }
    writers.push_back(pid);
  }
  for (pid_t pid : writers) {
    int status = -1;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  const std::string last = slurp(p.file());
  EXPECT_TRUE(last == secrets_of[0] || last == secrets_of[1]) << last.size();
  EXPECT_FALSE(fs::exists(p.file().string() + ".new"));
}

TEST(CredentialFiles, ReadOnlyPolicyRefusesWrites) {
  FilesProfile p;
  ASSERT_TRUE(secrets::linux_files::enable(p.dir));
  ASSERT_TRUE(p.store()->put("kept"));
  PolicyScope scope(Policy::ReadOnly);
  auto s = p.store();
  ASSERT_TRUE(s);
  auto got = s->get();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->expose(), "kept");
  for (auto r : {s->put("x"), s->replace("x"), s->remove()}) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "this command doesn't write the credential store");
  }
  EXPECT_EQ(slurp(p.file()), "kept");
}

// A session bus of the test's own (dbus-run-session) with a gnome-keyring-daemon
// serving the Secret Service on it, its keyring unlocked, its files in a
// temporary home, started again with the same files whenever it ends; all
// stopped when the test ends.
class KeyringSession : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* tool : {"/usr/bin/dbus-run-session", "/usr/bin/gnome-keyring-daemon"})
      if (::access(tool, X_OK) != 0)
        GTEST_SKIP() << tool << " is missing: install the Debian packages dbus-daemon and gnome-keyring";
    tmp_.emplace("keyring");
    const fs::path home = tmp_->path() / "home";
    fs::create_directories(home / "data");
    fs::create_directories(home / "run");
    fs::permissions(home / "run", fs::perms::owner_all);
    std::ofstream(tmp_->path() / "password") << "keyring-test";
    const fs::path address = tmp_->path() / "address";
    const std::string script =
        "echo \"$DBUS_SESSION_BUS_ADDRESS\" > \"$1.tmp\" && mv \"$1.tmp\" \"$1\" && while :; do "
        "gnome-keyring-daemon --foreground --unlock --components=secrets < \"$2\"; done";
    std::vector<std::string> argv = {"dbus-run-session", "--", "sh", "-c", script, "sh",
                                     address.string(), (tmp_->path() / "password").string()};
    std::vector<std::string> env = {"HOME=" + home.string(), "XDG_DATA_HOME=" + (home / "data").string(),
                                    "XDG_RUNTIME_DIR=" + (home / "run").string(),
                                    "PATH=/usr/bin:/bin"};
    std::vector<char*> args, envp;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::string log = (tmp_->path() / "session.log").string();
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    ASSERT_EQ(::posix_spawnp(&pid_, args[0], &actions, &attr, args.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);

    ASSERT_TRUE(eventually([&] { return fs::exists(address); })) << slurp(log);
    std::string text = slurp(address);
    text.resize(text.find('\n'));
    bus_.emplace("DBUS_SESSION_BUS_ADDRESS", text);
    // Asking the service before our daemon holds its name would have the bus
    // start another one of its own, without the unlocked keyring.
    ASSERT_TRUE(eventually([] { return name_owned("org.freedesktop.secrets"); })) << slurp(log);
    ASSERT_TRUE(eventually([] {
      auto r = secrets::linux_files::has_secret_service();
      return r && *r;
    })) << slurp(log);
    // The daemon answers before its unlocked login keyring is in place; a
    // probe item that can be written and removed says that it is.
    const fs::path probe = tmp_->path() / "probe";
    fs::create_directory(probe);
    ASSERT_TRUE(eventually([&] {
      auto s = secrets::open(probe, std::string(36, '0'), "probe", false, false);
      return s && (*s)->put("probe") && (*s)->remove();
    })) << slurp(log);
  }

  void TearDown() override {
    if (pid_ > 0) {
      ::kill(-pid_, SIGTERM);
      int status = 0;
      for (int i = 0; i < 200 && ::waitpid(pid_, &status, WNOHANG) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      ::kill(-pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
    }
    bus_.reset();
  }

  // Whether a connection holds `name` on the session bus; asks the bus
  // itself, which never starts a service for it.
  static bool name_owned(const std::string& name) {
    try {
      auto connection = sdbus::createSessionBusConnection();
      auto bus = sdbus::createProxy(*connection, "org.freedesktop.DBus", "/org/freedesktop/DBus");
      bool owned = false;
      bus->callMethod("NameHasOwner").onInterface("org.freedesktop.DBus").withArguments(name).storeResultsTo(owned);
      return owned;
    } catch (const sdbus::Error&) {
      return false;
    }
  }

  // The process that holds `name` on the session bus; 0 when none does.
  static std::uint32_t owner_pid(const std::string& name) {
    try {
      auto connection = sdbus::createSessionBusConnection();
      auto bus = sdbus::createProxy(*connection, "org.freedesktop.DBus", "/org/freedesktop/DBus");
      std::uint32_t pid = 0;
      bus->callMethod("GetConnectionUnixProcessID")
          .onInterface("org.freedesktop.DBus")
          .withArguments(name)
          .storeResultsTo(pid);
      return pid;
    } catch (const sdbus::Error&) {
      return 0;
    }
  }

  template <class F>
  static bool eventually(F&& ok) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < end) {
      if (ok()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  std::optional<orvel_testing::TempDir> tmp_;
  std::optional<EnvVar> bus_;
  pid_t pid_ = -1;
};

TEST_F(KeyringSession, ItemsWrittenAreReadAgainAndRemoved) {
  orvel_testing::TempDir profile("keyring-profile");
  fs::permissions(profile.path(), fs::perms::owner_all);
  auto s = secrets::open(profile.path(), kHandle, "imap.example", false, false);
  ASSERT_TRUE(s) << s.error().message;
  auto none = (*s)->get();
  ASSERT_FALSE(none);
  EXPECT_EQ(secrets::reason(none.error()), "keychainMissing");

  ASSERT_TRUE((*s)->put("first secret")) ;
  ASSERT_TRUE((*s)->replace("second secret"));
  auto again = secrets::open(profile.path(), kHandle, "imap.example", false, false);
  ASSERT_TRUE(again);
  auto got = (*again)->get();
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->expose(), "second secret");

  // Another service name is another item.
  auto other = secrets::open_in(profile.path(), "other.service", kHandle, false, false);
  ASSERT_TRUE(other);
  EXPECT_FALSE((*other)->get());

  ASSERT_TRUE((*s)->remove());
  EXPECT_FALSE((*s)->get());
  EXPECT_TRUE((*s)->remove());  // a missing item counts as removed
}

TEST_F(KeyringSession, AKeyringThatEndsAndStartsAgainIsReadOnAFreshSession) {
  orvel_testing::TempDir profile("keyring-again");
  fs::permissions(profile.path(), fs::perms::owner_all);
  auto s = secrets::open(profile.path(), kHandle, "imap.example", false, false);
  ASSERT_TRUE(s) << s.error().message;
  ASSERT_TRUE((*s)->put("kept secret"));

  // The daemon dies (as gnome-keyring has been seen to abort); another one
  // takes the bus name on the same files. The session this process opened
  // went with the first one.
  const std::uint32_t first = owner_pid("org.freedesktop.secrets");
  ASSERT_NE(first, 0u);
  ASSERT_EQ(::kill(static_cast<pid_t>(first), SIGKILL), 0);
  ASSERT_TRUE(eventually([&] {
    const std::uint32_t now = owner_pid("org.freedesktop.secrets");
    return now != 0 && now != first;
  }));
  std::string last;
  EXPECT_TRUE(eventually([&] {
    auto got = (*s)->get();
    if (!got) last = got.error().message;
    return got && got->expose() == "kept secret";
  })) << last;
}

TEST_F(KeyringSession, WithCredentialFilesTheServiceStillHoldsTheSecret) {
  orvel_testing::TempDir profile("keyring-files");
  fs::permissions(profile.path(), fs::perms::owner_all);
  ASSERT_TRUE(secrets::linux_files::enable(profile.path()));
  const fs::path file = profile.path() / "credential-files" / std::string(kHandle);
  std::ofstream(file) << "stale file";
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);

  auto s = secrets::open(profile.path(), kHandle, "imap.example", false, false);
  ASSERT_TRUE(s) << s.error().message;
  ASSERT_TRUE((*s)->put("in the keyring"));
  EXPECT_FALSE(fs::exists(file));
  std::ofstream(file) << "ignored";
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
  auto got = (*s)->get();
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->expose(), "in the keyring");
  ASSERT_TRUE((*s)->remove());
  EXPECT_FALSE(fs::exists(file));
}

// A session bus of the test's own where the Secret Service's name belongs to
// a connection of this process that serves no such interface: connecting
// fails, but not because no service is there.
TEST(SecretsPolicy, AServiceThatFailsIsAnErrorNotAnAbsence) {
  if (::access("/usr/bin/dbus-run-session", X_OK) != 0) GTEST_SKIP() << "dbus-run-session is missing";
  orvel_testing::TempDir tmp("false-service");
  const fs::path address = tmp.path() / "address";
  // In a session of its own, so that the bus and its child end together.
  const std::string command = "setsid dbus-run-session -- sh -c 'echo \"$DBUS_SESSION_BUS_ADDRESS\" > \"" +
                              address.string() + ".tmp\" && mv \"" + address.string() + ".tmp\" \"" +
                              address.string() + "\" && exec sleep 30' >/dev/null 2>&1 & echo $!";
  FILE* started = ::popen(command.c_str(), "r");
  ASSERT_NE(started, nullptr);
  int pid = 0;
  ASSERT_EQ(std::fscanf(started, "%d", &pid), 1);
  ::pclose(started);
  struct Stop {
    int pid;
    ~Stop() { ::kill(-pid, SIGTERM); }
  } stop{pid};
  for (int i = 0; i < 1000 && !fs::exists(address); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(fs::exists(address));
  std::string text = slurp(address);
  text.resize(text.find('\n'));
  EnvVar bus("DBUS_SESSION_BUS_ADDRESS", text);

  auto impostor = sdbus::createSessionBusConnection("org.freedesktop.secrets");
  impostor->enterEventLoopAsync();
  auto present = secrets::linux_files::has_secret_service();
  ASSERT_FALSE(present);
  EXPECT_EQ(present.error().kind, Kind::Platform);
  // The D-Bus error's name is no part of the words the reason looks for.
  EXPECT_EQ(present.error().name.rfind("org.freedesktop.DBus.Error.", 0), 0u) << present.error().name;
  EXPECT_EQ(secrets::reason(present.error()), "keychainError") << present.error().message;
  PolicyScope scope(Policy::ReadWrite);
  orvel_testing::TempDir profile("false-service-profile");
  auto s = secrets::open(profile.path(), kHandle, "h", false, false);
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().message, secrets::kNoService);
  impostor->leaveEventLoop();
}

TEST(SecretsProfileTag, TheFirstProfileOfTheProcessNamesIt) {
  secrets::set_profile_tag("0b5c2a6e-first");
  const auto first = secrets::profile_tag();
  ASSERT_TRUE(first);
  EXPECT_NE(first->find(" profile "), std::string::npos);
  secrets::set_profile_tag("77aa19d0-second");
  EXPECT_EQ(secrets::profile_tag(), first);
  secrets::tag("0123456789abcdef0123456789abcdef0123");  // no store keeps it: nothing happens
}

TEST(SecretsPrompts, WithoutPromptsGivesTheResultAndClearsTheMark) {
  EXPECT_FALSE(secrets::prompts_off());
  std::vector<bool> seen;
  const int got = secrets::without_prompts([&seen] {
    seen.push_back(secrets::prompts_off());
    return 41 + 1;
  });
  EXPECT_EQ(got, 42);
  EXPECT_EQ(seen, std::vector<bool>{true});
  EXPECT_FALSE(secrets::prompts_off());
  // A result that is an error passes through as it is.
  auto refused = secrets::without_prompts([] { return secrets::open(fs::path("/nonexistent"), "short", "", false, false); });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "invalid credential handle");
  EXPECT_FALSE(secrets::prompts_off());
  // The mark belongs to its thread.
  bool other = true;
  secrets::without_prompts([&other] { std::thread([&other] { other = secrets::prompts_off(); }).join(); });
  EXPECT_FALSE(other);
}

}  // namespace secrets_test
