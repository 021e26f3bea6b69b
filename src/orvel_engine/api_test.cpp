#include "orvel_engine/api.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "orvel_api/state.hpp"
#include "orvel_core/json/json.hpp"
#include "orvel_engine/log.hpp"
#include "orvel_store/error.hpp"
#include "orvel_store/salvage.hpp"
#include "orvel_store/store.hpp"
#include "orvel_store/testing.hpp"
#include "orvel_testing/temp_dir.hpp"

namespace orvel_engine::api {
namespace api_test {

namespace fs = std::filesystem;

struct TempDir {
  orvel_testing::TempDir tmp{"orvel-api"};
  fs::path path = tmp.path();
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
      {"two signs", "+-5\na\nb\n", std::nullopt},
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

// ---- profile folders in the states a host may find them in ----

using Prepare = std::function<void(const fs::path&)>;

void nothing(const fs::path&) {}

void this_builds_profile(const fs::path& dir) {
  auto store = orvel_store::Store::create(dir, std::nullopt, false);
  ASSERT_TRUE(store) << store.error().message();
}

// Relabels the profile in `dir` as `version`, with the given minimum reader
// version (none: the compatibility table is dropped).
void relabel(const fs::path& dir, std::int32_t version, std::optional<std::int32_t> min_reader) {
  auto c = orvel_store::testing::raw(dir / "orvel.sqlite");
  if (min_reader) {
    ASSERT_TRUE(c.execute("UPDATE schema_compat SET min_reader=?1", *min_reader));
  } else {
    ASSERT_TRUE(c.batch("DROP TABLE schema_compat"));
  }
  ASSERT_TRUE(c.batch("PRAGMA user_version=" + std::to_string(version)));
}

// A profile of this build relabelled.
Prepare versioned(std::int32_t version, std::optional<std::int32_t> min_reader) {
  return [=](const fs::path& dir) {
    this_builds_profile(dir);
    relabel(dir, version, min_reader);
  };
}

void write_file(const fs::path& file, const std::string& bytes) {
  std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
}

void not_a_database(const fs::path& dir) {
  std::string junk;
  for (int i = 0; i < 512; ++i) junk += "this is no database ";
  write_file(dir / "orvel.sqlite", junk);
}

void empty_database_file(const fs::path& dir) { write_file(dir / "orvel.sqlite", ""); }

// A real profile whose file header has been overwritten.
void damaged_header(const fs::path& dir) {
  this_builds_profile(dir);
  std::fstream f(dir / "orvel.sqlite", std::ios::binary | std::ios::in | std::ios::out);
  const std::string zeros(100, '\0');
  f.write(zeros.data(), static_cast<std::streamsize>(zeros.size()));
}

// `n` IMAP accounts, written straight into the tables the count reads.
Prepare with_accounts(int n) {
  return [=](const fs::path& dir) {
    this_builds_profile(dir);
    auto c = orvel_store::testing::raw(dir / "orvel.sqlite");
    for (int i = 0; i < n; ++i) {
      const std::string id = "acct-" + std::to_string(i);
      ASSERT_TRUE(c.execute(
          "INSERT INTO accounts(id,name,kind,identity_name,endpoint,hue,filing,archivable) "
          "VALUES(?1,?1,'imap','Someone',NULL,0.5,'folders',1)",
          id));
      ASSERT_TRUE(c.execute(
          "INSERT INTO imap_accounts(a,host,port,tls,username,test_ca,credential,fixture_file,"
          "server_caps) VALUES(?1,'imap.example.org',993,'tls','someone',NULL,?1,0,'IMAP4rev1')",
          id));
    }
  };
}

// A failed repair's marker, left the way the store leaves it.
Prepare after_failed_repair(Prepare then) {
  return [=](const fs::path& dir) {
    then(dir);
    orvel_store::salvage::mark_failed(dir, orvel_store::Error(orvel_store::Error::Invalid{"x"}));
  };
}

// The folder's file names, to see that a check leaves nothing behind.
std::vector<std::string> listing(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

std::string shown(const CheckOutcome& o) {
  return std::visit(
      [](const auto& c) -> std::string {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, CheckOutcome::NoStore>) {
          return "no store";
        } else if constexpr (std::is_same_v<C, CheckOutcome::Readable>) {
          return "readable " + std::to_string(c.version);
        } else if constexpr (std::is_same_v<C, CheckOutcome::Newer>) {
          return "newer " + std::to_string(c.version) + " " + std::to_string(c.supported);
        } else {
          return "not a store";
        }
      },
      o.v);
}

std::string shown(const std::optional<orvel_api::profile::StartFailure>& f) {
  return f ? orvel_core::json::debug_text(*f) : "nothing";
}

TEST(CheckProfile, JudgesTheDatabaseByItsVersion) {
  struct Case {
    const char* name;
    Prepare setup;
    CheckOutcome want;
  };
  const std::vector<Case> cases = {
      {"new empty folder", nothing, {CheckOutcome::NoStore{}}},
      {"this build's profile", this_builds_profile, {CheckOutcome::Readable{25}}},
      {"oldest version", versioned(1, std::nullopt), {CheckOutcome::Readable{1}}},
      {"newer without a minimum reader", versioned(26, std::nullopt), {CheckOutcome::Newer{26, 25}}},
      {"newer that allows this build", versioned(30, 25), {CheckOutcome::Readable{30}}},
      {"newer that needs a newer reader", versioned(26, 26), {CheckOutcome::Newer{26, 25}}},
      {"version 0", versioned(0, std::nullopt), {CheckOutcome::NotAStore{}}},
      {"negative version", versioned(-3, 1), {CheckOutcome::NotAStore{}}},
      {"not a database", not_a_database, {CheckOutcome::NotAStore{}}},
      {"empty database file", empty_database_file, {CheckOutcome::NotAStore{}}},
      {"damaged header", damaged_header, {CheckOutcome::NotAStore{}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    orvel_store::testing::TempDir dir;
    c.setup(dir.path());
    const auto before = listing(dir.path());
    const auto got = check_profile(dir.path());
    EXPECT_EQ(shown(got), shown(c.want));
    // Read quietly: no companion file, no lock file made.
    EXPECT_EQ(listing(dir.path()), before);
  }
}

TEST(CheckProfile, MissingFolderHasNoStore) {
  orvel_store::testing::TempDir dir;
  EXPECT_EQ(shown(check_profile(dir / "not" / "there")), "no store");
}

TEST(CheckProfile, ReadsWhileAnotherProcessWrites) {
  orvel_store::testing::TempDir dir;
  auto writer = orvel_store::Store::create(dir.path(), std::nullopt, false);
  ASSERT_TRUE(writer) << writer.error().message();
  EXPECT_EQ(shown(check_profile(dir.path())), "readable 25");
  EXPECT_EQ(shown(start_failure(dir.path())), "nothing");
  EXPECT_TRUE(writer->holds_lock());
}

TEST(StartFailure, ReasonsInOrder) {
  using SF = orvel_api::profile::StartFailure;
  struct Case {
    const char* name;
    Prepare setup;
    bool disk_full;
    std::optional<SF> want;
  };
  const std::vector<Case> cases = {
      {"new empty folder", nothing, false, std::nullopt},
      {"this build's profile", this_builds_profile, false, std::nullopt},
      {"newer that allows this build", versioned(30, 25), false, std::nullopt},
      {"newer version", versioned(26, std::nullopt), false, SF{SF::NewerVersion{26, 25}}},
      {"not a database", not_a_database, false, SF{SF::NotAStore{}}},
      {"version 0", versioned(0, std::nullopt), false, SF{SF::NotAStore{}}},
      {"failed repair", after_failed_repair(this_builds_profile), false,
       SF{SF::Unrepairable{"check"}}},
      {"failed repair hides a newer version", after_failed_repair(versioned(26, std::nullopt)),
       false, SF{SF::Unrepairable{"check"}}},
      {"failed repair on a file that is no database", after_failed_repair(not_a_database), false,
       SF{SF::Unrepairable{"check"}}},
      {"full disk, new folder", nothing, true, SF{SF::DiskFull{}}},
      {"full disk hides a failed repair", after_failed_repair(versioned(26, std::nullopt)), true,
       SF{SF::DiskFull{}}},
      {"full disk hides a file that is no database", not_a_database, true, SF{SF::DiskFull{}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    orvel_store::testing::TempDir dir;
    c.setup(dir.path());
    const auto before = listing(dir.path());
    orvel_api::state::DISK_FULL = c.disk_full;
    const auto got = start_failure(dir.path());
    orvel_api::state::DISK_FULL = false;
    EXPECT_EQ(shown(got), shown(c.want));
    // The space probe removes its file again.
    EXPECT_EQ(listing(dir.path()), before);
  }
}

TEST(StartFailure, MissingFolderMayStart) {
  orvel_store::testing::TempDir dir;
  const auto missing = dir / "not-yet";
  EXPECT_EQ(shown(start_failure(missing)), "nothing");
  EXPECT_FALSE(fs::exists(missing));  // no probe where there is no folder
}

TEST(ProfileFacts, CountsAccountsAndReadsTheSignInNote) {
  using F = orvel_api::profile::FailedSignIn;
  using PF = orvel_api::profile::ProfileFacts;
  const std::string note = "1700000000000\ngoogle\nauthRequired\nSign in again.\n";
  const F failed{1700000000000, "google", "authRequired", "Sign in again."};
  struct Case {
    const char* name;
    Prepare setup;
    std::optional<std::string> note;
    PF want;
  };
  const std::vector<Case> cases = {
      {"new empty folder", nothing, std::nullopt, PF{std::nullopt, 0}},
      {"new folder with a note", nothing, note, PF{failed, 0}},
      {"profile without accounts", this_builds_profile, std::nullopt, PF{std::nullopt, 0}},
      {"one account", with_accounts(1), std::nullopt, PF{std::nullopt, 1}},
      {"three accounts and a note", with_accounts(3), note, PF{failed, 3}},
      {"malformed note", with_accounts(2), std::string("soon\ngoogle\nx\n"), PF{std::nullopt, 2}},
      {"not a database counts 0", not_a_database, note, PF{failed, 0}},
      {"accounts of a newer version that allows this build",
       [](const fs::path& dir) {
         with_accounts(2)(dir);
         relabel(dir, 30, 25);
       },
       std::nullopt, PF{std::nullopt, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    orvel_store::testing::TempDir dir;
    c.setup(dir.path());
    if (c.note) write_file(dir / "sign-in-failed", *c.note);
    const auto before = listing(dir.path());
    const auto got = profile_facts(dir.path());
    EXPECT_EQ(orvel_core::json::debug_text(got), orvel_core::json::debug_text(c.want));
    EXPECT_EQ(listing(dir.path()), before);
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

}  // namespace api_test
}  // namespace orvel_engine::api
