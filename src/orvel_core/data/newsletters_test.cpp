#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "orvel_core/data/automated.hpp"
#include "orvel_core/data/html.hpp"
#include "orvel_core/random.hpp"

namespace orvel_core::data::automated {
namespace {

// 2026-03-10 12:00 UTC on a fixed offset of +1 h.
const time::LocalClock CLOCK = time::LocalClock::fixed(1'773'144'000'000, 3600);

const char* const NAMES[] = {"Well Made",     "Ashcombe Morning", "Second Helpings",
                             "Kerning Notes", "Small Hours",      "This Week in Systems"};
const char* const SLUGS[] = {"wellmade",     "ashcombemorning", "secondhelpings",
                             "kerningnotes", "smallhours",      "thisweekinsystems"};
const char* const ACCOUNTS[] = {"studio", "personal", "personal", "studio", "personal", "work"};

uint32_t draws_between(uint32_t from, uint32_t to) {
  uint32_t inv = 0x6D2B79F5u;
  for (int i = 0; i < 5; ++i) inv *= 2u - 0x6D2B79F5u * inv;
  return (to - from) * inv;
}

std::vector<AutoThread> issues(uint32_t& state, uint64_t scale = 1) {
  std::vector<AutoThread> out;
  newsletters(out, state, CLOCK, scale);
  return out;
}

const std::string& body(const AutoThread& t) {
  const auto& v = t.messages.at(0).body.v;
  if (const auto* h = std::get_if<model::Body::Html>(&v)) return h->value;
  return std::get<model::Body::Text>(v).value;
}

TEST(DemoNewsletters, CatalogueRowsAndIssueNumbers) {
  for (uint64_t scale : {1u, 2u}) {
    SCOPED_TRACE(scale);
    uint32_t state = 42;
    const auto out = issues(state, scale);
    ASSERT_EQ(out.size(), 36 * scale);
    EXPECT_EQ(draws_between(42, state), (30 * 2 + 6) * scale);
    for (size_t i = 0; i < out.size(); ++i) {
      SCOPED_TRACE(i);
      const AutoThread& t = out[i];
      const size_t row = i % 6;
      const std::string issue = std::to_string(140 + i / 6);
      EXPECT_EQ(t.category, model::Category::Newsletters);
      EXPECT_EQ(t.account, ACCOUNTS[row]);
      EXPECT_FALSE(t.folder);
      ASSERT_EQ(t.messages.size(), 1u);
      EXPECT_EQ(t.messages[0].from.name, NAMES[row]);
      EXPECT_EQ(t.messages[0].from.email.substr(t.messages[0].from.email.find('@') + 1),
                html::host(SLUGS[row]));
      const std::string& b = body(t);
      if (row == 4) {
        EXPECT_TRUE(b.ends_with(
            "subscribe at https://smallhours.example.\n\n\u2014\nSmall Hours, issue " + issue));
        EXPECT_TRUE(b.starts_with(t.subject + "\n\n"));
      } else if (row == 1) {
        EXPECT_TRUE(t.subject.ends_with(", and more"));
        EXPECT_NE(b.find(">Issue " + issue + " \u00B7 "), std::string::npos);
      } else {
        EXPECT_TRUE(t.subject.starts_with(std::string(NAMES[row]) + " " + issue + ": "));
        EXPECT_NE(b.find(">Issue " + issue + " \u00B7 "), std::string::npos);
      }
    }
  }
}

TEST(DemoNewsletters, DatesStepBackOnePointSixDays) {
  uint32_t state = 9;
  const auto out = issues(state);
  struct Case {
    size_t index;
    int64_t back_ms;
  };
  // i × 1.6 days, truncated to whole milliseconds.
  std::vector<Case> cases = {{0, 0},
                             {1, 138'240'000},
                             {6, 829'440'000},
                             {7, 967'680'000},
                             {35, static_cast<int64_t>(35 * 1.6 * 86400000.0)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.index);
    const std::string want = " \u00B7 " + CLOCK.long_date(CLOCK.now_ms - c.back_ms) + "</td>";
    EXPECT_NE(body(out[c.index]).find(want), std::string::npos) << want;
  }
  EXPECT_NE(body(out[0]).find(" \u00B7 10 March 2026</td>"), std::string::npos);
}

TEST(DemoNewsletters, StoriesAlternateFromTheDrawnOffset) {
  // Row 0 draws the offset then the intro; replay both from the same seed.
  for (uint32_t seed = 0; seed < 12; ++seed) {
    SCOPED_TRACE(seed);
    uint32_t r = seed;
    const uint64_t offset = random::floor(r, 6);
    uint32_t state = seed;
    const auto out = issues(state);
    const char* titles[] = {"The case for boring tools", "Signs that say less",
                            "A studio made of crates",   "Drawing every day for a year",
                            "Margins are a feature",     "The quiet return of letterpress"};
    const std::string& b = body(out[0]);
    EXPECT_EQ(out[0].subject, std::string("Well Made 140: ") + titles[offset]);
    size_t last = 0;
    for (uint64_t j = 0; j < 3; ++j) {
      const std::string title = titles[(offset + 2 * j) % 6];
      const size_t at = b.find(">" + title + "</h2>");
      ASSERT_NE(at, std::string::npos) << title;
      EXPECT_GT(at, last);
      last = at;
      // Links are numbered by position in the issue.
      EXPECT_NE(b.find("https://wellmade.example/issue/" + std::to_string(j + 1) + "\"", at),
                std::string::npos);
    }
    EXPECT_EQ(b.find("/issue/4\""), std::string::npos);
  }
}

TEST(DemoNewsletters, EssayIsPlainText) {
  uint32_t state = 5;
  const auto out = issues(state);
  const std::map<std::string, std::string> essays = {
      {"On leaving things unfinished", "There is a drawer in my kitchen"},
      {"The walk to the station", "For six years I walked"},
      {"Letters I didn't send", "I found a box of letters"},
      {"A small defence of routine", "People talk about routine"}};
  for (size_t i = 4; i < 36; i += 6) {
    SCOPED_TRACE(i);
    const AutoThread& t = out[i];
    ASSERT_TRUE(std::holds_alternative<model::Body::Text>(t.messages[0].body.v));
    const auto it = essays.find(t.subject);
    ASSERT_NE(it, essays.end()) << t.subject;
    EXPECT_TRUE(body(t).starts_with(t.subject + "\n\n" + it->second));
    EXPECT_EQ(body(t).find("Read more"), std::string::npos);
  }
}

TEST(DemoNewsletters, HtmlIssuesCarryPaletteAndIntro) {
  uint32_t state = 77;
  const auto out = issues(state);
  struct Case {
    size_t row;
    const char* background;
    const char* ink;
    const char* link;
  };
  std::vector<Case> cases = {{0, "#ffffff", "#1b1b1b", "#1d5fbf"},
                             {1, "#ffffff", "#16212c", "#0b63b5"},
                             {2, "#f4eee3", "#2b2118", "#9a3412"},
                             {3, "#16181b", "#ecebe8", "#f0b45a"},
                             {5, "#ffffff", "#1b1b1b", "#1d5fbf"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.row);
    const std::string& b = body(out[c.row]);
    EXPECT_TRUE(
        b.starts_with(std::string("<div class=\"wrap\" style=\"background:") + c.background));
    EXPECT_NE(b.find(std::string("font-weight:700;color:") + c.ink), std::string::npos);
    EXPECT_NE(b.find(std::string("style=\"color:") + c.link + "\">Read more"), std::string::npos);
    EXPECT_NE(b.find("padding:20px 0 4px;font-size:16px\">"), std::string::npos);  // the intro
  }
  // The typography newsletter keeps its question mark.
  bool tabular = false;
  for (uint32_t seed = 0; seed < 40 && !tabular; ++seed) {
    uint32_t st = seed;
    for (const auto& t : issues(st)) {
      if (t.subject.starts_with("Kerning Notes ") &&
          t.subject.ends_with(": Tabular or proportional?")) {
        tabular = true;
        EXPECT_NE(body(t).find(">Tabular or proportional?</h2>"), std::string::npos);
      }
    }
  }
  EXPECT_TRUE(tabular);
}

}  // namespace
}  // namespace orvel_core::data::automated
