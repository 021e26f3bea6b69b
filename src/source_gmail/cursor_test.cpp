#include "source_gmail/cursor.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace source_gmail {
namespace {

using orvel_source::PageEnd;
using orvel_source::SourceError;

std::string written(Cursor c) {
  auto end = more(std::move(c));
  EXPECT_TRUE(end);
  if (!end) return {};
  auto* m = std::get_if<PageEnd::More>(&end->v);
  EXPECT_NE(m, nullptr);
  return m ? m->value : std::string();
}

Cursor read_ok(std::string_view text) {
  auto c = Cursor::read(text);
  EXPECT_TRUE(c) << text << ": " << (c ? "" : c.error());
  return c ? *c : Cursor();
}

TEST(Cursor, EveryVariantWritesItsExactText) {
  struct Case {
    const char* name;
    Cursor cursor;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"scan first page", Cursor::Scan{Pass::Inbox, "g1", "100", std::nullopt},
       R"({"Scan":{"pass":"Inbox","generation":"g1","base":"100","page":null}})"},
      {"scan with token", Cursor::Scan{Pass::Starred, "g1", "100", "tok"},
       R"({"Scan":{"pass":"Starred","generation":"g1","base":"100","page":"tok"}})"},
      {"chunk", Cursor::Chunk{Pass::All, "g1", "100", std::nullopt, {{"m1", "t1"}, {"m2", "t2"}}},
       R"({"Chunk":{"pass":"All","generation":"g1","base":"100","page":null,"ids":[{"id":"m1","threadId":"t1"},{"id":"m2","threadId":"t2"}]}})"},
      {"history plain", Cursor::History{"55", std::nullopt, 0, std::nullopt, std::nullopt},
       R"({"History":{"start":"55","page":null,"skip":0,"after":null,"generation":null}})"},
      {"history inside a page",
       Cursor::History{"55", "p2", 0, std::pair<uint64_t, std::string>{9, "m7"}, "g2"},
       R"({"History":{"start":"55","page":"p2","skip":0,"after":[9,"m7"],"generation":"g2"}})"},
      {"sweep", Cursor::Sweep{"g3", "77"}, R"({"Sweep":{"generation":"g3","head":"77"}})"},
      {"relist", Cursor::Relist{"g4", "88", {"Label_1", "INBOX"}, 2, std::nullopt, {{"m1", "t1"}}},
       R"({"Relist":{"generation":"g4","base":"88","labels":["Label_1","INBOX"],"at":2,"page":null,"fetch":[{"id":"m1","threadId":"t1"}]}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text = written(c.cursor);
    EXPECT_EQ(text, c.text);
    EXPECT_EQ(read_ok(text), c.cursor);
    EXPECT_EQ(written(read_ok(text)), text);
  }
}

TEST(Cursor, TextsAreEscaped) {
  std::string odd = "a\"b\\c\b\t\n\f\r\x01\x1f/\xc3\xa9";
  std::string text = written(Cursor::Sweep{odd, "1"});
  EXPECT_EQ(text, R"({"Sweep":{"generation":"a\"b\\c\b\t\n\f\r\u0001\u001f/)"
                  "\xc3\xa9"
                  R"(","head":"1"}})");
  EXPECT_EQ(read_ok(text), Cursor(Cursor::Sweep{odd, "1"}));
}

TEST(Cursor, TextThatIsNotUtf8CannotBeWritten) {
  auto end = more(Cursor::Sweep{"g", "\xff"});
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error(), SourceError(SourceError::Protocol{}));
}

TEST(Cursor, ReadingFillsWhatMayBeMissing) {
  struct Case {
    const char* name;
    std::string text;
    Cursor want;
  };
  const std::vector<Case> cases = {
      {"scan without pass lists all mail", R"({"Scan":{"generation":"g","base":"1"}})",
       Cursor::Scan{Pass::All, "g", "1", std::nullopt}},
      {"chunk without pass", R"({"Chunk":{"generation":"g","base":"1","page":"p","ids":[]}})",
       Cursor::Chunk{Pass::All, "g", "1", "p", {}}},
      {"page null and missing alike",
       R"({"Scan":{"pass":"Inbox","generation":"g","base":"1","page":null}})",
       Cursor::Scan{Pass::Inbox, "g", "1", std::nullopt}},
      {"history with only start and skip", R"({"History":{"start":"5","skip":0}})",
       Cursor::History{"5", std::nullopt, 0, std::nullopt, std::nullopt}},
      {"skip of 7 reads as 0", R"({"History":{"start":"5","skip":7}})",
       Cursor::History{"5", std::nullopt, 0, std::nullopt, std::nullopt}},
      {"relist without page",
       R"({"Relist":{"generation":"g","base":"1","labels":[],"at":0,"fetch":[]}})",
       Cursor::Relist{"g", "1", {}, 0, std::nullopt, {}}},
      {"members in another order", R"({"Sweep":{"head":"9","generation":"g"}})",
       Cursor::Sweep{"g", "9"}},
      {"unknown members inside are skipped",
       R"({"Sweep":{"generation":"g","x":1,"y":[1,{"z":null}],"w":{"a":"b"},"head":"9"}})",
       Cursor::Sweep{"g", "9"}},
      {"white space around and between tokens",
       " \t\n{ \"Sweep\" :\r{ \"generation\" : \"g\" , \"head\":\"9\" } }\n ",
       Cursor::Sweep{"g", "9"}},
      {"id without thread", R"({"Chunk":{"generation":"g","base":"1","ids":[{"id":"m"}]}})",
       Cursor::Chunk{Pass::All, "g", "1", std::nullopt, {{"m", ""}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_ok(c.text), c.want);
  }
}

TEST(Cursor, SkipIsWrittenAsZeroWhateverItWas) {
  EXPECT_EQ(written(read_ok(R"({"History":{"start":"5","skip":7}})")),
            R"({"History":{"start":"5","page":null,"skip":0,"after":null,"generation":null}})");
  EXPECT_EQ(written(Cursor::History{"5", std::nullopt, 3, std::nullopt, std::nullopt}),
            R"({"History":{"start":"5","page":null,"skip":0,"after":null,"generation":null}})");
}

TEST(Cursor, WrittenTextKeepsDeclaredOrderAfterAnyOrderRead) {
  auto c = read_ok(
      R"({"Relist":{"fetch":[],"page":"p","at":3,"labels":["A"],"base":"2","generation":"g"}})");
  EXPECT_EQ(
      written(c),
      R"({"Relist":{"generation":"g","base":"2","labels":["A"],"at":3,"page":"p","fetch":[]}})");
}

TEST(Cursor, UnreadableTexts) {
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"empty", ""},
      {"cut short", R"({"Sweep":{"generation":"g","head":"9"})"},
      {"bare variant name", R"("Scan")"},
      {"unknown variant", R"({"Front":{"generation":"g","head":"9"}})"},
      {"variant name in another case", R"({"sweep":{"generation":"g","head":"9"}})"},
      {"a second top-level member", R"({"Sweep":{"generation":"g","head":"9"},"x":1})"},
      {"empty object", R"({})"},
      {"variant holding a string", R"({"Sweep":"x"})"},
      {"variant holding a number", R"({"Sweep":1})"},
      {"variant holding a boolean", R"({"Sweep":true})"},
      {"variant holding null", R"({"Sweep":null})"},
      {"trailing text", R"({"Sweep":{"generation":"g","head":"9"}}x)"},
      {"two documents", R"({"Sweep":{"generation":"g","head":"9"}} {})"},
      {"sweep without head", R"({"Sweep":{"generation":"g"}})"},
      {"history without skip", R"({"History":{"start":"5"}})"},
      {"history without start", R"({"History":{"skip":0}})"},
      {"scan without base", R"({"Scan":{"generation":"g"}})"},
      {"chunk without ids", R"({"Chunk":{"generation":"g","base":"1"}})"},
      {"relist without fetch", R"({"Relist":{"generation":"g","base":"1","labels":[],"at":0}})"},
      {"relist without at", R"({"Relist":{"generation":"g","base":"1","labels":[],"fetch":[]}})"},
      {"a field twice", R"({"Sweep":{"generation":"g","head":"9","head":"9"}})"},
      {"pass in lower case", R"({"Scan":{"pass":"inbox","generation":"g","base":"1"}})"},
      {"pass as a number", R"({"Scan":{"pass":0,"generation":"g","base":"1"}})"},
      {"a number for a text", R"({"Sweep":{"generation":"g","head":9}})"},
      {"after of one element", R"({"History":{"start":"5","skip":0,"after":[1]}})"},
      {"after of three elements", R"({"History":{"start":"5","skip":0,"after":[1,"m","x"]}})"},
      {"after with a negative number", R"({"History":{"start":"5","skip":0,"after":[-1,"m"]}})"},
      {"after with the string first", R"({"History":{"start":"5","skip":0,"after":["m",1]}})"},
      {"after as an object", R"({"History":{"start":"5","skip":0,"after":{"a":1}}})"},
      {"skip negative", R"({"History":{"start":"5","skip":-1}})"},
      {"skip above 64 bits", R"({"History":{"start":"5","skip":18446744073709551616}})"},
      {"at as a fraction",
       R"({"Relist":{"generation":"g","base":"1","labels":[],"at":1.5,"fetch":[]}})"},
      {"at negative", R"({"Relist":{"generation":"g","base":"1","labels":[],"at":-1,"fetch":[]}})"},
      {"labels holding a number",
       R"({"Relist":{"generation":"g","base":"1","labels":[1],"at":0,"fetch":[]}})"},
      {"ids holding a text", R"({"Chunk":{"generation":"g","base":"1","ids":["m"]}})"},
      {"id without its id", R"({"Chunk":{"generation":"g","base":"1","ids":[{"threadId":"t"}]}})"},
  };
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(Cursor::read(text)) << text;
  }
}

TEST(Cursor, SkipAtTheLargest64BitValueReads) {
  EXPECT_TRUE(Cursor::read(R"({"History":{"start":"5","skip":18446744073709551615}})"));
}

TEST(Cursor, NewGenerationsAreVersion4UuidTexts) {
  std::string a = new_generation();
  std::string b = new_generation();
  EXPECT_NE(a, b);
  ASSERT_EQ(a.size(), 36u);
  for (size_t i = 0; i < a.size(); ++i) {
    SCOPED_TRACE(i);
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      EXPECT_EQ(a[i], '-');
    } else {
      EXPECT_TRUE((a[i] >= '0' && a[i] <= '9') || (a[i] >= 'a' && a[i] <= 'f')) << a;
    }
  }
  EXPECT_EQ(a[14], '4');
  EXPECT_NE(std::string("89ab").find(a[19]), std::string::npos) << a;
}

TEST(Cursor, RelistLabels) {
  struct Case {
    const char* name;
    std::set<std::string> known;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"none known",
       {},
       {"INBOX", "UNREAD", "STARRED", "SENT", "DRAFT", "SPAM", "TRASH", "IMPORTANT"}},
      {"known ascending, chat left out, system ones not repeated",
       {"Label_2", "CHAT", "INBOX", "Label_1", "TRASH", "CATEGORY_SOCIAL"},
       {"CATEGORY_SOCIAL", "INBOX", "Label_1", "Label_2", "TRASH", "UNREAD", "STARRED", "SENT",
        "DRAFT", "SPAM", "IMPORTANT"}},
      {"lower-case names are other labels",
       {"inbox"},
       {"inbox", "INBOX", "UNREAD", "STARRED", "SENT", "DRAFT", "SPAM", "TRASH", "IMPORTANT"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(relist_labels(c.known), c.want);
  }
}

}  // namespace
}  // namespace source_gmail
