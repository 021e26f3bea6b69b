#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <string>

#include "orvel_store/repl.hpp"
#include "orvel_testing/servers.hpp"

namespace orvel_store::repl {
namespace {


std::string hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (const unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}
std::string unhex(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) out += static_cast<char>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16));
  return out;
}

Item item(std::string_view text) { return Item{*orvel_core::json::parse(text)}; }

std::string invalid_text(const Error& e) {
  const auto* i = std::get_if<Error::Invalid>(&e.v);
  return i ? std::string(i->value.view()) : "not Invalid";
}

Page sample() {
  Page p;
  p.term = 3;
  p.after = 12;
  p.resume = "cursor";
  p.atomic = {{0, 2}, {2, 5}};
  p.to = 17;
  p.head = 20;
  p.caught_up = true;
  for (int i = 0; i < 5; ++i) p.items.push_back(item(R"({"k":"e","n":)" + std::to_string(i) + "}"));
  return p;
}

TEST(ReplPage, PackedPagesComeBackWhole) {
  Page big = sample();
  // Enough items that the JSON goes to the compressor in several pieces.
  for (int i = 0; i < 4'000; ++i)
    big.items.push_back(item(R"({"k":"m","text":"message number )" + std::to_string(i) + R"("})"));
  for (const Page& page : {Page{}, sample(), big}) {
    auto packed = page.pack();
    ASSERT_TRUE(packed);
    auto back = Page::unpack(*packed, std::numeric_limits<uint64_t>::max());
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, page);
  }
}

TEST(ReplPage, LimitIsTheInflatedSize) {
  const Page page = sample();
  auto packed = page.pack();
  ASSERT_TRUE(packed);
  const auto text = *json(page);
  EXPECT_TRUE(Page::unpack(*packed, text.size()));
  auto cut = Page::unpack(*packed, text.size() - 1);
  ASSERT_FALSE(cut);
  EXPECT_EQ(invalid_text(cut.error()), "page size");
}

TEST(ReplPage, RefusalsSayWhatWasWrong) {
  auto packed = sample().pack();
  ASSERT_TRUE(packed);
  struct Case {
    const char* name;
    std::string bytes;
    const char* text;
  };
  // (A whole stream of text that is not a page is made by the independent
  // writer below.)
  const Case cases[] = {
      {"not deflate", "\xff\xff\xff\xff garbage", "deflated page"},
      {"stream cut short", packed->substr(0, packed->size() / 2), "deflated page"},
      {"bytes after the stream", *packed + "x", "page size"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = Page::unpack(c.bytes, 1 << 20);
    ASSERT_FALSE(got);
    EXPECT_EQ(invalid_text(got.error()), c.text);
  }
}

TEST(ReplPage, PageJsonKeysAndOrder) {
  Page empty;
  empty.term = 3;
  empty.after = 12;
  empty.to = 12;
  empty.head = 12;
  empty.caught_up = true;
  EXPECT_EQ(*json(empty), R"({"term":3,"after":12,"to":12,"head":12,"caught_up":true,"items":[]})");
  EXPECT_EQ(json(sample()).value().substr(0, 58),
            R"({"term":3,"after":12,"resume":"cursor","atomic":[[0,2],[2,)");
  // An unknown key is skipped; a repeated or missing one refuses the text.
  EXPECT_TRUE(parse<Page>(R"({"term":3,"after":1,"to":1,"head":1,"caught_up":true,"items":[],"x":5})"));
  EXPECT_FALSE(parse<Page>(R"({"term":3,"term":4,"after":1,"to":1,"head":1,"caught_up":true,"items":[]})"));
  EXPECT_FALSE(parse<Page>(R"({"term":3,"after":1,"to":1,"caught_up":true,"items":[]})"));
  auto nulls = parse<Page>(R"({"term":3,"after":1,"seed":null,"to":1,"head":1,"caught_up":true,"items":[]})");
  ASSERT_TRUE(nulls);
  EXPECT_EQ(nulls->seed, std::nullopt);
}

TEST(ReplPage, SeedCursorText) {
  const auto fresh = SeedCursor::fresh("imap:one", 4, 90);
  const std::string text = *json(fresh);
  EXPECT_EQ(text, R"({"version":1,"account":)" + std::to_string(account_hash("imap:one")) +
                      R"(,"term":4,"upper":90,"phase":"Threads","date":9223372036854775807,)"
                      R"("seq":9223372036854775807,"remaining":268435456})");
  // FNV-1a of the empty text is the offset basis; of "a" the known value.
  EXPECT_EQ(account_hash(""), 14695981039346656037ULL);
  EXPECT_EQ(account_hash("a"), 0xaf63dc4c8601ec8cULL);
  auto back = parse<SeedCursor>(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*json(*back), text);

  std::string spaced = text;
  spaced.replace(spaced.find(':'), 1, ": ");
  auto with_space = parse<SeedCursor>(spaced);
  EXPECT_TRUE(!with_space || *json(*with_space) != spaced);  // reads, but is not the writer's text
  std::string lower = text;
  lower.replace(lower.find("Threads"), 7, "threads");
  EXPECT_FALSE(parse<SeedCursor>(lower));
  EXPECT_FALSE(parse<SeedCursor>(text.substr(0, text.size() - 1) + R"(,"x":1})"));
  std::string missing = text;
  missing.erase(missing.find(R"(,"remaining")"));
  EXPECT_FALSE(parse<SeedCursor>(missing + "}"));
}

// Python's zlib and json read what this code packs, and this code reads what
// they pack.
TEST(ReplPage, IndependentReaderAndWriter) {
  if (std::system("/usr/bin/python3 -c 'import zlib, json' >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "/usr/bin/python3 is not installed";
  const Page page = sample();
  auto packed = page.pack();
  ASSERT_TRUE(packed);
  const std::string written =
      R"({"items":[{"k":"e"}],"caught_up":true,"head":9,"to":8,"after":7,"term":2,"extra":[1]})";
  const std::string not_a_page = R"({"term":"x"})";
  const auto ran = orvel_testing::run_program(
      {"/usr/bin/python3", (orvel_testing::source_root() / "tests/formats/repl_page.py").string()},
      "read " + hex(*packed) + "\nwrite " + written + "\nwrite " + not_a_page + "\n");
  ASSERT_EQ(ran.status, 0);
  std::istringstream lines(ran.out);
  std::string keys, text, theirs, theirs_bad;
  std::getline(lines, keys);
  std::getline(lines, text);
  std::getline(lines, theirs);
  std::getline(lines, theirs_bad);
  EXPECT_EQ(keys, "term after resume atomic to head caught_up items");
  EXPECT_EQ(text, *json(page));

  auto read = Page::unpack(unhex(theirs), 1 << 20);
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(read->term, 2u);
  EXPECT_EQ(read->after, 7u);
  EXPECT_EQ(read->items.size(), 1u);
  auto bad = Page::unpack(unhex(theirs_bad), 1 << 20);
  ASSERT_FALSE(bad);
  EXPECT_EQ(invalid_text(bad.error()), "invalid page");
}

}  // namespace
}  // namespace orvel_store::repl
