// The probe's text functions and the address mask, case by case.

#include "source_imap/facts/text.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "source_imap/facts/facts.hpp"

namespace source_imap::facts {
namespace {

TEST(ProbeText, MakesReportText) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"long input is cut to 2000 characters", std::string(5000, 'a'), std::string(2000, 'a')},
      {"controls become spaces, a bad sequence U+FFFD", "A\t\xC3(", "A \xEF\xBF\xBD("},
      {"C1 controls and DEL become spaces",
       "a\xC2\x85"
       "b\x7F"
       "c",
       "a b c"},
      {"characters, not bytes, are counted", std::string(1999, 'a') + "\xC3\xA9\xC3\xA9",
       std::string(1999, 'a') + "\xC3\xA9"},
      {"line ends become spaces", "one\r\ntwo", "one  two"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(text(c.in), c.want);
  }
}

TEST(ProbeText, ReadsQuotedStrings) {
  struct Case {
    const char* name;
    std::string in;
    std::optional<std::pair<std::string, std::size_t>> want;
  };
  const std::vector<Case> cases = {
      {"plain", "\"INBOX\" rest", std::pair{std::string("INBOX"), std::size_t{7}}},
      {"escaped quote and backslash", R"("a\"b\\c")",
       std::pair{std::string("a\"b\\c"), std::size_t{9}}},
      {"empty", "\"\"", std::pair{std::string(), std::size_t{2}}},
      {"unterminated", "\"abc", std::nullopt},
      {"backslash last", "\"abc\\", std::nullopt},
      {"no opening quote", "abc\"", std::nullopt},
      {"a lone quote", "\"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(facts::quoted(c.in), c.want);
  }
}

TEST(ProbeText, ReadsLiteralAnnouncements) {
  struct Case {
    const char* name;
    std::string in;
    std::optional<std::size_t> want;
  };
  const std::vector<Case> cases = {
      {"synchronizing", "* LIST () \"/\" {5}", 5},  {"non-synchronizing", "a {10+}", 10},
      {"nine digits", "{999999999}", 999999999},    {"empty braces", "a {}", std::nullopt},
      {"ten digits", "{1234567890}", std::nullopt}, {"digits and a letter", "{12a}", std::nullopt},
      {"no open brace", "12}", std::nullopt},       {"a plus alone", "{+}", std::nullopt},
      {"not at the end", "{5} x", std::nullopt},    {"the nearest open brace counts", "{3}{4}", 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(literal_len(c.in), c.want);
  }
}

TEST(ProbeText, TellsCompletionsAndCapabilities) {
  const auto status = [](std::string s) {
    Resp r;
    r.status = std::move(s);
    return r;
  };
  EXPECT_TRUE(ok(status("OK done")));
  EXPECT_TRUE(ok(status("ok done")));
  EXPECT_TRUE(ok(status("OKAY")));
  EXPECT_TRUE(ok(status("OK [CAPABILITY IMAP4rev1] in")));
  EXPECT_FALSE(ok(status("NO it is not OK")));
  EXPECT_FALSE(ok(status("O")));
  EXPECT_FALSE(ok(status("")));

  const std::vector<std::string> caps = {"IMAP4rev1", "starttls", "APPENDLIMIT=35651584"};
  EXPECT_TRUE(has(caps, "STARTTLS"));
  EXPECT_TRUE(has(caps, "imap4REV1"));
  EXPECT_FALSE(has(caps, "APPENDLIMIT"));
  EXPECT_FALSE(has(caps, "IMAP4"));
}

TEST(ProbeText, ReadsChallenges) {
  struct Case {
    const char* name;
    std::vector<std::string> continuations;
    std::optional<std::string> want;
  };
  const std::string json =
      R"({"status":"401","schemes":"bearer","scope":"https://mail.google.com/"})";
  const std::vector<Case> cases = {
      {"base64 is decoded", {base64(json)}, json},
      {"the first non-empty one counts", {"", "  ", base64("second")}, std::string("second")},
      {"not base64 stays as it was", {" not base64! "}, std::string(" not base64! ")},
      {"padding is required", {"YWI"}, std::string("YWI")},
      {"white space around is trimmed first", {" YWI= "}, std::string("ab")},
      {"none", {}, std::nullopt},
      {"only empty ones", {"", " "}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Resp r;
    r.continuations = c.continuations;
    EXPECT_EQ(challenge(r), c.want);
  }
}

TEST(ProbeText, Base64IsCanonical) {
  for (const std::string s : {"", "a", "ab", "abc", "abcd", "\x01\xFF\x80"}) {
    SCOPED_TRACE(s);
    EXPECT_EQ(unbase64(base64(s)), s);
  }
  EXPECT_EQ(base64("user=a\x01"
                   "auth=Bearer t\x01\x01"),
            "dXNlcj1hAWF1dGg9QmVhcmVyIHQBAQ==");
  for (const char* bad : {"YQ", "YR==", "YWJ=", "Y===", "=YWI", "YW=j", "YW J", "YWI\n"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(unbase64(bad), std::nullopt);
  }
}

TEST(ProbeText, ReadsListLines) {
  struct Case {
    const char* name;
    std::string in;
    std::optional<ListLine> want;
  };
  const std::vector<Case> cases = {
      {"quoted name", R"(* LIST (\HasNoChildren) "/" "INBOX")",
       ListLine{"\\HasNoChildren", "/", "INBOX"}},
      {"NIL delimiter, atom name", "* LIST () NIL Archive", ListLine{"", "NIL", "Archive"}},
      {"lower-case list and nil", "* list () nil Archive", ListLine{"", "NIL", "Archive"}},
      {"escaped quote in the name", R"(* LIST () "." "a\"b")", ListLine{"", ".", "a\"b"}},
      {"literal name as the reader inlines it", "* LIST () \"/\" {5}\r\nINBOX",
       ListLine{"", "/", "INBOX"}},
      {"a literal longer than what came is no literal", "* LIST () \"/\" {9}\r\nINBOX",
       ListLine{"", "/", "{9}  INBOX"}},
      {"atom name ends at a space", "* LIST (\\Sent) \"/\" Sent extra",
       ListLine{"\\Sent", "/", "Sent"}},
      {"special-use attributes", R"(* LIST (\HasNoChildren \Sent) "/" "Sent Items")",
       ListLine{"\\HasNoChildren \\Sent", "/", "Sent Items"}},
      {"unterminated name", R"(* LIST () "/" "INBOX)", std::nullopt},
      {"no attribute list", R"(* LIST \Sent "/" Sent)", std::nullopt},
      {"no closing parenthesis", R"(* LIST (\Sent "/" Sent)", std::nullopt},
      {"nothing after the attributes", "* LIST ()", std::nullopt},
      {"no space after the delimiter", R"(* LIST () "/"Sent)", std::nullopt},
      {"not a LIST line", R"(* LSUB () "/" Sent)", std::nullopt},
      {"delimiter not quoted", "* LIST () / Sent", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(list_line(c.in), c.want);
  }
}

TEST(ProbeText, MasksAddresses) {
  struct Case {
    const char* name;
    std::string in;
    std::string domain;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"own domain in another case", "hello Alice@Example.ORG ready", "example.org",
       "hello *@example.org ready"},
      {"other domain", "from bob@other.net", "example.org", "from <address>"},
      {"no own domain", "alice@example.org", "", "<address>"},
      {"trailing dot is copied", "write to alice@example.org.", "example.org",
       "write to *@example.org."},
      {"hyphen inside the domain", "a@mail-server.example.org", "example.org", "<address>"},
      {"nothing before the at sign", "@example.org", "example.org", "@example.org"},
      {"nothing after the at sign", "alice@ x", "example.org", "alice@ x"},
      {"two in a row", "a@example.org b@x.net", "example.org", "*@example.org <address>"},
      {"back to back", "a@x.net@y.net", "", "<address>@y.net"},
      {"local part characters", "(o'neil+tag_1%x.y-z@x.net)", "", "(<address>)"},
      {"non-ASCII letters",
       "j\xC3\xB6rg@b\xC3\xBC"
       "ro.de ok",
       "", "<address> ok"},
      {"no address", "Dovecot ready.", "example.org", "Dovecot ready."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(redact(c.in, c.domain), c.want);
  }
}

}  // namespace
}  // namespace source_imap::facts
