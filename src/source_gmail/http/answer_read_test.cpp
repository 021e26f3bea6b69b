#include "source_gmail/http/answer_read.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "source_gmail/answers_decode.hpp"
#include "source_gmail/answers_records.hpp"

namespace source_gmail::http {
namespace {

using orvel_source::SourceError;

HttpAnswer answer(std::string body, bool over = false) {
  HttpAnswer a;
  a.status = 200;
  a.body = std::move(body);
  a.over_limit = over;
  return a;
}

TEST(GmailAnswerBytes, HoldsTheBodyUnderItsLimit) {
  auto exact = bytes(answer("12345"), 5);
  ASSERT_TRUE(exact);
  EXPECT_EQ(*exact, "12345");
  auto over = bytes(answer("123456"), 5);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), SourceError(SourceError::Limit{}));
  // The transport cut the body off at the limit and said so.
  auto cut = bytes(answer("12345", true), 5);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error(), SourceError(SourceError::Limit{}));
  auto empty = bytes(answer(""), 0);
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, "");
}

TEST(GmailAnswerBlank, GivesAnEmptyAnswerItsMeaning) {
  EXPECT_TRUE(blank(""));
  EXPECT_TRUE(blank(" \t\r\n"));
  EXPECT_FALSE(blank(" {} "));
  EXPECT_FALSE(blank("\v"));
  EXPECT_EQ(blank_meaning(true, false), std::optional<std::string_view>("null"));
  EXPECT_EQ(blank_meaning(true, true), std::optional<std::string_view>("null"));
  EXPECT_EQ(blank_meaning(false, true), std::optional<std::string_view>("{}"));
  EXPECT_EQ(blank_meaning(false, false), std::nullopt);
}

TEST(GmailLoneSurrogates, RepairsOnlyUnpairedEscapes) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {"a sound pair", R"("\ud83d\ude00")", std::nullopt},
      {"upper-case pair", R"("\uD83D\uDE00")", std::nullopt},
      {"leading at the end of a string", R"("a\ud83d")", R"("a\ufffd")"},
      {"leading at the very end", R"(\ud83d)", R"(\ufffd)"},
      {"trailing alone", R"("\ude00")", R"("\ufffd")"},
      {"leading before a plain escape", R"("\ud83d\u0041")", R"("\ufffd\u0041")"},
      {"escaped backslash", R"("\\ud83d")", std::nullopt},
      {"next leading judged on its own", R"("\ud800\ud801\udc00")", R"("\ufffd\ud801\udc00")"},
      {"broken escape copied on", R"("\u12")", std::nullopt},
      {"plain text", R"({"a":"b"})", std::nullopt},
      {"empty", "", std::nullopt},
      {"raw UTF-8 untouched", "\"\xF0\x9F\x98\x80\\udc00\"", "\"\xF0\x9F\x98\x80\\ufffd\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<std::string> got = lone_surrogates(c.text);
    EXPECT_EQ(got, c.want);
    if (got) {
      EXPECT_EQ(got->size(), c.text.size());
    }
  }
}

TEST(GmailPrepared, MendsTextTheReaderWouldRefuse) {
  // Broken UTF-8 decodes with a replacement character.
  auto id = decode<Id>("labels.create", prepared(std::string("{\"id\":\"a\xFF" "b\"}")));
  ASSERT_TRUE(id);
  EXPECT_EQ(id->id, "a\xEF\xBF\xBD" "b");
  // A lone surrogate escape is repaired before decoding.
  auto lone = decode<Id>("labels.create", prepared(R"({"id":"x\ud83d"})"));
  ASSERT_TRUE(lone);
  EXPECT_EQ(lone->id, "x\xEF\xBF\xBD");
  // Sound text passes unchanged; other misfits are the decoder's.
  EXPECT_EQ(prepared(R"({"id":"\ud83d\ude00"})"), R"({"id":"\ud83d\ude00"})");
  EXPECT_EQ(prepared("{\"id\":1"), "{\"id\":1");
}

TEST(GmailDecodeValue, ReadsAValueReadBefore) {
  auto v = orvel_core::json::parse(R"({"id":"L1","other":1})");
  ASSERT_TRUE(v);
  auto id = decode_value<Id>("labels.create", *v);
  ASSERT_TRUE(id);
  EXPECT_EQ(id->id, "L1");
  auto bad = orvel_core::json::parse(R"({"id":7})");
  ASSERT_TRUE(bad);
  auto miss = decode_value<Id>("labels.create", *bad);
  ASSERT_FALSE(miss);
  auto* p = std::get_if<SourceError::Provider>(&miss.error().v);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->value.reason, "invalidJsonShape");
  EXPECT_EQ(p->value.at().value_or(""), "labels.create id: the wrong type (integer where a string was expected)");
}

}  // namespace
}  // namespace source_gmail::http
