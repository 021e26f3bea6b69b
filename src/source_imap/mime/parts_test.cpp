#include "source_imap/mime/parts.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace source_imap::mime {
namespace {

using orvel_source::Part;

// The body structure of one FETCH response line, as the response reader gives it.
wire::Value structure(const std::string& bs) {
  auto r = wire::decode_whole("* 1 FETCH (BODYSTRUCTURE " + bs + ")\r\n");
  EXPECT_TRUE(r.has_value()) << bs;
  if (!r) return {};
  return std::get<wire::Data>(*r).items.at(0).value;
}

Part body(std::string id, std::string mime, std::string charset, uint64_t size, bool estimated = false) {
  Part p;
  p.id = std::move(id);
  p.mime = std::move(mime);
  p.charset = std::move(charset);
  p.size = size;
  p.estimated = estimated;
  p.downloadable = true;
  return p;
}

Part file(std::string id, std::string mime, std::string name, uint64_t size, bool estimated = false) {
  Part p;
  p.id = std::move(id);
  p.mime = std::move(mime);
  p.filename = std::move(name);
  p.size = size;
  p.estimated = estimated;
  return p;
}

TEST(MimeParts, Walk) {
  Part png = file("2:image/png:base64:unknown", "image/png", "unnamed part", 5700, true);
  png.cid = "logo-1";
  struct Case {
    const char* name;
    std::string bs;
    std::vector<Part> want;
  } cases[] = {
      {"single text", R"(("TEXT" "PLAIN" ("CHARSET" "us-ascii") NIL NIL "7bit" 12 1))",
       {body("1:text/plain:7bit:us-ascii", "text/plain", "us-ascii", 12)}},
      {"mixed with pdf",
       R"((("text" "plain" ("charset" "utf-8") NIL NIL "quoted-printable" 30 2 NIL NIL NIL NIL))"
       R"(("application" "pdf" NIL NIL NIL "base64" 78 NIL ("attachment" ("filename" "a.pdf")) NIL NIL) "mixed" ("boundary" "x") NIL NIL NIL))",
       {body("1:text/plain:quoted-printable:utf-8", "text/plain", "utf-8", 30, true),
        file("2", "application/pdf", "a.pdf", 57, true)}},
      {"alternative in mixed",
       R"(((("text" "plain" ("charset" "utf-8") NIL NIL "7bit" 5 1)("text" "html" ("charset" "utf-8") NIL NIL "7bit" 9 1) "alternative")("image" "jpeg" ("name" "x.jpg") NIL NIL "base64" 0) "mixed"))",
       {body("1.1:text/plain:7bit:utf-8", "text/plain", "utf-8", 5), body("1.2:text/html:7bit:utf-8", "text/html", "utf-8", 9),
        file("2", "image/jpeg", "x.jpg", 0, true)}},
      {"attached multipart left out",
       R"((("text" "plain" NIL NIL NIL "7bit" 1 1)(("text" "plain" NIL NIL NIL "7bit" 1 1) "mixed" NIL ("ATTACHMENT" NIL)) "mixed"))",
       {body("1:text/plain:7bit:unknown", "text/plain", "unknown", 1)}},
      {"inline multipart walked",
       R"(((("text" "plain" NIL NIL NIL "7bit" 1 1) "mixed" NIL ("inline" NIL)) "mixed"))",
       {body("1.1:text/plain:7bit:unknown", "text/plain", "unknown", 1)}},
      {"attached message",
       R"((("text" "plain" NIL NIL NIL "7bit" 1 1)("message" "rfc822" NIL NIL NIL "7bit" 40 (NIL "s" NIL NIL NIL NIL NIL NIL NIL NIL) ("text" "plain" NIL NIL NIL "7bit" 2 1) 3 NIL NIL) "mixed"))",
       {body("1:text/plain:7bit:unknown", "text/plain", "unknown", 1), file("2", "message/rfc822", "unnamed part", 40)}},
      {"text attachment without name", R"(("text" "plain" NIL NIL NIL "7bit" 3 1 NIL ("attachment" NIL)))",
       {file("1", "text/plain", "unnamed part", 3)}},
      {"inline html", R"(("text" "html" ("charset" "UTF-8") NIL NIL "8bit" 3 1 NIL ("inline" NIL)))",
       {body("1:text/html:8bit:UTF-8", "text/html", "UTF-8", 3)}},
      {"named text is no body", R"(("text" "plain" ("name" "n.txt") NIL NIL "7bit" 3 1))",
       {file("1", "text/plain", "n.txt", 3)}},
      {"inline image",
       R"((("text" "html" NIL NIL NIL "7bit" 1 1)("image" "png" NIL "<logo-1>" NIL "base64" 7800) "related"))",
       {body("1:text/html:7bit:unknown", "text/html", "unknown", 1), png}},
      {"svg gets no cid", R"(("image" "svg+xml" NIL "<a>" NIL "base64" 1))",
       {file("1", "image/svg+xml", "unnamed part", 0, true)}},
      {"encoding not a token drops the recipe", R"(("text" "plain" NIL NIL NIL "base 64" 3 1))",
       [] {
         Part p = body("1", "text/plain", "unknown", 3);
         p.downloadable = false;
         return std::vector<Part>{p};
       }()},
      {"name in capitals with an encoded word", R"(("application" "octet-stream" ("NAME" "=?UTF-8?B?4oKs?=") NIL NIL "7bit" 3))",
       {file("1", "application/octet-stream", "\u20AC", 3)}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Part> list;
    auto r = parts(structure(c.bs), "", list);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(list, c.want);
  }
}

TEST(MimeParts, TypeOutsideTheTokenSetFails) {
  for (std::string bs : {R"(("text" "plain;" NIL NIL NIL "7bit" 3 1))", R"(("" "plain" NIL NIL NIL "7bit" 3))",
                         R"((("text" "plain" NIL NIL NIL "7bit" 1 1)("a b" "c" NIL NIL NIL "7bit" 1) "mixed"))"}) {
    SCOPED_TRACE(bs);
    std::vector<Part> list;
    auto r = parts(structure(bs), "", list);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), orvel_source::SourceError{orvel_source::SourceError::Protocol{}});
  }
}

TEST(MimeParts, Limits) {
  // 600 leaves: only 512 are listed.
  std::string bs = "(";
  for (int i = 0; i < 600; ++i) bs += R"(("application" "zip" NIL NIL NIL "7bit" 1))";
  bs += " \"mixed\")";
  std::vector<Part> list;
  ASSERT_TRUE(parts(structure(bs), "", list).has_value());
  ASSERT_EQ(list.size(), kMostParts);
  EXPECT_EQ(list.back().id, "512");

  // Nesting deep enough for a section number over 100 bytes: the deepest
  // leaves are left out, the shallow one stays.
  std::string deep = R"(("text" "plain" NIL NIL NIL "7bit" 1 1))";
  for (int i = 0; i < 60; ++i) deep = "(" + deep + " \"mixed\")";
  deep = R"((("text" "plain" NIL NIL NIL "7bit" 1 1))" + deep + " \"mixed\")";
  list.clear();
  ASSERT_TRUE(parts(structure(deep), "", list).has_value());
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].id, "1:text/plain:7bit:unknown");

  list.clear();
  ASSERT_TRUE(parts(structure(R"(("text" "plain" NIL NIL NIL "7bit" 1 1))"), std::string(101, '1'), list).has_value());
  EXPECT_TRUE(list.empty());
  ASSERT_TRUE(parts(structure(R"(("text" "plain" NIL NIL NIL "7bit" 1 1))"), std::string(100, '1'), list).has_value());
  EXPECT_EQ(list.size(), 1u);
}

TEST(MimeParts, LargeAndDeepTrees) {
  // Ten thousand leaves: the first 512 are listed.
  std::string bs = "(";
  for (int i = 0; i < 10000; ++i) bs += R"(("image" "gif" NIL NIL NIL "base64" 78))";
  bs += " \"mixed\")";
  std::vector<Part> list;
  ASSERT_TRUE(parts(structure(bs), "", list).has_value());
  ASSERT_EQ(list.size(), kMostParts);
  EXPECT_EQ(list.front(), file("1", "image/gif", "unnamed part", 57, true));

  // A tree far deeper than any reply can hold, built by hand: the walk stops
  // where section numbers outgrow their limit instead of going all the way.
  wire::Value leaf = structure(R"(("text" "plain" NIL NIL NIL "7bit" 1 1))");
  wire::Value node = leaf;
  for (int i = 0; i < 5000; ++i) {
    wire::Value up{wire::Value::Kind::List, {}, {}};
    up.items.push_back(std::move(node));
    up.items.push_back(wire::Value{wire::Value::Kind::String, "mixed", {}});
    node = std::move(up);
  }
  wire::Value top{wire::Value::Kind::List, {}, {leaf, std::move(node)}};
  top.items.push_back(wire::Value{wire::Value::Kind::String, "mixed", {}});
  list.clear();
  ASSERT_TRUE(parts(top, "", list).has_value());
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].id, "1:text/plain:7bit:unknown");
}

TEST(MimeParts, Param) {
  struct Case {
    const char* name;
    std::vector<Parameter> ps;
    std::optional<std::string> want;
  } cases[] = {
      {"extended", {{"filename*", "UTF-8''%E2%82%AC.txt"}}, "\u20AC.txt"},
      {"continuations", {{"filename*0*", "UTF-8''a%20b"}, {"filename*1", "c%20d"}}, "a bc%20d"},
      {"gap ends the value", {{"filename*0", "x"}, {"filename*2", "y"}}, "x"},
      {"literal percents", {{"filename*", "''a%4"}}, "a%4"},
      {"not hex", {{"filename*", "''%G1"}}, "%G1"},
      {"latin-1", {{"FileName*", "iso-8859-1'fr'caf%E9"}}, "caf\u00E9"},
      {"no apostrophes", {{"filename*", "%41b"}}, "Ab"},
      {"first match wins", {{"filename", "a"}, {"FILENAME", "b"}}, "a"},
      {"plain with encoded word", {{"NAME", "=?UTF-8?B?4oKs?="}}, "\u20AC"},
      {"plain invalid utf-8", {{"name", "r\xE9sum\xE9"}}, "r\uFFFDsum\uFFFD"},
      {"absent", {{"other", "x"}}, std::nullopt},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string key = std::string(c.name) == "plain with encoded word" || std::string(c.name) == "plain invalid utf-8" ||
                              std::string(c.name) == "absent"
                          ? "name"
                          : "filename";
    EXPECT_EQ(param(c.ps, key), c.want);
  }
}

TEST(MimeParts, Words) {
  struct Case {
    const char* name;
    std::string in, want;
  } cases[] = {
      {"none", "plain text", "plain text"},
      {"b word", "=?UTF-8?B?4oKs?=", "\u20AC"},
      {"q word", "=?iso-8859-1?Q?caf=E9?= au lait", "caf\u00E9 au lait"},
      {"split character", "=?UTF-8?B?4g==?= =?UTF-8?B?gqwu?=", "\u20AC."},
      {"unknown charset", "=?x-no-such?Q?abc?=", "abc"},
      {"malformed", "=?UTF-8?B?", "=?UTF-8?B?"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(words(c.in), c.want);
  }
}

TEST(MimeParts, Token) {
  EXPECT_TRUE(token("quoted-printable"));
  EXPECT_TRUE(token("x+y_z.1"));
  EXPECT_TRUE(token(std::string(80, 'a')));
  EXPECT_FALSE(token(std::string(81, 'a')));
  EXPECT_FALSE(token(""));
  EXPECT_FALSE(token("a:b"));
  EXPECT_FALSE(token("base 64"));
}

}  // namespace
}  // namespace source_imap::mime
