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
  for (int i = 0; i < 5; ++i) p.items.push_back(Item::Rebind{"e" + std::to_string(i), "f" + std::to_string(i)});
  return p;
}

TEST(ReplPage, PackedPagesComeBackWhole) {
  Page big = sample();
  // Enough items that the JSON goes to the compressor in several pieces.
  for (int i = 0; i < 4'000; ++i)
    big.items.push_back(Item::Body{"e" + std::to_string(i), "1", {0, 1, 2}, "message number " + std::to_string(i)});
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

// A page holding one item of every kind.
Page every_kind() {
  Page p;
  p.term = 2;
  p.to = 9;
  p.head = 9;
  Entry entry;
  entry.id = "e1";
  entry.parts.push_back(Part{"1", "text/plain", std::nullopt, 3, true, false, false, std::nullopt});
  Catalog catalog;
  catalog.kind = "imap";
  catalog.imap_mailbox = MailboxDigest{};
  p.items = {
      Item::Rebind{"old", "new"},
      Item::Conversation{"t1", Conversation{"T", 1, "People", false, {"t0"}, {entry, entry}}},
      Item::Conversation{"t2", std::nullopt},
      Item::Body{"e1", "1", {0xff, 0x00, 0x41}, "A"},
      Item::Body{"e1", "2", {}, std::nullopt},
      Item::Catalog{catalog},
      Item::Outcome{"srv-b", 4, 2, Outcome::Conflict, std::nullopt, "e9"},
      Item::Value{{ValueTable::Outbox, {"k"}, *orvel_core::json::parse(R"([1,{"a":"b"}])"), 3, "srv-a", true}},
      Item::Draft{{"d1", 1, orvel_mail::Draft{}, 3, "srv-a", false, 12}},
      Item::Sent{"srv-b", "<m@x>", SentState::Unconfirmed, std::nullopt},
  };
  return p;
}

TEST(ReplPage, ItemsComeBackWhole) {
  const Page page = every_kind();
  auto packed = page.pack();
  ASSERT_TRUE(packed);
  auto back = Page::unpack(*packed, 1 << 20);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, page);
  EXPECT_EQ(*back->pack(), *packed);  // the same page packs to the same bytes
}

TEST(ReplPage, OneBadValueAnywhereRefusesThePage) {
  // Text that is not UTF-8 packs as it is, but a peer's page is read as bytes.
  Page page = every_kind();
  page.items.push_back(Item::Rebind{"caf\xe9", "cafe"});
  auto packed = page.pack();
  ASSERT_TRUE(packed);
  auto got = Page::unpack(*packed, 1 << 20);
  ASSERT_FALSE(got);
  EXPECT_EQ(invalid_text(got.error()), "invalid page");
}

TEST(ReplPage, ValuesNestAtMost127Deep) {
  // The page, its items, the item and the setting row's record make four
  // levels; the row's own arrays make the rest.
  auto page_with_row = [](int depth) {
    return R"({"term":1,"after":0,"to":1,"head":1,"caught_up":true,"items":[{"Value":{"table":"pins","key":[],"row":)" +
           std::string(depth, '[') + std::string(depth, ']') + R"(,"at_ms":1,"server":"s","deleted":false}}]})";
  };
  EXPECT_TRUE(parse<Page>(page_with_row(123)));
  EXPECT_FALSE(parse<Page>(page_with_row(124)));
}

// Python's zlib and json read what this code packs, and this code reads what
// they pack.
TEST(ReplPage, IndependentReaderAndWriter) {
  if (std::system("/usr/bin/python3 -c 'import zlib, json' >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "/usr/bin/python3 is not installed";
  const Page page = sample();
  auto packed = page.pack();
  ASSERT_TRUE(packed);
  auto kinds = every_kind().pack();
  ASSERT_TRUE(kinds);
  // Keys in another order, unknown keys at every level, optional keys left out.
  const std::string entry =
      R"({"label_due":[],"server_attachment":false,"parts":[],"recipients":[],"boxes":["b"],"starred":false,)"
      R"("unread":true,"preview":"p","date_ms":5,"author":"a","order":1,"id":"e1","thread":{"x":[]}})";
  const std::string written =
      R"({"items":[{"Rebind":{"to":"b","from":"a"}},{"Conversation":{"state":{"entries":[)" + entry +
      R"(],"aliases":[],"team":true,"category":"c","last_ms":5,"title":"t","id":"no"},"id":"t1"}},)"
      R"({"Body":{"readable":null,"original":"QUJD","part":"1","entry":"e1","size":3}}],)"
      R"("caught_up":true,"head":9,"to":8,"after":7,"term":2,"extra":[1]})";
  std::string bad_entry = entry;
  bad_entry.replace(bad_entry.find(R"("unread":true)"), 13, R"("unread":1)");
  const std::string deep_bad = R"({"items":[{"Conversation":{"id":"t1","state":{"title":"t","last_ms":5,)"
                               R"("category":"c","team":true,"aliases":[],"entries":[)" +
                               entry + "," + bad_entry + R"(]}}}],"caught_up":true,"head":9,"to":8,"after":7,"term":2})";
  const std::string not_a_page = R"({"term":"x"})";
  const auto ran = orvel_testing::run_program(
      {"/usr/bin/python3", (orvel_testing::source_root() / "tests/formats/repl_page.py").string()},
      "read " + hex(*packed) + "\nitems " + hex(*kinds) + "\nwrite " + written + "\nwrite " + deep_bad +
          "\nwrite " + not_a_page + "\n");
  ASSERT_EQ(ran.status, 0);
  std::istringstream lines(ran.out);
  auto next = [&] {
    std::string line;
    std::getline(lines, line);
    return line;
  };
  EXPECT_EQ(next(), "term after resume atomic to head caught_up items");
  EXPECT_EQ(next(), *json(page));
  const char* described[] = {
      "Rebind from,to",
      "Conversation id,state 2",
      "Conversation id,state gone",
      "Body entry,part,original,readable ff0041",
      "Body entry,part,original,readable -",
      "Catalog kind,name,identity_name,endpoint,hue,filing,archivable,server_caps,imap_mailbox,collections,"
      "retired,label_colors,send_as,write,estimate,counts,checkpoints",
      "Outcome origin,j,term,state,reason,replacement",
      "Value table,key,row,at_ms,server,deleted",
      "Draft id,revision,draft,at_ms,server,deleted,sent",
      "Sent origin,mid,state,failure",
  };
  for (const char* d : described) EXPECT_EQ(next(), d);
  const std::string theirs = next(), theirs_deep_bad = next(), theirs_bad = next();

  auto read = Page::unpack(unhex(theirs), 1 << 20);
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(read->term, 2u);
  EXPECT_EQ(read->after, 7u);
  Entry e;
  e.id = "e1";
  e.order = 1;
  e.author = "a";
  e.date_ms = 5;
  e.preview = "p";
  e.unread = true;
  e.boxes = {"b"};
  const std::vector<Item> items = {
      Item::Rebind{"a", "b"},
      Item::Conversation{"t1", Conversation{"t", 5, "c", true, {}, {e}}},
      Item::Body{"e1", "1", {'A', 'B', 'C'}, std::nullopt},
  };
  EXPECT_EQ(read->items, items);
  for (const std::string& bad : {theirs_deep_bad, theirs_bad}) {
    auto got = Page::unpack(unhex(bad), 1 << 20);
    ASSERT_FALSE(got);
    EXPECT_EQ(invalid_text(got.error()), "invalid page");
  }
}

}  // namespace
}  // namespace orvel_store::repl
