#include "source_imap/wire/repair.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace source_imap::wire {
namespace {

using namespace std::string_literals;

TEST(Scanners, StringAndValueEnds) {
  struct Case {
    const char* name;
    std::string bytes;
    bool complete;
    std::size_t end;
  };
  const std::vector<Case> values = {
      {"empty", "", false, 0},
      {"atom to the end", "abc", true, 3},
      {"atom before space", "abc def", true, 3},
      {"list", "(a (b c)) x", true, 9},
      {"quoted with escape", "\"a\\\"b\" x", true, 6},
      {"quoted broken by CR", "\"ab\r\n", false, 0},
      {"literal", "{3}\r\nabc)", true, 8},
      {"literal past the end", "{9}\r\nabc", false, 0},
      {"literal without digits", "{}\r\nab", false, 0},
      {"unbalanced", "(a b", false, 4},
      {"CR at depth 0", "a\r\n", false, 1},
      {"closing paren first", ")", false, 0},
  };
  for (const auto& c : values) {
    SCOPED_TRACE(c.name);
    const Scan s = value_end(c.bytes, c.bytes.size());
    EXPECT_EQ(s.complete, c.complete);
    EXPECT_EQ(s.end, c.end);
  }
  EXPECT_FALSE(string_end("abc", 3, 3).complete);
  EXPECT_FALSE(string_end("abc", 3, 0).complete);
  const Scan plus = string_end("{2+}\r\nab", 8, 0);
  EXPECT_TRUE(plus.complete);
  EXPECT_EQ(plus.end, 8u);
  EXPECT_FALSE(string_end("{99999999999999999999}\r\n", 24, 0).complete);
}

TEST(RepairStatus, CompletesStatusLinesWithoutText) {
  struct Case {
    const char* name;
    std::string raw;
    bool repaired;
    std::optional<std::string> tag;
    StatusKind kind;
  };
  const std::vector<Case> cases = {
      {"untagged OK", "* OK\r\n", true, std::nullopt, StatusKind::Ok},
      {"untagged OK and space", "* OK \r\n", true, std::nullopt, StatusKind::Ok},
      {"untagged no lower case", "* no\r\n", true, std::nullopt, StatusKind::No},
      {"tagged OK", "G OK\r\n", true, "G", StatusKind::Ok},
      {"tagged BAD", "G BAD\r\n", true, "G", StatusKind::Bad},
      {"untagged BYE", "* BYE\r\n", true, std::nullopt, StatusKind::Bye},
      {"tagged BYE", "G BYE\r\n", false, std::nullopt, StatusKind::Ok},
      {"code and space", "* OK [ALERT] \r\n", true, std::nullopt, StatusKind::Ok},
      {"tagged code and space", "G OK [READ-ONLY] \r\n", true, "G", StatusKind::Ok},
      {"code without space", "* OK [ALERT]\r\n", false, std::nullopt, StatusKind::Ok},
      {"no CRLF", "* OK", false, std::nullopt, StatusKind::Ok},
      {"inner LF", "* OK\n\r\n", false, std::nullopt, StatusKind::Ok},
      {"other word", "* FOO\r\n", false, std::nullopt, StatusKind::Ok},
      {"only CRLF", "\r\n", false, std::nullopt, StatusKind::Ok},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = repair_status(c.raw);
    ASSERT_EQ(st.has_value(), c.repaired);
    if (!st) continue;
    EXPECT_EQ(st->tag, c.tag);
    EXPECT_EQ(st->kind, c.kind);
    EXPECT_EQ(st->text, "...");
  }
  auto coded = repair_status("* OK [UIDVALIDITY 7] \r\n");
  ASSERT_TRUE(coded && coded->code);
  EXPECT_EQ(coded->code->name, "UIDVALIDITY");
  EXPECT_EQ(coded->code->number(), 7u);
}

TEST(PartialLiteral, InsertsTheMissingSpace) {
  const std::string raw = "* 3 FETCH (UID 9 BODY[]<0>{5}\r\nhello)\r\n";
  ASSERT_FALSE(decode_whole(raw));
  auto d = partial_literal(raw, 1000);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->kind, Data::Kind::Fetch);
  EXPECT_EQ(d->number, 3u);
  ASSERT_EQ(d->items.size(), 2u);
  EXPECT_EQ(d->items[1].name, "BODY[]");
  EXPECT_EQ(d->items[1].origin, 0u);
  EXPECT_EQ(d->items[1].value.text, "hello");
  EXPECT_FALSE(partial_literal(raw, raw.size() - 1));
  EXPECT_TRUE(partial_literal(raw, raw.size()));
  EXPECT_FALSE(partial_literal("* 3 FETCH (BODY[]<>{5}\r\nhello)\r\n", 1000));
  EXPECT_FALSE(partial_literal("G 3 FETCH (BODY[]<0>{5}\r\nhello)\r\n", 1000));
}

TEST(Requote, TurnsForbiddenQuotedStringsIntoLiterals) {
  struct Case {
    const char* name;
    std::string raw;
    std::optional<std::string> out;
  };
  const std::vector<Case> cases = {
      {"8-bit byte", "* LIST () \"/\" \"caf\xE9\"\r\n", "* LIST () \"/\" {4}\r\ncaf\xE9\r\n"},
      {"control byte and escape", "a \"x\\\"\x01\" b", "a {3}\r\nx\"\x01 b"},
      {"plain ASCII", "* LIST () \"/\" \"INBOX\"\r\n", std::nullopt},
      {"literal kept", "{3}\r\n\"\xE9\" \"\xE9\"", "{3}\r\n\"\xE9\" {1}\r\n\xE9"},
      {"literal past end", "{9}\r\nab \"\xE9\"", std::nullopt},
      {"brace as byte", "{x} \"\xE9\"", "{x} {1}\r\n\xE9"},
      {"unterminated", "\"\xE9", std::nullopt},
      {"CR inside", "\"\xE9\r\n\"", std::nullopt},
      {"empty", "", std::nullopt},
      {"two rewritten, text between kept", "\"\xE9\" x \"ok\" \"\x01\"\r\n", "{1}\r\n\xE9 x \"ok\" {1}\r\n\x01\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(requote(c.raw), c.out);
  }
  auto list = repaired("* LIST () \"/\" \"caf\xE9\"\r\n");
  ASSERT_TRUE(list);
  EXPECT_EQ(list->kind, Data::Kind::List);
  ASSERT_EQ(list->values.size(), 3u);
  EXPECT_EQ(list->values[2].text, "caf\xE9");
  EXPECT_FALSE(repaired("* LIST () \"/\" \"INBOX\"\r\n"));
}

TEST(RepairedSearch, ReadsSearchLinesByWords) {
  struct Case {
    const char* name;
    std::string raw;
    std::optional<std::vector<uint32_t>> uids;
  };
  const std::vector<Case> cases = {
      {"modseq", "* SEARCH 2 5 (MODSEQ 917)\r\n", std::vector<uint32_t>{2, 5}},
      {"modseq with space", "* SEARCH 2 5 (MODSEQ 917 )\r\n", std::vector<uint32_t>{2, 5}},
      {"empty", "* SEARCH\r\n", std::vector<uint32_t>{}},
      {"odd spacing", "*  search\t3   4 \r\n", std::vector<uint32_t>{3, 4}},
      {"plus sign", "* SEARCH +7\r\n", std::vector<uint32_t>{7}},
      {"zero", "* SEARCH 1 0\r\n", std::nullopt},
      {"too big", "* SEARCH 4294967296\r\n", std::nullopt},
      {"not search", "* ESEARCH 1\r\n", std::nullopt},
      {"no CRLF", "* SEARCH 1", std::nullopt},
      {"not UTF-8", "* SEARCH 1 \xFF\r\n", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = repaired_search(c.raw);
    ASSERT_EQ(d.has_value(), c.uids.has_value());
    if (d) {
      EXPECT_EQ(d->kind, Data::Kind::Search);
      EXPECT_EQ(d->uids, *c.uids);
      EXPECT_FALSE(d->modseq);
    }
  }
}

TEST(ReadDecimal, DigitsOnlyAndWithinTheType) {
  struct Case {
    std::string text;
    bool plus;
    std::optional<uint32_t> small;
    std::optional<uint64_t> large;
  };
  const std::vector<Case> cases = {
      {"0", false, 0u, 0u},
      {"007", false, 7u, 7u},
      {"4294967295", false, 4294967295u, 4294967295u},
      {"4294967296", false, std::nullopt, 4294967296u},
      {"18446744073709551615", false, std::nullopt, UINT64_MAX},
      {"18446744073709551616", false, std::nullopt, std::nullopt},
      {"+5", false, std::nullopt, std::nullopt},
      {"+5", true, 5u, 5u},
      {"+", true, std::nullopt, std::nullopt},
      {"++5", true, std::nullopt, std::nullopt},
      {"", false, std::nullopt, std::nullopt},
      {"1a", false, std::nullopt, std::nullopt},
      {" 1", false, std::nullopt, std::nullopt},
      {"-1", true, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(read_decimal<uint32_t>(c.text, c.plus), c.small);
    EXPECT_EQ(read_decimal<uint64_t>(c.text, c.plus), c.large);
  }
}

}  // namespace
}  // namespace source_imap::wire
