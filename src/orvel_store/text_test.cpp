#include "orvel_store/text.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace orvel_store::text {
namespace text_test {

TEST(DisplayNames, Unquote) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"straight quotes", "\"Ann Lee\"", "Ann Lee"},
      {"curly quotes", "\u201CAnn Lee\u201D", "Ann Lee"},
      {"single quotes", "'Ann'", "Ann"},
      {"mixed kinds", "\"Ann\u2019", "Ann"},
      {"nested pairs and blanks", "  \" 'Ann' \" ", "Ann"},
      {"lone opening mark", "\"Ann", "Ann"},
      {"lone closing mark", "Ann\"", "Ann"},
      {"trailing apostrophe stays", "Chris'", "Chris'"},
      {"inner pair after a word stays", "Ann \"The Boss\" Lee", "Ann \"The Boss\" Lee"},
      {"quotes alone", "\"\"", ""},
      {"one mark alone", "\u201C", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(unquote(c.in), c.want);
  }
}

TEST(DisplayNames, CleanAndBestName) {
  struct Case {
    const char* name;
    std::string in;
    std::optional<std::string> address;
    std::optional<std::string> clean;
    std::string best;
  };
  const Case cases[] = {
      {"plain name", "Ann Lee", "ann@example.com", "Ann Lee", "Ann Lee"},
      {"white space collapsed", "  Ann \t\n Lee ", std::nullopt, "Ann Lee", "Ann Lee"},
      {"quoted person via quoted service", "\"Ann\" via \"Calendly\"", std::nullopt,
       "Ann via Calendly", "Ann via Calendly"},
      {"address repeated after the name", "Ann <1ann@example.com>", std::nullopt, "Ann", "Ann"},
      {"quoted name before the address", "\"Ann\" <1ann@example.com>", std::nullopt, "Ann", "Ann"},
      {"only the address in brackets", "\"\" <1ann@example.com>", "ann@example.com",
       std::nullopt, "ann@example.com"},
      {"brackets without @ stay", "Ann <1x>", std::nullopt, "Ann <1x>", "Ann <1x>"},
      {"name equal to address apart from case", "ANN@Example.com", " ann@example.com ",
       std::nullopt, "ann@example.com"},
      {"punctuation only, no address", "!!!", std::nullopt, std::nullopt, "!!!"},
      {"punctuation only, with address", "--", "bob@example.com", std::nullopt,
       "bob@example.com"},
      {"empty name and blank address", "", "  ", std::nullopt, "Unknown sender"},
      {"empty name, no address", "", std::nullopt, std::nullopt, "Unknown sender"},
      {"letters of other scripts count", "\u00C5sa", std::nullopt, "\u00C5sa", "\u00C5sa"},
      {"address written with references", "Ann &lt;ann@example.com&gt;", std::nullopt, "Ann",
       "Ann"},
      {"address in brackets is a tag to the preview", "Ann <ann@example.com>", std::nullopt,
       "Ann", "Ann"},
      {"escaped and invisible", "\u200BTom &amp; Jerry\uFEFF", std::nullopt, "Tom & Jerry",
       "Tom & Jerry"},
      {"punctuation in tags, no address", "<b>--</b>", std::nullopt, std::nullopt, "--"},
      {"a name that is a link shows its host", "https://news.example.com/x", std::nullopt,
       "news.example.com", "news.example.com"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<std::string_view> address;
    if (c.address) address = *c.address;
    EXPECT_EQ(clean_name(c.in, address), c.clean);
    EXPECT_EQ(best_name(c.in, address), c.best);
  }
}

TEST(DisplayNames, OneLineKeepsItsLimit) {
  struct Case {
    std::string in;
    std::size_t limit;
    std::string want;
  };
  const Case cases[] = {
      {"  a \n\t b  ", 10, "a b"},
      {"ab cd", 3, "ab"},  // no room after the space: none at the end
      {"ab cd", 2, "ab"},
      {"été  été", 5, "été é"},
      {"", 4, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(one_line(c.in, c.limit), c.want) << c.in;
}

TEST(DisplayNames, Relayed) {
  struct Case {
    const char* name;
    std::string in;
    bool want;
  };
  const Case cases[] = {
      {"person via one-word service", "Ann Lee via Calendly", true},
      {"service of two words", "Ann via Big Service", false},
      {"no person", " via Calendly", false},
      {"no service", "Ann via ", false},
      {"the last via decides", "Ann via Bob via Calendly", true},
      {"no via", "Ann Lee", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(relayed(c.in), c.want);
  }
}

}  // namespace text_test
}  // namespace orvel_store::text
