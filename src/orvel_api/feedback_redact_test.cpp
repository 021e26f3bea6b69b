#include "orvel_api/feedback_redact.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvel_api::feedback {
namespace {

struct Case {
  const char* name;
  std::string line;
  std::string want;
};

void check(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(redact(c.line), c.want);
  }
}

TEST(Redact, HomeFolders) {
  check({
      {"home", "open /home/someone/notes failed", "open /home/[user]/notes failed"},
      {"mac", "read /Users/jane/Library failed", "read /Users/[user]/Library failed"},
      {"windows", "C:\\Users\\someone\\file", "C:\\Users\\[user]\\file"},
      {"already hidden", "/home/[user]/x", "/home/[user]/x"},
      {"name to the end", "cd /home/someone", "cd /home/[user]"},
      {"name ends at a comma", "in /home/someone, then", "in /home/[user], then"},
      {"empty name", "/home/ is empty", "/home/ is empty"},
      {"two paths", "/home/a/x and /home/bb/y", "/home/[user]/x and /home/[user]/y"},
  });
}

TEST(Redact, WebAddresses) {
  check({
      {"query and fragment", "GET https://example.org/path?q=1&x=2#frag next",
       "GET https://example.org/path?[hidden] next"},
      {"fragment alone", "see https://example.org/a#top", "see https://example.org/a?[hidden]"},
      {"no query", "see https://example.org/a/b now", "see https://example.org/a/b now"},
      {"ends at white space", "a://x?y\tz?w", "a://x?[hidden]\tz?w"},
  });
}

TEST(Redact, Credentials) {
  check({
      {"bearer then the key", "Authorization: Bearer abc.def", "Authorization: [hidden]"},
      {"lower-case bearer", "sent bearer abc123 ok", "sent bearer [token] ok"},
      {"basic up to a comma", "Basic dXNlcjpwYXNz, retrying", "Basic [token], retrying"},
      {"nothing after", "Bearer ", "Bearer "},
      {"capitals are another word", "BEARER abc", "BEARER abc"},
      {"smtp plain login", "C: AUTH PLAIN AHVzZXIAcGFzcw== sent", "C: AUTH PLAIN [token] sent"},
      {"imap plain login", "a1 AUTHENTICATE PLAIN AHVzZXIAcGFzcw==", "a1 AUTHENTICATE PLAIN [token]"},
      {"plain login in lower case", "auth plain AHVzZXIAcGFzcw==", "auth plain [token]"},
      {"plain login up to a comma", "sent AUTH PLAIN AHU=, then", "sent AUTH PLAIN [token], then"},
      {"plain login without the text", "AUTH PLAIN ", "AUTH PLAIN "},
      {"other mechanisms stay", "AUTH LOGIN then", "AUTH LOGIN then"},
      {"plain inside a word", "xauth plain abc", "xauth plain abc"},
      {"password then a word", "login with password hunter2 failed", "login with password [hidden] failed"},
      {"password in capitals", "PASSWORD hunter2", "PASSWORD [hidden]"},
      {"passwd then a word", "passwd s3cret, retrying", "passwd [hidden], retrying"},
      {"password, spaces and an equals sign", "password = hunter2", "password = [hidden]"},
      {"password, spaces and a colon", "Password : hunter2", "Password : [hidden]"},
      {"password at the end", "password ", "password "},
      {"password inside a word", "mypassword hunter2", "mypassword hunter2"},
      {"password placeholder stays", "password [hidden]", "password [hidden]"},
      {"password as a key stays one placeholder", "password=hunter2", "password=[hidden]"},
  });
}

TEST(Redact, SensitiveKeys) {
  check({
      {"three digits stay", "code=200", "code=200"},
      {"four digits hidden", "code=2000", "code=[hidden]"},
      {"key inside a word", "photo=x", "photo=x"},
      {"small number after spaces", "cc= 12 ", "cc= 12 "},
      {"up to a delimiter, spaces kept", "subject:   Hi there; next", "subject:   [hidden]; next"},
      {"query-like pairs", "token=abc&user=bob", "token=[hidden]&user=[hidden]"},
      {"any letter case", "USER=bob", "USER=[hidden]"},
      {"longer key", "username=bob", "username=[hidden]"},
      {"underscore before", "display_name=Jo", "display_name=[hidden]"},
      {"key with a space, one placeholder", "display name: Jo", "display name: [hidden]"},
      {"empty value", "to= ;x", "to= ;x"},
      {"json member", R"({"subject":"Hello there","id":5})", R"({"[text]":[hidden],"[text]":5})"},
      {"json member with a space", R"("password": "hunter2", next)", R"("[text]": [hidden], next)"},
      {"from with an address", "from: Some One <some@example.org>", "from: [hidden]"},
  });
}

TEST(Redact, Quotations) {
  check({
      {"apostrophes in words", "it's the cat's", "it's the cat's"},
      {"single quotes", "say 'hi' now", "say '[text]' now"},
      {"unmatched", "say 'hi now", "say 'hi now"},
      {"closing apostrophe before a letter", "'tis John's hat'", "'tis John's hat'"},
      {"double quotes", "got \"a b\" back", "got \"[text]\" back"},
      {"guillemets", "\u00abx\u00bb", "\u00ab[text]\u00bb"},
      {"curly single", "\u2018x y\u2019", "\u2018[text]\u2019"},
      {"curly double", "a \u201cquoted\u201d b", "a \u201c[text]\u201d b"},
      {"empty", "\"\" ''", "\"\" ''"},
      {"placeholders stay", "'[token]' \"[address]\"", "'[token]' \"[address]\""},
      {"after a non-ASCII letter no quote", "caf\u00e9's 'x'", "caf\u00e9's '[text]'"},
      {"closer before a non-ASCII letter", "'a'\u00e9 b", "'a'\u00e9 b"},
  });
}

TEST(Redact, Addresses) {
  check({
      {"plain", "mail a.b+c@example.org now", "mail [address] now"},
      {"encoded at sign", "mail someone%40example.com now", "mail [address] now"},
      {"trailing dot", "to x@host.com.", "to [address]."},
      {"no dot", "a@localhost", "a@localhost"},
      {"one-letter label", "a@example.c", "a@example.c"},
      {"digit in the label", "a@example.c0m", "a@example.c0m"},
      {"no local part", "@example.com", "@example.com"},
  });
}

TEST(Redact, DisplayNames) {
  check({
      {"two names", "Some One <a@b.org>, Other <c@d.org>",
       "[name] <[address]>, [name] <[address]>"},
      {"inside parentheses", "sent (Some One <some@example.org>) ok",
       "sent ([name] <[address]>) ok"},
      {"no name", "<a@b.org>", "<[address]>"},
      // The '[' of a placeholder ends the name before it; the walk goes on
      // past each address, so it ends.
      {"after a bracket", "x [y <a@b.org>", "x [[name] <[address]>"},
  });
}

TEST(Redact, TokenWords) {
  check({
      {"hex", "id deadbeef0123456789abcdef0123456789abcdef done", "id [token] done"},
      {"letters only", "id " + std::string(40, 'q') + " done", "id " + std::string(40, 'q') + " done"},
      {"23 characters", "id abcdefghij0123456789abc done", "id abcdefghij0123456789abc done"},
      {"24 characters", "id abcdefghij0123456789abcd done", "id [token] done"},
      {"word characters", "k: a/b+c-d_e~f=g0123456789xyz", "k: [token]"},
      {"= is a word character", "k=a/b+c-d_e~f=g0123456789xyz", "[token]"},
      {"a dot ends a word", "abcdefghij0123.456789abcdefgh", "abcdefghij0123.456789abcdefgh"},
  });
}

TEST(Redact, Length) {
  const std::string ellipsis = "\u2026";
  std::string e250;
  for (int i = 0; i < 250; ++i) e250 += "\u00e9";
  std::string e199;
  for (int i = 0; i < 199; ++i) e199 += "\u00e9";
  check({
      {"250 characters", std::string(250, 'a'), std::string(199, 'a') + ellipsis},
      {"200 characters", std::string(200, 'a'), std::string(200, 'a')},
      {"201 characters", std::string(201, 'a'), std::string(199, 'a') + ellipsis},
      {"counted in characters", e250, e199 + ellipsis},
      {"empty", "", ""},
  });
}

TEST(Redact, InputNotUtf8) {
  // Log text is UTF-8, but a stray byte must not break the walk.
  const std::string line = "x\xff 'a\xc3' /home/\xe2\x82/y";
  const std::string out = redact(line);
  EXPECT_EQ(out, "x\xff '[text]' /home/[user]/y");
}

TEST(ReplaceSpans, Cases) {
  struct SpanCase {
    const char* name;
    std::string text;
    std::vector<Span> spans;
    std::string want;
  };
  const std::vector<SpanCase> cases = {
      {"none", "abc", {}, "abc"},
      {"one", "abcdef", {{1, 3}}, "a#def"},
      {"unsorted", "abcdef", {{4, 5}, {0, 1}}, "#bcd#f"},
      {"contained", "abcdef", {{1, 5}, {2, 3}}, "a#f"},
      {"same twice", "abcdef", {{1, 3}, {1, 3}}, "a#def"},
      {"starts inside and runs past", "abcdef", {{1, 3}, {2, 5}}, "a##f"},
      {"adjacent", "abcdef", {{1, 3}, {3, 5}}, "a##f"},
      {"empty span", "abc", {{1, 1}}, "a#bc"},
      {"whole", "abc", {{0, 3}}, "#"},
      {"past the end", "abc", {{2, 10}}, "ab#"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(replace_spans(c.text, c.spans, "#"), c.want);
  }
}

}  // namespace
}  // namespace orvel_api::feedback
