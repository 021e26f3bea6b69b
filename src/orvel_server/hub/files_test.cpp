#include "orvel_server/hub/files.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "orvel_testing/temp_dir.hpp"

namespace orvel_server::hub {
namespace {

using namespace std::chrono_literals;
using Instant = std::chrono::steady_clock::time_point;
constexpr std::uint64_t kMiB = 1024 * 1024;

// A table on a clock the test moves.
struct Table {
  std::shared_ptr<Instant> now = std::make_shared<Instant>(Instant{} + 1000s);
  Files files{[n = now] { return *n; }};
  void advance(std::chrono::seconds d) { *now += d; }
};

// A file of `size` bytes that takes no memory and hardly any disk.
std::filesystem::path sparse(const orvel_testing::TempDir& dir, const std::string& name, std::uint64_t size) {
  auto p = dir / name;
  std::ofstream(p).close();
  std::filesystem::resize_file(p, size);
  return p;
}

TEST(HubFiles, NamesAndMediaTypesAreCleaned) {
  struct Case {
    std::string_view in;
    std::string_view name;
    std::string_view mime;
  };
  const Case cases[] = {
      {"../etc/passwd", "..etcpasswd", "../etc/passwd"},
      {"  \t\x01\x7f \n ", "file", "application/octet-stream"},
      {"  image/png\n", "imagepng", "image/png"},
      {"a\xc2\x85" "b\xc2\x9f" "c", "abc", "abc"},  // C1 controls go too
      {"\xe2\x80\x83report.pdf\xe3\x80\x80", "report.pdf", "report.pdf"},
      {"back\\slash", "backslash", "back\\slash"},
      {"x\xc2\x01\x85y", "xy", "xy"},  // no control is left where bytes meet
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(clean_name(c.in), c.name);
    EXPECT_EQ(clean_mime(c.in), c.mime);
  }
}

TEST(HubFiles, AFileIsTakenOnceWithItsCleanedNameAndType) {
  Table t;
  auto id = t.files.put("../etc/passwd", "  image/png\n", Content::bytes("hello"));
  ASSERT_TRUE(id);
  EXPECT_EQ(id->size(), 32u);
  EXPECT_EQ(id->find_first_not_of("0123456789abcdef"), std::string::npos);
  std::string upper = *id;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  if (upper != *id) {
    EXPECT_FALSE(t.files.take(upper));  // ids compare exactly
  }
  auto got = t.files.take(*id);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->name, "..etcpasswd");
  EXPECT_EQ(got->mime, "image/png");
  EXPECT_EQ(got->bytes, "hello");
  EXPECT_FALSE(t.files.take(*id));
  EXPECT_NE(*t.files.put("a", "b", Content::bytes("x")), *id);
}

TEST(HubFiles, TheLargestFileIsAllowedAndOneByteMoreIsNot) {
  orvel_testing::TempDir dir;
  Table t;
  EXPECT_FALSE(t.files.put("big", "x", Content::bytes(std::string(kLargestFile + 1, 'a'))));
  EXPECT_TRUE(t.files.put("big", "x", Content::bytes(std::string(kLargestFile, 'a'))));
  EXPECT_TRUE(t.files.put("big", "x", Content::file(sparse(dir, "exact", kLargestFile))));
  EXPECT_FALSE(t.files.put("big", "x", Content::file(sparse(dir, "more", kLargestFile + 1))));
  EXPECT_FALSE(t.files.put("none", "x", Content::file(dir / "missing")));
}

TEST(HubFiles, TheTotalHeldIsBoundedUntilEntriesExpire) {
  orvel_testing::TempDir dir;
  Table t;
  for (int i = 0; i < 4; ++i)
    ASSERT_TRUE(t.files.put("part", "x", Content::file(sparse(dir, "p" + std::to_string(i), 50 * kMiB))));
  EXPECT_FALSE(t.files.put("sixty", "x", Content::file(sparse(dir, "sixty", 60 * kMiB))));
  t.advance(100s);
  EXPECT_TRUE(t.files.put("fifty-six", "x", Content::file(sparse(dir, "fifty-six", 56 * kMiB))));
  EXPECT_FALSE(t.files.put("one", "x", Content::bytes("1")));  // exactly 256 MiB held
  t.advance(200s);  // the first four are 300 s old now
  EXPECT_TRUE(t.files.put("sixty", "x", Content::file(dir / "sixty")));
}

TEST(HubFiles, AnEntryExpiresAtItsThreeHundredthSecond) {
  Table t;
  auto id = t.files.put("a", "b", Content::bytes("x"));
  auto kept = t.files.put("a", "b", Content::bytes("y"));
  t.advance(299s);
  EXPECT_TRUE(t.files.take(*kept));
  t.advance(1s);
  EXPECT_FALSE(t.files.take(*id));
}

TEST(HubFiles, AFileDeletedBeforeItsFetchIsGoneForGood) {
  orvel_testing::TempDir dir;
  Table t;
  auto path = dir / "m.eml";
  std::ofstream(path) << "Subject: hi\r\n\r\nbody";
  auto id = t.files.put("m.eml", "message/rfc822", Content::file(path));
  ASSERT_TRUE(id);
  std::filesystem::remove(path);
  EXPECT_FALSE(t.files.take(*id));
  std::ofstream(path) << "again";
  EXPECT_FALSE(t.files.take(*id));

  auto second = t.files.put("m.eml", "message/rfc822", Content::file(path));
  auto got = t.files.take(*second);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->bytes, "again");
  EXPECT_TRUE(std::filesystem::exists(path));  // the table never deletes a file
}

}  // namespace
}  // namespace orvel_server::hub
