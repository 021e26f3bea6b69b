#include "orlun/storage.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "orlun/paths.hpp"
#include "orvel_testing/temp_dir.hpp"

namespace orlun::storage {
namespace storage_test {

namespace fs = std::filesystem;
using identity::Identity;
using identity::PendingIdentity;

// Sets (or with nullptr unsets) an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) ::setenv(name, value, 1);
    else ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void put(const fs::path& p, std::string_view text) {
  std::ofstream out(p, std::ios::binary);
  out << text;
}

unsigned mode(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

PendingIdentity pending() {
  return {"tun_1", "t1.tunnel.example", "tok-secret", "-----BEGIN PRIVATE KEY-----\nAAA\n-----END PRIVATE KEY-----\n",
          "-----BEGIN CERTIFICATE REQUEST-----\nBBB\n-----END CERTIFICATE REQUEST-----\n"};
}

Identity complete() {
  return {"tun_1",
          "t1.tunnel.example",
          "tok-secret",
          "-----BEGIN PRIVATE KEY-----\nAAA\n-----END PRIVATE KEY-----\n",
          "-----BEGIN CERTIFICATE-----\nCCC\n-----END CERTIFICATE-----\n",
          "-----BEGIN CERTIFICATE-----\nDDD\n-----END CERTIFICATE-----\n",
          "2027-03-01T00:00:00Z"};
}

class TunnelFiles : public ::testing::Test {
 protected:
  orvel_testing::TempDir dir_{"orlun-files"};
  Storage storage_{dir_ / "root"};
  fs::path profile_ = dir_ / "root" / "default";
};

TEST_F(TunnelFiles, ProfileNames) {
  const std::string long63(63, 'a'), long64(64, 'a');
  for (std::string_view name : {std::string_view("a"), std::string_view("0"), std::string_view("a-b"),
                                std::string_view("abc123"), std::string_view(long63)}) {
    SCOPED_TRACE(name);
    auto dir = storage_.profile_dir(name);
    ASSERT_TRUE(dir);
    EXPECT_EQ(*dir, dir_ / "root" / name);
  }
  for (std::string_view name : {std::string_view(""), std::string_view("-a"), std::string_view("a-"),
                                std::string_view("A"), std::string_view("a_b"), std::string_view("a.b"),
                                std::string_view("../x"), std::string_view("a/b"), std::string_view(long64)}) {
    SCOPED_TRACE(name);
    auto dir = storage_.profile_dir(name);
    ASSERT_FALSE(dir);
    EXPECT_TRUE(dir.error().is<error::Error::Other>());
    EXPECT_EQ(dir.error().text(),
              "invalid profile name '" + std::string(name) + "': use lowercase letters, numbers, and hyphens");
    EXPECT_FALSE(storage_.load("x" + std::string(name) + "_"));
  }
  EXPECT_FALSE(fs::exists(dir_ / "root")) << "checking a name made a directory";
}

TEST_F(TunnelFiles, TheRootFollowsTheDataHomeThenHomeThenTheTemporaryDirectory) {
  struct Case {
    const char* data_home;
    const char* home;
    const char* tmpdir;
    fs::path root;
  };
  const Case cases[] = {
      {"rel/dir", "/home/p", nullptr, "rel/dir/orlun"},
      {"/data", "/home/p", nullptr, "/data/orlun"},
      {"", "/home/p", nullptr, "/home/p/.local/share/orlun"},
      {nullptr, "/home/p", "/var/t", "/home/p/.local/share/orlun"},
      {nullptr, "", "/var/t", ".local/share/orlun"},
      {nullptr, nullptr, "/var/t", "/var/t/.local/share/orlun"},
      {nullptr, nullptr, nullptr, "/tmp/.local/share/orlun"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.root);
    ScopedEnv data_home("XDG_DATA_HOME", c.data_home), home("HOME", c.home), tmpdir("TMPDIR", c.tmpdir);
    EXPECT_EQ(Storage::default_root().root(), c.root);
  }
  ScopedEnv data_home("XDG_DATA_HOME", "x"), home("HOME", "/h");
  EXPECT_EQ(paths::xdg("XDG_CONFIG_HOME_FOR_THIS_TEST", {"a", "b"}), fs::path("/h/a/b"));
}

TEST_F(TunnelFiles, NothingStoredIsNothing) {
  auto loaded = storage_.load("default");
  ASSERT_TRUE(loaded) << loaded.error().text();
  EXPECT_FALSE(*loaded);
  auto loaded_pending = storage_.load_pending("default");
  ASSERT_TRUE(loaded_pending) << loaded_pending.error().text();
  EXPECT_FALSE(*loaded_pending);
  EXPECT_FALSE(fs::exists(profile_));
}

TEST_F(TunnelFiles, APendingIdentityThenTheCompleteOne) {
  ASSERT_TRUE(storage_.save_pending("default", pending()));
  EXPECT_EQ(mode(dir_ / "root"), 0700u);
  EXPECT_EQ(mode(profile_), 0700u);
  EXPECT_EQ(slurp(profile_ / "token"), "tok-secret\n");
  EXPECT_EQ(slurp(profile_ / "private-key.pem"), pending().private_key);
  EXPECT_EQ(slurp(profile_ / "pending.json"),
            "{\n"
            "  \"id\": \"tun_1\",\n"
            "  \"hostname\": \"t1.tunnel.example\",\n"
            "  \"csr\": \"-----BEGIN CERTIFICATE REQUEST-----\\nBBB\\n-----END CERTIFICATE REQUEST-----\\n\"\n"
            "}\n");
  auto loaded_pending = storage_.load_pending("default");
  ASSERT_TRUE(loaded_pending) << loaded_pending.error().text();
  EXPECT_EQ(*loaded_pending, pending());
  EXPECT_FALSE(*storage_.load("default"));

  ASSERT_TRUE(storage_.save("default", complete()));
  EXPECT_FALSE(fs::exists(profile_ / "pending.json"));
  EXPECT_EQ(slurp(profile_ / "tunnel.json"),
            "{\n"
            "  \"id\": \"tun_1\",\n"
            "  \"hostname\": \"t1.tunnel.example\",\n"
            "  \"certificateExpiry\": \"2027-03-01T00:00:00Z\"\n"
            "}\n");
  EXPECT_EQ(slurp(profile_ / "certificate.pem"), complete().certificate);
  EXPECT_EQ(slurp(profile_ / "chain.pem"), complete().chain);
  for (const char* file : {"token", "private-key.pem", "certificate.pem", "chain.pem", "tunnel.json"}) {
    SCOPED_TRACE(file);
    EXPECT_EQ(mode(profile_ / file), 0600u);
  }
  auto loaded = storage_.load("default");
  ASSERT_TRUE(loaded) << loaded.error().text();
  EXPECT_EQ(*loaded, complete());
  EXPECT_FALSE(*storage_.load_pending("default"));
  // Renewal saves again over the same files, no pending file to remove.
  Identity renewed = complete();
  renewed.certificate_expiry = "2027-06-01T00:00:00Z";
  ASSERT_TRUE(storage_.save("default", renewed));
  EXPECT_EQ(storage_.load("default")->value(), renewed);
  for (const auto& entry : fs::directory_iterator(profile_))
    EXPECT_EQ(entry.path().string().find(".tmp-"), std::string::npos) << entry.path();
}

TEST_F(TunnelFiles, AnExistingDirectoryKeepsItsMode) {
  fs::create_directories(profile_);
  fs::permissions(profile_, fs::perms(0755));
  ASSERT_TRUE(storage_.save("default", complete()));
  EXPECT_EQ(mode(profile_), 0755u);
}

TEST_F(TunnelFiles, TheTokenIsTrimmedAndTheKeysAreTakenAsRead) {
  ASSERT_TRUE(storage_.save("default", complete()));
  put(profile_ / "token", "  tok-secret\n\n");
  put(profile_ / "chain.pem", "  chain \n\n");
  auto loaded = storage_.load("default");
  ASSERT_TRUE(loaded) << loaded.error().text();
  EXPECT_EQ((*loaded)->token, "tok-secret");
  EXPECT_EQ((*loaded)->chain, "  chain \n\n");

  ASSERT_TRUE(storage_.save_pending("default", pending()));
  put(profile_ / "token", "\xe3\x80\x80tok-secret\t\r\n");  // an ideographic space first
  EXPECT_EQ(storage_.load_pending("default")->value().token, "tok-secret");
}

TEST_F(TunnelFiles, AMissingFileBesideTheRecordIsAnIncompleteIdentity) {
  for (const char* missing : {"token", "private-key.pem"}) {
    SCOPED_TRACE(missing);
    ASSERT_TRUE(storage_.save_pending("default", pending()));
    fs::remove(profile_ / missing);
    auto loaded = storage_.load_pending("default");
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().text(), "incomplete pending tunnel identity for 'default'");
  }
  fs::remove(profile_ / "pending.json");
  for (const char* missing : {"token", "private-key.pem", "certificate.pem", "chain.pem"}) {
    SCOPED_TRACE(missing);
    ASSERT_TRUE(storage_.save("default", complete()));
    fs::remove(profile_ / missing);
    auto loaded = storage_.load("default");
    ASSERT_FALSE(loaded);
    EXPECT_TRUE(loaded.error().is<error::Error::Other>());
    EXPECT_EQ(loaded.error().text(), "incomplete tunnel identity for 'default'");
  }
}

TEST_F(TunnelFiles, StoredRecordsAreReadStrictly) {
  struct Case {
    std::string text;
    std::string error;  // a part of the error's text; empty when the record reads
  };
  const Case cases[] = {
      {R"({"hostname": "h", "id": "i", "certificateExpiry": "e", "extra": 1})", ""},
      {"\t[\"i\", \"h\", \"e\"]\n", ""},
      {R"({"hostname": "h", "id": "i"})", "missing field `certificateExpiry`"},
      {R"({"id": "i", "hostname": "h", "certificateExpiry": "e", "id": "j"})", "duplicate field `id`"},
      {R"(["i", "h"])", "struct TunnelFile with 3 elements"},
      // Too many values: the reader stops at the fourth.
      {R"(["i", "h", "e", "x"])", "trailing characters"},
      {R"("i")", "struct TunnelFile"},
      {R"({"id": 1, "hostname": "h", "certificateExpiry": "e"})", "invalid type"},
      {R"({"id": "i", "hostname": "h", "certificateExpiry": "e"} {})", "trailing characters"},
      {"", "EOF"},
  };
  fs::create_directories(profile_);
  for (const char* file : {"token", "private-key.pem", "certificate.pem", "chain.pem"}) put(profile_ / file, "x");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    put(profile_ / "tunnel.json", c.text);
    auto loaded = storage_.load("default");
    if (c.error.empty()) {
      ASSERT_TRUE(loaded) << loaded.error().text();
      EXPECT_EQ((*loaded)->certificate_expiry, "e");
      continue;
    }
    ASSERT_FALSE(loaded);
    ASSERT_TRUE(loaded.error().is<error::Error::InvalidData>());
    const auto& bad = std::get<error::Error::InvalidData>(loaded.error().v());
    EXPECT_EQ(bad.path, (profile_ / "tunnel.json").string());
    EXPECT_NE(bad.reason.find(c.error), std::string::npos) << bad.reason;
  }
  put(profile_ / "pending.json", R"({"id": "i", "hostname": "h"})");
  auto loaded = storage_.load_pending("default");
  ASSERT_FALSE(loaded);
  EXPECT_NE(loaded.error().text().find("missing field `csr`"), std::string::npos) << loaded.error().text();
  put(profile_ / "pending.json", R"(["i"])");
  EXPECT_NE(storage_.load_pending("default").error().text().find("struct PendingFile with 3 elements"),
            std::string::npos);
}

TEST_F(TunnelFiles, FilesThatCannotBeReadAreIoErrors) {
  fs::create_directories(profile_);
  put(profile_ / "tunnel.json", "{\"id\": \"\xff\"}");
  auto loaded = storage_.load("default");
  ASSERT_FALSE(loaded);
  ASSERT_TRUE(loaded.error().is<error::Error::Io>());
  EXPECT_TRUE(loaded.error().text().starts_with("reading " + (profile_ / "tunnel.json").string() + ": "))
      << loaded.error().text();

  fs::create_directories(profile_ / "pending.json");
  auto pending_read = storage_.load_pending("default");
  ASSERT_FALSE(pending_read);
  EXPECT_TRUE(pending_read.error().text().starts_with("reading " + (profile_ / "pending.json").string() + ": "));

  // A root that is a file: no directory can be made.
  put(dir_ / "plain", "");
  Storage blocked(dir_ / "plain");
  auto saved = blocked.save("default", complete());
  ASSERT_FALSE(saved);
  EXPECT_TRUE(saved.error().text().starts_with("creating " + (dir_ / "plain" / "default").string() + ": "));
}

TEST_F(TunnelFiles, AFailedMoveLeavesTheOldFileAndTheTemporaryOne) {
  // A directory in the target's place: the temporary file is written and
  // flushed, and the rename over the directory fails.
  fs::create_directories(dir_ / "tunnel.json");
  put(dir_ / "tunnel.json" / "kept", "old");
  auto written = write_secret(dir_ / "tunnel.json", "new");
  ASSERT_FALSE(written);
  ASSERT_TRUE(written.error().is<error::Error::Io>());
  EXPECT_TRUE(written.error().text().starts_with("writing " + (dir_ / "tunnel.json").string() + ": "));
  EXPECT_EQ(slurp(dir_ / "tunnel.json" / "kept"), "old");
  const fs::path temporary = dir_ / ("tunnel.tmp-" + std::to_string(::getpid()));
  EXPECT_EQ(slurp(temporary), "new");
  EXPECT_EQ(mode(temporary), 0600u);

  // save stops at the first file that fails and leaves pending.json.
  ASSERT_TRUE(storage_.save_pending("default", pending()));
  fs::create_directories(profile_ / "chain.pem" / "x");
  auto saved = storage_.save("default", complete());
  ASSERT_FALSE(saved);
  EXPECT_TRUE(fs::exists(profile_ / "pending.json"));
  EXPECT_FALSE(fs::exists(profile_ / "tunnel.json"));
}

TEST_F(TunnelFiles, TemporaryNamesAndALeftoverTemporaryFile) {
  const std::string pid = std::to_string(::getpid());
  // A leftover temporary file open to others is made owner only again.
  put(dir_ / ("token.tmp-" + pid), "stale");
  fs::permissions(dir_ / ("token.tmp-" + pid), fs::perms(0644));
  ASSERT_TRUE(write_secret(dir_ / "token", "t\n"));
  EXPECT_EQ(mode(dir_ / "token"), 0600u);
  EXPECT_EQ(slurp(dir_ / "token"), "t\n");
  EXPECT_FALSE(fs::exists(dir_ / ("token.tmp-" + pid)));
  // A link in the temporary file's place is not followed.
  fs::create_symlink(dir_ / "elsewhere", dir_ / ("private-key.tmp-" + pid));
  EXPECT_FALSE(write_secret(dir_ / "private-key.pem", "secret"));
  EXPECT_FALSE(fs::exists(dir_ / "elsewhere"));
}

TEST_F(TunnelFiles, PendingJsonThatCannotBeRemoved) {
  fs::create_directories(profile_ / "pending.json" / "x");
  auto saved = storage_.save("default", complete());
  ASSERT_FALSE(saved);
  EXPECT_TRUE(saved.error().text().starts_with("removing pending.json: ")) << saved.error().text();
  EXPECT_EQ(storage_.load("default")->value(), complete());
}

TEST_F(TunnelFiles, SecretsStayOutOfDebugTextAndErrors) {
  const std::string pending_text = identity::debug_text(pending());
  const std::string complete_text = identity::debug_text(complete());
  for (const std::string* text : {&pending_text, &complete_text}) {
    EXPECT_EQ(text->find("tok-secret"), std::string::npos);
    EXPECT_EQ(text->find("AAA"), std::string::npos);
    EXPECT_NE(text->find("t1.tunnel.example"), std::string::npos);
  }
  ASSERT_TRUE(storage_.save("default", complete()));
  put(profile_ / "tunnel.json", "{\"id\": \"tok-secret\"");
  auto loaded = storage_.load("default");
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().text().find("AAA"), std::string::npos);
}

}  // namespace storage_test
}  // namespace orlun::storage
