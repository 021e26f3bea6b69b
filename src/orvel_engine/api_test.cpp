#include "orvel_engine/api.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "orvel_engine/log.hpp"

namespace orvel_engine::api {
namespace {

namespace fs = std::filesystem;

struct TempDir {
  fs::path path;
  TempDir() {
    path = fs::temp_directory_path() / ("orvel-api-" + std::to_string(::getpid()) + "-" +
                                        std::to_string(reinterpret_cast<std::uintptr_t>(this)));
    fs::create_directories(path);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  void write(const std::string& name, const std::string& text) const {
    std::ofstream(path / name, std::ios::binary) << text;
  }
};

TEST(FailedSignIn, ReadsTheFourLineFile) {
  struct Case {
    const char* name;
    std::optional<std::string> file;  // none: no file at all
    std::optional<orvel_api::profile::FailedSignIn> want;
  };
  using F = orvel_api::profile::FailedSignIn;
  const std::vector<Case> cases = {
      {"four lines", "12\ngoogle\ncredentials\nNo way in\n", F{12, "google", "credentials", "No way in"}},
      {"no fourth line", "12\nimap\noffline\n", F{12, "imap", "offline", ""}},
      {"crlf", "-5\r\nimap\r\noffline\r\nwords\r\n", F{-5, "imap", "offline", "words"}},
      {"plus sign", "+7\nk\nf\n", F{7, "k", "f", ""}},
      {"empty kind and code", "1\n\n\n", F{1, "", "", ""}},
      {"two lines", "12\ngoogle\n", std::nullopt},
      {"not a number", "twelve\ngoogle\ncredentials\nx\n", std::nullopt},
      {"space in number", " 12\ngoogle\ncredentials\n", std::nullopt},
      {"overflow", "99999999999999999999\na\nb\n", std::nullopt},
      {"bare sign", "-\na\nb\n", std::nullopt},
      {"not utf-8", "1\n\xff\nb\n", std::nullopt},
      {"no file", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    if (c.file) dir.write("sign-in-failed", *c.file);
    EXPECT_EQ(read_failed_sign_in(dir.path), c.want);
  }
}

TEST(CheckMarker, WrittenOnlyIntoTheOwnersFolder) {
  TempDir dir;
  set_profile_dir(std::nullopt);
  write_check_marker();  // no owner yet: nothing happens
  EXPECT_FALSE(fs::exists(dir.path / "check-on-open"));

  set_profile_dir(dir.path);
  write_check_marker();
  EXPECT_TRUE(fs::exists(dir.path / "check-on-open"));

  set_profile_dir(dir.path / "missing" / "folder");
  write_check_marker();
  auto log = log::recent_log();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back().label, "marker not written");
  set_profile_dir(std::nullopt);
}

TEST(StepFrom, RenamesPlacesAndNamesTheUnit) {
  std::vector<StepRow> rows = {{"INBOX", 10, 2, 9, 2, true}, {"Label_7", 4, 0, 4, 1, false}};
  auto plain = step_from(rows, {});
  ASSERT_EQ(plain.size(), 2u);
  EXPECT_EQ(plain[0].place, "INBOX");
  EXPECT_EQ(plain[0].unit, "conversations");
  EXPECT_EQ(plain[1].unit, "messages");
  EXPECT_EQ(plain[1].provider, (orvel_api::mail::Count{4, 0}));
  EXPECT_EQ(plain[1].here, (orvel_api::mail::Count{4, 1}));

  auto named = step_from(rows, {{"Label_7", "Receipts"}});
  EXPECT_EQ(named[0].place, "INBOX");
  EXPECT_EQ(named[1].place, "Receipts");
}

TEST(Sha256Hex, KnownDigests) {
  EXPECT_EQ(sha256_hex({}), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  const std::string abc = "abc";
  EXPECT_EQ(sha256_hex({reinterpret_cast<const std::uint8_t*>(abc.data()), abc.size()}),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace orvel_engine::api
