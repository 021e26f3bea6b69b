// The newsletter section of the demonstration automated mail: six
// publications, five sending HTML issues of three stories and one sending a
// plain-text essay.

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "orvel_core/data/automated.hpp"
#include "orvel_core/data/html.hpp"
#include "orvel_core/random.hpp"

namespace orvel_core::data::automated {
namespace {

using html::Story;

struct Newsletter {
  std::string_view name;
  std::string_view address;
  std::string_view account;
  std::string_view slug;
  std::span<const std::string_view> intros;
  std::span<const Story> stories;
  uint8_t palette;
};

struct Palette {
  std::string_view background, ink, link;
};

constexpr Palette PALETTES[] = {
    {"#ffffff", "#1b1b1b", "#1d5fbf"}, {"#f4eee3", "#2b2118", "#9a3412"},
    {"#16181b", "#ecebe8", "#f0b45a"}, {"#ffffff", "#1b1b1b", "#1d5fbf"},
    {"#ffffff", "#16212c", "#0b63b5"},
};

constexpr std::string_view DESIGN_INTROS[] = {
    "This week: tools that last, a studio built from shipping crates, and why the best signage "
    "says less.",
    "A short one this week, with three things worth your time.",
    "Notes on making things slowly, and well."};
constexpr Story DESIGN_STORIES[] = {
    {"The case for boring tools",
     "A furniture maker on why she has used the same hand plane for twenty years, and what it "
     "taught her about software she doesn't have to think about."},
    {"Signs that say less",
     "A tour of the wayfinding at a small railway station, where every sign does one job. Fewer "
     "words, bigger arrows, and nobody gets lost."},
    {"A studio made of crates",
     "Two architects built their workshop from forty reclaimed shipping crates. It took a summer, "
     "a crane and a great deal of patience."},
    {"Drawing every day for a year",
     "An illustrator kept a sketchbook for 365 days in a row. She says the bad drawings taught "
     "her more than the good ones."},
    {"Margins are a feature",
     "White space is not wasted space. Why generous margins make pages calmer, and readers "
     "braver."},
    {"The quiet return of letterpress",
     "Small print shops are busy again, setting invitations and posters by hand. We visited one "
     "that still uses type cast in 1920."},
};

constexpr std::string_view NEWS_INTROS[] = {"Good morning. Here's what you need to know today.",
                                            "Good morning. Five minutes, five stories.",
                                            "Good morning. A calmer news day, for once."};
constexpr Story NEWS_STORIES[] = {
    {"River path reopens after repairs",
     "The towpath between the old mill and the boathouse is open again after eight weeks of "
     "flood repairs, with a new surface and better lighting."},
    {"Night buses to run all week",
     "The council has agreed to run two night routes every night from next month, not just at "
     "weekends. A trial last winter carried twelve thousand passengers."},
    {"Library extends weekend hours",
     "The central library will open until 8 pm on Saturdays and from 10 am on Sundays, after a "
     "petition signed by more than two thousand readers."},
    {"A record year for the allotments",
     "Plot holders reported their best harvest in a decade. The waiting list is now three years "
     "long, so the society is asking for spare land."},
    {"Winter markets return",
     "Stalls go up on the market square from Friday, with local food, crafts and a choir on "
     "Sunday afternoons."},
    {"School streets scheme expands",
     "Six more primary schools will close their roads to traffic at drop-off and pick-up times, "
     "after a trial that cut congestion by a third."},
};

constexpr std::string_view COOKING_INTROS[] = {
    "Soup season is here. Three recipes and one strong opinion about bread.",
    "This week's table: cheap, warming, and mostly one pot.",
    "A menu for eight people that you can mostly make the day before."};
constexpr Story COOKING_STORIES[] = {
    {"White bean and greens soup",
     "A pot of soup from a tin of beans, a bag of greens and a good glug of olive oil. Ready in "
     "twenty-five minutes, better the next day."},
    {"Bread you can make on a weeknight",
     "No kneading, no starter, one bowl. Mix it before dinner and bake it before bed."},
    {"The only roast potato method",
     "Parboil, shake hard, roast in hot fat and leave them alone. We tested six methods so you "
     "don't have to."},
    {"A winter salad that isn't sad",
     "Roast squash, bitter leaves, toasted seeds and a sharp mustard dressing. Hearty enough to "
     "be dinner."},
    {"Lentils, three ways",
     "One bag of lentils, three dinners: a spiced dal, a warm salad and a rich sauce for pasta."},
    {"Hosting without the panic",
     "Cook one big thing, buy the pudding and lay the table the night before. A plan for feeding "
     "eight without missing your own party."},
};

constexpr std::string_view TYPE_INTROS[] = {
    "Issue notes on letters, spacing and screens.",
    "This week we look at numerals, and why yours might be lying.",
    "Three typefaces, one question: what makes text feel calm?"};
constexpr Story TYPE_STORIES[] = {
    {"Tabular or proportional?",
     "Columns of numbers want every digit the same width. Paragraphs don't. A field guide to "
     "choosing per context."},
    {"The trouble with all caps",
     "Capitals remove the shapes that help us recognise words. When to use them, and how much "
     "extra spacing they need when you do."},
    {"Line length, measured",
     "Somewhere between 45 and 75 characters is where reading feels easy. We measured twenty "
     "popular sites to see who gets it right."},
    {"Optical sizes explained",
     "Type drawn for captions is not the same as type drawn for headlines. How optical sizes "
     "keep small text sturdy and large text elegant."},
    {"Underlines that respect descenders",
     "A good underline skips the tails of g, j and y. Browsers can now do this for you; here is "
     "how to tune it."},
    {"Designing for low vision",
     "Contrast, size and spacing matter more than any single typeface. Practical advice from "
     "readers who use magnification every day."},
};

constexpr std::string_view ESSAY_INTROS[] = {""};
constexpr Story ESSAY_STORIES[] = {
    {"On leaving things unfinished",
     "There is a drawer in my kitchen that has been broken for two years. I have decided this is "
     "fine. Not every broken thing is a task; some are just part of the house now, like the stair "
     "that creaks or the window that sticks in August. The trick, I think, is knowing which ones "
     "are which."},
    {"The walk to the station",
     "For six years I walked the same twelve minutes to the station. I knew which gate the cat "
     "sat on, which house had the loud dog, and the exact puddle that formed after rain. When we "
     "moved, I missed the walk more than the house."},
    {"Letters I didn't send",
     "I found a box of letters I wrote at nineteen and never posted. Reading them now is like "
     "overhearing a stranger who happens to have my handwriting. I've decided to post one of "
     "them, thirty years late."},
    {"A small defence of routine",
     "People talk about routine as if it were a cage. Mine feels more like a handrail. On the "
     "days when everything else is uncertain, I still know what I'll have for breakfast."},
};

constexpr std::string_view SYSTEMS_INTROS[] = {
    "The week in systems programming, compiled by volunteers.",
    "Releases, talks and a few good long reads.", "A quieter week, with one big release."};
constexpr Story SYSTEMS_STORIES[] = {
    {"Async cancellation without tears",
     "Dropping a future in the middle of a write can leave state half-updated. A pattern for "
     "making cancellation points explicit and safe."},
    {"Faster builds with smaller crates",
     "Splitting one large crate into eight small ones cut a team's incremental build from ninety "
     "seconds to fifteen."},
    {"Sans-I/O state machines",
     "Keep the protocol logic free of sockets and timers, and you can test it with plain byte "
     "arrays. A walkthrough with a small mail client."},
    {"Error types people can read",
     "An error should say what failed, what it was doing and what to try next. Notes on "
     "designing errors for the people who see them."},
    {"Profiling allocation in a mail parser",
     "A heap profile showed one parser allocating a string per header line. Borrowing from the "
     "input buffer removed nine in ten allocations."},
    {"Release notes: the year in review",
     "Twelve months of releases, from clearer compiler diagnostics to faster linking. The "
     "changes that mattered most, on one page."},
};

constexpr std::size_t ESSAY_ROW = 4;
constexpr std::size_t DIGEST_ROW = 1;

constexpr Newsletter CATALOGUE[] = {
    {"Well Made", "letters@wellmade.example", "studio", "wellmade", DESIGN_INTROS, DESIGN_STORIES,
     0},
    {"Ashcombe Morning", "digest@ashcombemorning.example", "personal", "ashcombemorning",
     NEWS_INTROS, NEWS_STORIES, 4},
    {"Second Helpings", "kitchen@secondhelpings.example", "personal", "secondhelpings",
     COOKING_INTROS, COOKING_STORIES, 1},
    {"Kerning Notes", "issue@kerningnotes.example", "studio", "kerningnotes", TYPE_INTROS,
     TYPE_STORIES, 2},
    {"Small Hours", "essay@smallhours.example", "personal", "smallhours", ESSAY_INTROS,
     ESSAY_STORIES, 3},
    {"This Week in Systems", "news@thisweekinsystems.example", "work", "thisweekinsystems",
     SYSTEMS_INTROS, SYSTEMS_STORIES, 0},
};

}  // namespace

void newsletters(std::vector<AutoThread>& out, uint32_t& state, const time::LocalClock& clock,
                 uint64_t scale) {
  for (uint64_t i = 0; i < 36 * scale; ++i) {
    const std::size_t row = i % std::size(CATALOGUE);
    const Newsletter& n = CATALOGUE[row];
    const std::string issue = std::to_string(140 + i / 6);
    const uint64_t count = n.stories.size();
    const uint64_t offset = random::floor(state, count);
    const Story* picked[3];
    for (uint64_t j = 0; j < 3; ++j) picked[j] = &n.stories[(offset + 2 * j) % count];
    const Story& lead = *picked[0];
    const model::Address from = addr(n.name, n.address);

    if (row == ESSAY_ROW) {
      std::string body(lead.title);
      body.append("\n\n").append(lead.summary);
      body.append(
          "\n\nThanks for reading. If someone forwarded this to you, you can subscribe at ");
      body.append("https://").append(html::host(n.slug)).append(".\n\n\u2014\n");
      body.append(n.name).append(", issue ").append(issue);
      out.push_back(one(n.account, model::Category::Newsletters, lead.title, from,
                        model::Body::Text{std::move(body)}));
      continue;
    }

    const Palette& colours = PALETTES[n.palette];
    const auto back = static_cast<int64_t>(static_cast<double>(i) * 1.6 * 86400000.0);
    const std::string subtitle =
        "Issue " + issue + " \u00B7 " + clock.long_date(clock.now_ms - back);
    const std::string_view intro = random::pick(state, n.intros);
    std::string markup = html::newsletter(
        {n.name, subtitle, colours.background, colours.ink, colours.link, intro, picked, n.slug});
    std::string subject = row == DIGEST_ROW
                              ? std::string(lead.title) + ", and more"
                              : std::string(n.name) + " " + issue + ": " + std::string(lead.title);
    out.push_back(one(n.account, model::Category::Newsletters, subject, from,
                      model::Body::Html{std::move(markup)}));
  }
}

}  // namespace orvel_core::data::automated
