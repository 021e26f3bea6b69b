#include "orvel_core/themes.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "orvel_core/json/json.hpp"

namespace orvel_core::themes {
namespace {

using settings::Accent;
using settings::Theme;

std::string outcome(const Result<ThemeFile, std::string>& r) {
  return r ? std::string("(ok)") : r.error();
}

Colour srgb(float r, float g, float b, float a) {
  return Colour::Srgb{r, g, b, a};
}
Colour oklch(float l, float c, float h, float a) {
  return Colour::Oklch{l, c, h, a};
}

TEST(StripComments, RemovesCommentsKeepingLines) {
  struct Case {
    std::string_view name;
    std::string_view in;
    std::string_view want;
  };
  const std::vector<Case> cases = {
      {"no comments", R"({"a": "b"})", R"({"a": "b"})"},
      {"line comment", "{ // note\n\"a\": 1 }", "{ \n\"a\": 1 }"},
      {"line comment at the end without a line break", "{}\n// note", "{}\n"},
      {"line comment through CR LF", "1 // x\r\n2", "1 \n2"},
      {"block comment keeps its line breaks", "a/* one\ntwo\nthree */b", "a\n\nb"},
      {"block comment on one line", "a /* x */ b", "a  b"},
      {"the opening star cannot close", "a/*/ b */c", "ac"},
      {"empty block comment", "a/**/c", "ac"},
      {"stars inside a block comment", "a/*** x **/c", "ac"},
      {"unterminated block comment", "a /* x\ny", "a \n"},
      {"comment markers inside strings", R"({"u": "http://x/*y*/", "v": "a//b"})",
       R"({"u": "http://x/*y*/", "v": "a//b"})"},
      {"escaped quote keeps the string open", R"("a\"//b" //c)", R"("a\"//b" )"},
      {"escaped backslash ends before the quote", R"("a\\" //c)", R"("a\\" )"},
      {"a lone slash is text", "1 / 2 /", "1 / 2 /"},
      {"slash at the very end", "x/", "x/"},
      {"unterminated string copies the rest", "\"a // b", "\"a // b"},
      {"nothing else changes", "[1,2,]", "[1,2,]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(strip_comments(c.in), c.want);
  }
}

TEST(ParseColour, Forms) {
  struct Case {
    std::string_view in;
    std::optional<Colour> want;
  };
  const std::vector<Case> cases = {
      {"#FFF", srgb(1, 1, 1, 1)},
      {"#fff", srgb(1, 1, 1, 1)},
      {"#f00a", srgb(1, 0, 0, 170 / 255.0f)},
      {"#102030", srgb(16 / 255.0f, 32 / 255.0f, 48 / 255.0f, 1)},
      {"#ffffff80", srgb(1, 1, 1, 128 / 255.0f)},
      {"  #000000  ", srgb(0, 0, 0, 1)},
      {"\xe3\x80\x80#000\xc2\xa0", srgb(0, 0, 0, 1)},
      {"transparent", srgb(0, 0, 0, 0)},
      {"TRANSPARENT", srgb(0, 0, 0, 0)},
      {"#12345", std::nullopt},
      {"#", std::nullopt},
      {"#+ff", std::nullopt},
      {"#ggg", std::nullopt},
      {"#fffffffff", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"red", std::nullopt},
      {"rgb(1,2,3)", std::nullopt},
      {"OKLCH(50% 0.1 120DEG / 50%)", oklch(0.5f, 0.1f, 120, 0.5f)},
      {"oklch(0.5,0.1,-30)", oklch(0.5f, 0.1f, 330, 1)},
      {"oklch(0.5 0.1 720)", oklch(0.5f, 0.1f, 0, 1)},
      {"oklch(0.5 0.1 400.5)", oklch(0.5f, 0.1f, 40.5f, 1)},
      {"oklch(0.5 125% 0)", oklch(0.5f, 0.5f, 0, 1)},
      {"oklch( 1 , 0.5 , 359 / 0 )", oklch(1, 0.5f, 359, 0)},
      {"oklch(0 0 0/1)", oklch(0, 0, 0, 1)},
      {"oklch(.5 5e-2 +1e2 / 0.25)", oklch(0.5f, 0.05f, 100, 0.25f)},
      {"oklch(1e-60 0 0)", oklch(0, 0, 0, 1)},
      {"oklch(1.01 0 0)", std::nullopt},
      {"oklch(-0.1 0 0)", std::nullopt},
      {"oklch(0.5 0.6 0)", std::nullopt},
      {"oklch(0.5 0.1)", std::nullopt},
      {"oklch(0.5 0.1 1 2)", std::nullopt},
      {"oklch(0.5 0.1 1 /)", std::nullopt},
      {"oklch(0.5 0.1 1 / 2)", std::nullopt},
      {"oklch(0.5 0.1 1 / 101%)", std::nullopt},
      {"oklch(0.5 0.1 1rad)", std::nullopt},
      {"oklch(0.5 0.1 1turn)", std::nullopt},
      {"oklch(0.5 0.1 inf)", std::nullopt},
      {"oklch(nan 0.1 1)", std::nullopt},
      {"oklch(0.5 0.1 1e50)", std::nullopt},
      {"oklch(0.5 0.1 0x10)", std::nullopt},
      {"oklch(0.5 0.1 1.2.3)", std::nullopt},
      {"oklch(0.5 0.1 .)", std::nullopt},
      {"oklch(0.5 0.1 1e)", std::nullopt},
      {"oklch()", std::nullopt},
      {"oklch(", std::nullopt},
      {"oklch(0.5 0.1 1", std::nullopt},
      {"oklab(0.5 0.1 1)", std::nullopt},
      {"hsl(0, 0%, 0%)", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(parse_colour(c.in), c.want);
  }
}

TEST(ParseColour, HueLiesFromZeroUpTo360) {
  for (std::string hue :
       {"-720", "-359.5", "-1", "-1e-5", "-0", "0", "1", "359", "360", "1000.25"}) {
    SCOPED_TRACE(hue);
    auto c = parse_colour("oklch(0.5 0.1 " + hue + ")");
    ASSERT_TRUE(c);
    const float h = std::get<Colour::Oklch>(c->v).hue;
    EXPECT_GE(h, 0.0f);
    EXPECT_LT(h, 360.0f);
  }
}

TEST(ValidId, Rule) {
  struct Case {
    std::string id;
    bool want;
  };
  const std::vector<Case> cases = {
      {"a", true},
      {"dusk-2", true},
      {"0", true},
      {std::string(48, 'a'), true},
      {"", false},
      {std::string(49, 'a'), false},
      {"-dusk", false},
      {"Dusk", false},
      {"dusk_1", false},
      {"slate", false},
      {"morvane", false},
      {"slate-2", true},
      {"..", false},
      {"a/b", false},
      {"../etc", false},
      {"a.json", false},
      {"a b", false},
      {std::string("a\0b", 3), false},
      {"d\xc3\xbcsk", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(valid_id(c.id), c.want);
    EXPECT_EQ(file_path("/p/themes", c.id).has_value(), c.want);
  }
  EXPECT_EQ(file_path("/p/themes", "dusk-2"), std::filesystem::path("/p/themes/dusk-2.json"));
}

TEST(Folder, BesideTheFile) {
  struct Case {
    std::filesystem::path in;
    std::filesystem::path want;
  };
  const std::vector<Case> cases = {
      {"/home/a/.local/share/orvel/profile/desktop-preferences.json",
       "/home/a/.local/share/orvel/profile/themes"},
      {"rel/prefs.json", "rel/themes"},
      {"prefs.json", "themes"},
      {"/prefs.json", "/themes"},
      {"/", "/themes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in.string());
    EXPECT_EQ(folder(c.in), c.want);
  }
}

TEST(Read, TheLeastTheme) {
  auto t = read(R"({"name": "Dusk"})");
  ASSERT_TRUE(t) << t.error();
  EXPECT_EQ(*t, (ThemeFile{"Dusk", {}, {}, Theme::Morvane, Accent::Blue}));
  // null stands for an absent member.
  auto n = read(R"({"name": "Dusk", "extends": null, "accent": null, "$schema": null})");
  ASSERT_TRUE(n) << n.error();
  EXPECT_EQ(*n, *t);
}

TEST(Read, AWholeThemeWithComments) {
  const std::string_view text = R"theme(// Dusk: a theme for evenings.
{
  "$schema": "https://example.org/theme.schema.json", // for editors
  "name": "  Dusk  ",
  "extends": " slate ",
  "accent": "Indigo",
  /* light colours
     first */
  "light": {
    "page": "#ffffff",
    " page ": "#000",      // trims to page and comes first in key order
    "text": "oklch(20% 0.02 250)"
  },
  "dark": { "accent": "#ff000080", "primary_edge": "transparent" }
}
)theme";
  auto t = read(text);
  ASSERT_TRUE(t) << t.error();
  ThemeFile want{
      "Dusk",
      {{Token::Page, srgb(1, 1, 1, 1)}, {Token::Text, oklch(0.2f, 0.02f, 250, 1)}},
      {{Token::Accent, srgb(1, 0, 0, 128 / 255.0f)}, {Token::PrimaryEdge, srgb(0, 0, 0, 0)}},
      Theme::Slate,
      Accent::Indigo};
  EXPECT_EQ(*t, want);
}

TEST(Read, TheArrayForm) {
  auto t = read(R"(["Dusk", "slate", null, {"page": "#000"}])");
  ASSERT_TRUE(t) << t.error();
  EXPECT_EQ(*t,
            (ThemeFile{"Dusk", {{Token::Page, srgb(0, 0, 0, 1)}}, {}, Theme::Slate, Accent::Blue}));
  EXPECT_TRUE(read(R"(["Dusk", null, null, {}, {}, "s"])"));
  EXPECT_FALSE(read(R"(["Dusk", null, null, {}, {}, null, 1])"));
  EXPECT_EQ(outcome(read("[]")),
            "invalid length 0, expected struct Raw with 6 elements at line 1 column 2");
}

TEST(Read, SizeLimit) {
  // A valid theme padded with spaces to the exact size.
  std::string exact = R"({"name":"Dusk"})";
  exact.append(kMaxFileBytes - exact.size(), ' ');
  ASSERT_EQ(exact.size(), 65536u);
  EXPECT_EQ(outcome(read(exact)), "(ok)");
  // One byte more is refused before it is read, even though it would not parse.
  std::string over(65537, '{');
  EXPECT_EQ(outcome(read(over)), "larger than 64 KB.");
  EXPECT_EQ(outcome(read(exact + " ")), "larger than 64 KB.");
}

TEST(Read, Refusals) {
  struct Case {
    std::string_view name;
    std::string in;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"syntax error after a three-line block comment",
       "{\n/* a\nb\nc */\n\"name\": \"x\" \"dark\": {}\n}",
       "expected `,` or `}` at line 5 column 13"},
      {"syntax error after line comments", "// one\n// two\n{\"name\": 5}",
       "invalid type: integer `5`, expected a string at line 3 column 10"},
      {"byte-order mark", "\xef\xbb\xbf{\"name\": \"x\"}", "expected value at line 1 column 1"},
      {"missing name", R"({"light": {}})", "missing field `name` at line 1 column 13"},
      {"unknown member", R"({"name": "x", "Accent": "ink"})",
       "unknown field `Accent`, expected one of `name`, `extends`, `accent`, `light`, `dark`, "
       "`$schema` at line 1 "
       "column 22"},
      {"member twice", R"({"name": "x", "name": "y"})",
       "duplicate field `name` at line 1 column 20"},
      {"a colour that is not a string", R"({"name": "x", "light": {"page": 1}})",
       "invalid type: integer `1`, expected a string at line 1 column 33"},
      {"light that is null", R"({"name": "x", "light": null})",
       "invalid type: null, expected a map at line 1 column 27"},
      {"trailing text", R"({"name": "x"} x)", "trailing characters at line 1 column 15"},
      {"trailing comma", R"({"name": "x",})", "trailing comma at line 1 column 14"},
      {"empty text", "", "EOF while parsing a value at line 1 column 0"},
      {"only a comment", "// nothing", "EOF while parsing a value at line 1 column 0"},
      {"name of spaces", R"({"name": "   "})", "\"name\" is empty."},
      {"name too long", R"({"name": ")" + std::string(41, 'a') + R"("})",
       "\"name\" must be one line of at most 40 characters."},
      {"name with a line break", R"({"name": "a\nb"})",
       "\"name\" must be one line of at most 40 characters."},
      {"name with a tab", R"({"name": "a\tb"})",
       "\"name\" must be one line of at most 40 characters."},
      {"name with C1 control", R"({"name": "a\u0085b"})",
       "\"name\" must be one line of at most 40 characters."},
      {"extends with a capital", R"({"name": "x", "extends": "Slate"})",
       "\"extends\": \"Slate\" isn't a built-in theme (morvane, slate)."},
      {"extends shows the trimmed value", R"({"name": "x", "extends": " dusk "})",
       "\"extends\": \"dusk\" isn't a built-in theme (morvane, slate)."},
      {"extends empty", R"({"name": "x", "extends": ""})",
       "\"extends\": \"\" isn't a built-in theme (morvane, slate)."},
      {"unknown accent", R"({"name": "x", "accent": " Cyan "})",
       "\"accent\": \"Cyan\" isn't an accent (indigo, blue, teal, green, amber, vermilion, rose, "
       "violet, ink)."},
      {"token with a capital", R"({"name": "x", "light": {" Page": "#fff"}})",
       "\"light\": \" Page\" isn't a token (docs/themes.md lists them)."},
      {"unknown token in dark", R"({"name": "x", "dark": {"background": "#fff"}})",
       "\"dark\": \"background\" isn't a token (docs/themes.md lists them)."},
      {"bad colour", R"({"name": "x", "dark": {" page": " #12345"}})",
       "\"dark. page\": \" #12345\" isn't a colour (use #rrggbb, #rrggbbaa or oklch(L C H))."},
      {"light is checked before dark",
       R"({"name": "x", "dark": {"nope": "#fff"}, "light": {"page": "red"}})",
       "\"light.page\": \"red\" isn't a colour (use #rrggbb, #rrggbbaa or oklch(L C H))."},
      {"keys are checked in byte order", R"({"name": "x", "light": {"zz": "#fff", "aa": "#fff"}})",
       "\"light\": \"aa\" isn't a token (docs/themes.md lists them)."},
      {"name before extends", R"({"name": "", "extends": "nope"})", "\"name\" is empty."},
      {"extends before accent", R"({"name": "x", "extends": "nope", "accent": "nope"})",
       "\"extends\": \"nope\" isn't a built-in theme (morvane, slate)."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome(read(c.in)), c.want);
  }
}

TEST(Check, NamesAndAccents) {
  struct Case {
    std::string_view name;
    std::string raw_name;
    std::optional<std::string> accent;
    std::string want;  // "(ok)" or the message
  };
  const std::vector<Case> cases = {
      {"40 characters", std::string(40, 'a'), std::nullopt, "(ok)"},
      {"40 characters of two bytes each",
       [] {
         std::string s;
         for (int i = 0; i < 40; ++i) s += "\xc3\xa9";
         return s;
       }(),
       std::nullopt, "(ok)"},
      {"41 characters of two bytes each",
       [] {
         std::string s;
         for (int i = 0; i < 41; ++i) s += "\xc3\xa9";
         return s;
       }(),
       std::nullopt, "\"name\" must be one line of at most 40 characters."},
      {"trimmed before counting", "  " + std::string(40, 'a') + "\xe2\x80\x83", std::nullopt,
       "(ok)"},
      {"delete is a control character", "a\x7f", std::nullopt,
       "\"name\" must be one line of at most 40 characters."},
      {"accent in any ASCII case", "x", "VeRmIlIoN", "(ok)"},
      {"accent trimmed", "x", "\tink\n", "(ok)"},
      {"accent empty", "x", "",
       "\"accent\": \"\" isn't an accent (indigo, blue, teal, green, amber, vermilion, rose, "
       "violet, ink)."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Raw raw;
    raw.name = c.raw_name;
    raw.accent = c.accent;
    EXPECT_EQ(outcome(check(raw)), c.want);
  }
  Raw raw;
  raw.name = "x";
  raw.accent = "VeRmIlIoN";
  EXPECT_EQ(check(raw)->accent, Accent::Vermilion);
}

TEST(Check, RecordsReadFromValues) {
  auto v = json::parse(
      R"({"name": "Dusk", "accent": null, "extends": "morvane", "dark": {"chip": "#abc"}})");
  ASSERT_TRUE(v);
  auto raw = json::from_value<Raw>(*v);
  ASSERT_TRUE(raw) << raw.error().text();
  auto t = check(*raw);
  ASSERT_TRUE(t) << t.error();
  EXPECT_EQ(*t, (ThemeFile{"Dusk",
                           {},
                           {{Token::Chip, srgb(0xaa / 255.0f, 0xbb / 255.0f, 0xcc / 255.0f, 1)}},
                           Theme::Morvane,
                           Accent::Blue}));
  auto bad = json::from_value<Raw>(*json::parse(R"({"name": "x", "colours": {}})"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(),
            "unknown field `colours`, expected one of `name`, `extends`, `accent`, `light`, "
            "`dark`, `$schema`");
}

TEST(Check, LaterKeyWinsForOneToken) {
  Raw raw;
  raw.name = "x";
  raw.light = {{"page", "#000"}, {"page ", "#fff"}, {" page", "#f00"}};
  auto t = check(raw);
  ASSERT_TRUE(t) << t.error();
  // Key order: " page", "page", "page ".
  EXPECT_EQ(t->light, (std::map<Token, Colour>{{Token::Page, srgb(1, 1, 1, 1)}}));
}

TEST(Token, NamesInOrder) {
  const std::vector<std::string_view> names = {
      "page",      "sidebar", "raised",      "text",    "body",       "muted",       "faint",
      "accent",    "rule",    "edge",        "hover",   "selected",   "list_cursor", "cursor",
      "selection", "pressed", "chip",        "tray",    "avatar",     "avatar_text", "turn_tint",
      "track",     "chosen",  "chosen_edge", "primary", "on_primary", "primary_edge"};
  ASSERT_EQ(names.size(), kTokenCount);
  for (std::size_t i = 0; i < names.size(); ++i) {
    SCOPED_TRACE(names[i]);
    EXPECT_EQ(name(static_cast<Token>(i)), names[i]);
    EXPECT_EQ(token_named(names[i]), static_cast<Token>(i));
  }
  EXPECT_EQ(token_named("Page"), std::nullopt);
  EXPECT_EQ(token_named(" page"), std::nullopt);
  EXPECT_EQ(name(Token::PrimaryEdge), "primary_edge");
}

}  // namespace
}  // namespace orvel_core::themes
