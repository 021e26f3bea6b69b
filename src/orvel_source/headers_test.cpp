#include "orvel_source/headers.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orvel_core/json/json.hpp"
#include "orvel_text/ascii.hpp"
#include "orvel_text/space.hpp"
#include "orvel_text/utf8.hpp"

namespace orvel_source {
namespace {

using Strings = std::vector<std::string>;

std::string show(const HeaderFields& fields) {
  std::string out;
  for (const auto& [name, value] : fields) out += "[" + name + "|" + value + "]";
  return out;
}

TEST(HeaderFields, Reads) {
  struct Case {
    const char* name;
    std::string raw;
    HeaderFields want;
  };
  const std::vector<Case> cases = {
      {"empty", "", {}},
      {"starts with an empty line", "\r\nSubject: x\r\n", {}},
      {"starts with carriage returns only", "\r\r\r\nSubject: x\n", {}},
      {"one field", "Subject: Hello\r\n", {{"Subject", "Hello"}}},
      {"no final line end", "Subject: Hello", {{"Subject", "Hello"}}},
      {"name keeps its case, both trimmed", "X-Thing \t:  some value \t\r\n",
       {{"X-Thing", "some value"}}},
      {"name and colon only", "Subject:\r\n", {{"Subject", ""}}},
      {"second colon stays in the value", "Subject: a: b\r\n", {{"Subject", "a: b"}}},
      {"leading colon gives an empty name", ": value\r\n", {{"", "value"}}},
      {"folded over a tab and two spaces", "Subject: one\r\n\ttwo\r\n  three  \r\nTo: x\r\n",
       {{"Subject", "one two three"}, {"To", "x"}}},
      {"empty continuation still adds a space", "Subject: a\r\n \t \r\nTo: b\r\n",
       {{"Subject", "a "}, {"To", "b"}}},
      {"continuation before any field is ignored", " stray\r\nSubject: a\r\n",
       {{"Subject", "a"}}},
      {"line without a colon is skipped", "A: 1\r\nnot a field\r\nB: 2\r\n",
       {{"A", "1"}, {"B", "2"}}},
      {"line feeds alone", "A: 1\nB: 2\n\nC: 3\n", {{"A", "1"}, {"B", "2"}}},
      {"two carriage returns", "A: 1\r\r\nB: 2\r\r\n\r\r\nC: 3", {{"A", "1"}, {"B", "2"}}},
      {"a lone carriage return inside stays", "A: 1\r2\r\n", {{"A", "1\r2"}}},
      {"body ignored", "A: 1\r\n\r\nBody: not a header\r\n", {{"A", "1"}}},
      {"names repeat in order", "Received: a\r\nReceived: b\r\n",
       {{"Received", "a"}, {"Received", "b"}}},
      {"encoded words kept", "Subject: =?UTF-8?B?SGk=?=\r\n", {{"Subject", "=?UTF-8?B?SGk=?="}}},
      {"invalid bytes become U+FFFD", "X\xff: a\xc3(\r\n", {{"X\xEF\xBF\xBD", "a\xEF\xBF\xBD("}}},
      {"a truncated character is one U+FFFD", "A: \xe2\x82\r\n", {{"A", "\xEF\xBF\xBD"}}},
      {"valid UTF-8 kept", "A: caf\xc3\xa9 \xe2\x82\xac\r\n", {{"A", "caf\xc3\xa9 \xe2\x82\xac"}}},
      {"Unicode white space trimmed", "A:\xc2\xa0 x \xe3\x80\x80\r\n", {{"A", "x"}}},
      {"NUL bytes kept", std::string("A: x\0y\r\n", 8), {{"A", std::string("x\0y", 3)}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(show(header_fields(c.raw)), show(c.want));
  }
}

TEST(HeaderText, LossyUtf8) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  const std::string r = "\xEF\xBF\xBD";
  const std::vector<Case> cases = {
      {"ascii", "abc", "abc"},
      {"lone continuation", "\x80", r},
      {"two lone continuations", "\x80\xbf", r + r},
      {"overlong two-byte lead", "\xc0\xaf", r + r},
      {"surrogate", "\xed\xa0\x80", r + r + r},
      {"beyond U+10FFFF", "\xf4\x90\x80\x80", r + r + r + r},
      {"truncated four-byte at end", "\xf0\x9f\x98", r},
      {"truncated then ascii", "\xf0\x9f" "a", r + "a"},
      {"four-byte kept", "\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
      {"bytes F5 to FF", "\xf5\xff", r + r},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out;
    orvel_text::append_lossy_utf8(out, c.in);
    EXPECT_EQ(out, c.want);
  }
}

TEST(HeaderText, Trim) {
  struct Case {
    std::string in;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {" \t\r\n", ""},
      {"\xe2\x80\x83x\xe2\x80\xa8", "x"},      // em space, line separator
      {"x\xc3\xa9", "x\xc3\xa9"},              // a letter ending in a continuation byte stays
      {"\xe2\x80\x8b", "\xe2\x80\x8b"},        // zero width space is not White_Space
      {"\x85 x", "\x85 x"},                    // a lone byte 0x85 is not U+0085
      {"a \xa0", "a \xa0"},                    // nor is a lone 0xA0 at the end
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(orvel_text::trim_white_space(c.in), c.want);
  }
}

HeaderFields fields_of(std::vector<std::pair<std::string, std::string>> pairs) { return pairs; }

TEST(DeliveryOrder, Orders) {
  struct Case {
    const char* name;
    HeaderFields fields;
    Strings addresses;
    Strings delivered_to;
  };
  const std::vector<Case> cases = {
      {"none", {}, {}, {}},
      {"two Delivered-To: the lower first, raw values in message order",
       fields_of({{"Delivered-To", "upper@example.com"},
                  {"Subject", "x"},
                  {"Delivered-To", "Lower@Example.com"}}),
       {"lower@example.com", "upper@example.com"},
       {"upper@example.com", "Lower@Example.com"}},
      {"groups in order",
       fields_of({{"Bcc", "e@x.org"},
                  {"X-Original-To", "d@x.org"},
                  {"X-Forwarded-To", "c@x.org"},
                  {"X-Forwarded-For", "b@x.org"},
                  {"Delivered-To", "a@x.org"}}),
       {"a@x.org", "b@x.org", "c@x.org", "d@x.org", "e@x.org"},
       {"a@x.org"}},
      {"groups keep message order",
       fields_of({{"X-Forwarded-For", "one@x.org two@x.org"}, {"X-Forwarded-For", "three@x.org"}}),
       {"one@x.org", "two@x.org", "three@x.org"},
       {}},
      {"Bcc with display name, brackets and parentheses",
       fields_of({{"Bcc", "\"Some Name\" <Person@Example.COM>, (person@example.com)"}}),
       {"person@example.com"},
       {}},
      {"names ignore case",
       fields_of({{"delivered-to", "a@x.org"}, {"BCC", "b@x.org"}, {"x-original-to", "c@x.org"}}),
       {"a@x.org", "c@x.org", "b@x.org"},
       {"a@x.org"}},
      {"wrapping characters stripped",
       fields_of({{"Bcc", "'a@x.org' [b@x.org] ((c@x.org)) ([d@x.org])'"}}),
       {"a@x.org", "b@x.org", "c@x.org", "d@x.org"},
       {}},
      {"cut at ; and Unicode white space",
       fields_of({{"Bcc", "a@x.org;b@x.org\xe2\x80\x83" "c@x.org\td@x.org"}}),
       {"a@x.org", "b@x.org", "c@x.org", "d@x.org"},
       {}},
      {"not addresses", fields_of({{"Bcc", "@x.org a@ a@b@c plain @ x@@y"}}), {}, {}},
      {"only ASCII letters lower-cased",
       fields_of({{"Bcc", "\xc3\x89LISE@X.ORG"}}),
       {"\xc3\x89lise@x.org"},
       {}},
      {"duplicates across groups",
       fields_of({{"Delivered-To", "a@x.org"}, {"Bcc", "A@X.org"}}),
       {"a@x.org"},
       {"a@x.org"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const DeliveryHeaders got = delivery_order(c.fields);
    EXPECT_EQ(got.addresses, c.addresses);
    EXPECT_EQ(got.delivered_to, c.delivered_to);
  }
}

TEST(DeliveryOrder, AddressLength) {
  struct Case {
    std::size_t bytes;
    bool kept;
  };
  for (const Case c : {Case{254, true}, Case{255, false}}) {
    SCOPED_TRACE(c.bytes);
    const std::string domain = "@example.org";
    const std::string address = std::string(c.bytes - domain.size(), 'a') + domain;
    // Stripped wrapping characters don't count toward the length.
    const auto got = delivery_order(fields_of({{"Bcc", "(" + address + ")"}}));
    EXPECT_EQ(got.addresses.size(), c.kept ? 1u : 0u);
  }
}

TEST(DeliveryOrder, Bounds) {
  HeaderFields fields;
  for (int i = 0; i < 150; ++i) fields.emplace_back("Delivered-To", "u" + std::to_string(i) + "@x.org");
  // Field 149 is the lowest, so delivery order starts from it.
  fields.emplace_back("Bcc", "u149@x.org late@x.org");
  const DeliveryHeaders got = delivery_order(fields);
  ASSERT_EQ(got.addresses.size(), 100u);
  EXPECT_EQ(got.addresses.front(), "u149@x.org");
  EXPECT_EQ(got.addresses.back(), "u50@x.org");
  ASSERT_EQ(got.delivered_to.size(), 100u);
  EXPECT_EQ(got.delivered_to.front(), "u0@x.org");
  EXPECT_EQ(got.delivered_to.back(), "u99@x.org");

  // The 101st distinct address is dropped; a repeat changes nothing.
  HeaderFields many;
  std::string bcc;
  for (int i = 0; i < 101; ++i) bcc += "a" + std::to_string(i) + "@x.org ";
  bcc += "a0@x.org";
  many.emplace_back("Bcc", bcc);
  const DeliveryHeaders capped = delivery_order(many);
  ASSERT_EQ(capped.addresses.size(), 100u);
  EXPECT_EQ(capped.addresses.back(), "a99@x.org");
}

TEST(DeliveryOrder, DebugForm) {
  EXPECT_EQ(orvel_core::json::to_text(DeliveryHeaders{{"a@x.org"}, {"A@x.org"}}),
            R"({"addresses":["a@x.org"],"delivered_to":["A@x.org"]})");
}

}  // namespace
}  // namespace orvel_source
