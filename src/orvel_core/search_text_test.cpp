#include "orvel_core/search_text.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "orvel_core/json/json.hpp"

namespace orvel_core::search_text {
namespace {

Token keyed(std::string key, std::string value, std::size_t start, std::size_t end) {
  return Token{std::move(value), std::move(key), start, end};
}
Token plain(std::string value, std::size_t start, std::size_t end) {
  return Token{std::move(value), std::nullopt, start, end};
}

TEST(SearchText, Tokens) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<Token> tokens;
  };
  const std::vector<Case> cases = {
      {"empty", "", {}},
      {"whitespace only", " \t\u00A0\u3000\n", {}},
      {"keys, phrase, key lower-cased but not the value",
       "from:Ann \"weekly report\" IS:Unread",
       {keyed("from", "Ann", 0, 8), plain("weekly report", 9, 24), keyed("is", "Unread", 25, 34)}},
      {"quoted value keeps its space",
       "subject:\"lunch plans\" x",
       {keyed("subject", "lunch plans", 0, 21), plain("x", 22, 23)}},
      {"unclosed quote runs to the end", "\"open  phrase  ", {plain("open  phrase  ", 0, 15)}},
      {"quote inside a word", "a\"b c\"d e", {plain("a\"b c\"d", 0, 7), plain("e", 8, 9)}},
      {"every outer quote stripped", "\"\"x\"\" k:\"\"", {plain("x", 0, 5), keyed("k", "", 6, 10)}},
      {"a time is plain", "10:30", {plain("10:30", 0, 5)}},
      {"underscore in a key", "my_tag:x", {keyed("my_tag", "x", 0, 8)}},
      {"key before the first colon only", "re:x-1:y", {keyed("re", "x-1:y", 0, 8)}},
      {"negation is plain", "-from:ann", {plain("-from:ann", 0, 9)}},
      {"leading colon is plain", ":x", {plain(":x", 0, 2)}},
      {"quoted key is plain", "\"a:b\"", {plain("a:b", 0, 5)}},
      {"empty value", "from:", {keyed("from", "", 0, 5)}},
      {"non-ASCII letter in a key", "\u00E9t\u00E9:x", {plain("\u00E9t\u00E9:x", 0, 7)}},
      {"Unicode whitespace separates", "a\u2003b", {plain("a", 0, 1), plain("b", 4, 5)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(tokens(c.text), c.tokens);
  }
}

TEST(SearchText, TokenJsonForm) {
  EXPECT_EQ(json::to_text(keyed("is", "unread", 0, 9)),
            R"({"value":"unread","key":"is","start":0,"end":9})");
  EXPECT_EQ(json::to_text(plain("x", 1, 2)), R"({"value":"x","key":null,"start":1,"end":2})");
}

TEST(SearchText, EngineText) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> mine;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"me spread over own addresses",
       "from:me budget",
       {"a@x.org", "b@y.org"},
       "from:a@x.org OR from:b@y.org budget"},
      {"me without own addresses", "from:me budget", {}, "from:me budget"},
      {"me in any case, key lower-cased", "TO:Me", {"a@x.org"}, "to:a@x.org"},
      {"cc", "cc:me", {"a@x.org"}, "cc:a@x.org"},
      {"quoted me", "from:\"me\"", {"a@x.org"}, "from:a@x.org"},
      {"me for another key", "subject:me", {"a@x.org"}, "subject:me"},
      {"not exactly me", "from:meg", {"a@x.org"}, "from:meg"},
      {"negated term left out", "-spam report", {}, "report"},
      {"negated key left out", "-from:ann report", {}, "report"},
      {"a lone minus stays", "- report", {}, "- report"},
      {"unknown is-word alone", "is:important plan", {}, "important plan"},
      {"known is-word kept", "is:UNREAD plan", {}, "is:UNREAD plan"},
      {"every known is-word",
       "is:read is:starred is:unstarred is:waiting is:unanswered",
       {},
       "is:read is:starred is:unstarred is:waiting is:unanswered"},
      {"unknown has-word alone", "has:pdf", {}, "pdf"},
      {"known has-word kept",
       "has:Attachments has:attachment",
       {},
       "has:Attachments has:attachment"},
      {"is value as typed, unquoted", "is:\"Very Important\"", {}, "Very Important"},
      {"empty keyed token left out", "label: x", {}, "x"},
      {"other keys kept raw", "Label:\"to do\" after:2024", {}, "Label:\"to do\" after:2024"},
      {"phrase kept with its quotes", "\"weekly  report\"  x", {}, "\"weekly  report\" x"},
      {"nothing left", "-a from:", {}, ""},
      {"empty", "", {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(engine_text(c.text, c.mine), c.out);
  }
}

TEST(SearchText, UnreadSplitText) {
  struct Case {
    const char* name;
    std::string query;
    std::string text;
    std::optional<std::string> out;
  };
  const std::string t1020(1020, 'a');
  const std::string t1014(1014, 'a');
  const std::vector<Case> cases = {
      {"read split", "is:read from:ann", "from:ann", std::nullopt},
      {"read in any case", "IS:READ", "x", std::nullopt},
      {"the last read-or-unread word decides", "is:read is:unread", "T", "is:unread T"},
      {"unread after read", "is:unread is:read", "T", std::nullopt},
      {"other is-words do not count", "is:read is:starred", "T", std::nullopt},
      {"plain query", "budget", "budget", "is:unread budget"},
      {"empty text", "budget", "", std::nullopt},
      {"text longer than the limit", "", std::string(1025, 'a'), std::nullopt},
      {"result longer than the limit", "", t1020, std::nullopt},
      {"result exactly at the limit", "", t1014, "is:unread " + t1014},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(unread_split_text(c.query, c.text), c.out);
  }
}

}  // namespace
}  // namespace orvel_core::search_text
