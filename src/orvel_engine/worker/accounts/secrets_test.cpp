#include "orvel_engine/worker/accounts/secrets.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "orvel_testing/temp_dir.hpp"

namespace orvel_engine::worker::secrets {
namespace secrets_test {

namespace fs = std::filesystem;
using orvel_api::fault::Fault;

constexpr std::string_view kHandle = "0f8e2b7a-1c3d-4e5f-8a9b-0c1d2e3f4a5b";

struct Profile {
  Profile() {
    fs::create_directory(dir());
    ::chmod(dir().c_str(), 0700);
  }
  fs::path dir() const { return tmp.path() / "profile"; }
  orvel_testing::TempDir tmp;
};

TEST(CredentialFiles, KeepOneOwnerOnlyFilePerHandle) {
  Profile p;
  ASSERT_TRUE(enable_files(p.dir()));
  auto item = open(p.dir(), kHandle, "imap.example.com", false, false);
  ASSERT_TRUE(item) << item.error().message;
  // Replacing needs a stored secret.
  EXPECT_FALSE((*item)->replace("early"));
  ASSERT_TRUE((*item)->put("first secret"));
  const fs::path file = p.dir() / kFilesFolder / std::string(kHandle);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_TRUE((*item)->replace("second"));
  auto got = (*item)->get();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->expose(), "second");
  EXPECT_FALSE(fs::exists(fs::path(file.string() + ".new")));
  ASSERT_TRUE((*item)->remove());
  EXPECT_FALSE(fs::exists(file));
  // Removing what is not there is an error.
  EXPECT_FALSE((*item)->remove());
  EXPECT_FALSE((*item)->get());
}

TEST(CredentialFiles, OpeningRefusesWhatItCannotKeepSafely) {
  struct Case {
    const char* name;
    std::string handle;
    bool files = true;
    mode_t profile_mode = 0700;
    bool fixture = false;
    bool no_service = false;
  };
  const std::vector<Case> cases = {
      {"a path for a handle", "../../../../../../../../../etc/passwd"},
      {"a handle of 35 characters", std::string(kHandle.substr(1))},
      {"a handle with a slash", std::string(kHandle.substr(0, 35)) + "/"},
      {"a profile others may read", std::string(kHandle), true, 0755},
      {"a test profile's credential", std::string(kHandle), true, 0700, true},
      {"no credential files", std::string(kHandle), false, 0700, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Profile p;
    if (c.files) { ASSERT_TRUE(enable_files(p.dir())); }
    ::chmod(p.dir().c_str(), c.profile_mode);
    auto item = open(p.dir(), c.handle, "imap.example.com", c.fixture, false);
    ASSERT_FALSE(item);
    EXPECT_EQ(item.error().kind == SecretError::Kind::NoService, c.no_service);
    const Fault fault = account_fault(item.error());
    if (c.no_service) {
      ASSERT_TRUE(std::holds_alternative<Fault::Provider>(fault.v));
      EXPECT_EQ(fault.code(), "noSecretService");
    } else {
      EXPECT_EQ(fault, Fault(Fault::Credentials{}));
    }
  }
}

TEST(CredentialFiles, AFileOthersMayReadIsNotUsed) {
  Profile p;
  ASSERT_TRUE(enable_files(p.dir()));
  auto item = open(p.dir(), kHandle, "h", false, false);
  ASSERT_TRUE(item);
  ASSERT_TRUE((*item)->put("s"));
  ::chmod((p.dir() / kFilesFolder / std::string(kHandle)).c_str(), 0644);
  EXPECT_FALSE((*item)->get());
  EXPECT_FALSE((*item)->replace("t"));
}

}  // namespace secrets_test
}  // namespace orvel_engine::worker::secrets
