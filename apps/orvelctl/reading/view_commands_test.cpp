// The view and stack preview commands against scripted answers: the queries
// they send, every line form, and the refusals of bad words.

#include "orvelctl/reading/view_commands.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "orvel_api/command/reading.hpp"
#include "orvelctl/command_link_testing.hpp"

namespace orvelctl::engine {
namespace {

namespace cmd = orvel_api::command;
namespace list = orvel_api::list;
using orvel_api::answer::Answer;
using orvel_core::mailbox::MailScope;
using orvel_core::views::PresetId;
using testing::FakeLink;
using testing::words_of;

list::Summary summary(std::string account, std::string id, std::int64_t date) {
  list::Summary s;
  s.key = {account, id};
  s.facts.account = account;
  s.facts.id = id;
  s.facts.date = date;
  return s;
}

list::Row thread(std::string account, std::string id, std::int64_t date) {
  return list::Row::Thread{summary(std::move(account), std::move(id), date)};
}

list::ListPage page_of(std::vector<list::Row> rows, std::optional<std::string> next = {},
                       std::uint64_t revision = 0) {
  list::ListPage p;
  p.title = "Inbox";
  p.rows = std::move(rows);
  p.next = std::move(next);
  p.revision = revision;
  p.rows_total = p.rows.size();
  return p;
}

const cmd::View& view_sent(const FakeLink& link, std::size_t i) {
  return std::get<cmd::View>(link.asked.at(i).v);
}

TEST(ViewCommand, BadWordsFailBeforeAnythingIsAsked) {
  struct Case {
    std::vector<std::string> words;
    std::string error;
  };
  const std::vector<Case> cases = {
      {words_of({"view", "--preset", "triage"}), "unknown preset"},
      {words_of({"view", "--preset", "calm"}), "unknown preset"},
      {words_of({"view", "--preset", "splits"}), "unknown preset"},
      {words_of({"view", "--preset", "Column"}), "unknown preset"},
      {words_of({"view", "--preset", "runway", "--stack", "attention"}), "unknown section"},
      {words_of({"view", "--tab", "news"}), "unknown section"},
      {words_of({"view", "--open-bundle", "nope"}), "unknown section"},
      {words_of({"view", "--page-size", "x"}), "invalid digit found in string"},
      {words_of({"view", "--page-size", ""}), "cannot parse integer from empty string"},
      {words_of({"view", "--pages", "-1"}), "invalid digit found in string"},
      {words_of({"view", "--pages", "18446744073709551616"}),
       "number too large to fit in target type"},
      {words_of({"stack-preview", "receipts", "--limit", "x"}), "invalid digit found in string"},
      {words_of({"stack-preview", "receipts", "--preset", "list"}), "unknown preset"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.words[0] + " " + c.words[c.words.size() - 1]);
    FakeLink link;
    auto got = c.words[0] == "view" ? view(link, c.words) : stack_preview(link, c.words);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), c.error);
    EXPECT_TRUE(link.asked.empty());
    EXPECT_EQ(link.text(), "");
  }
}

TEST(ViewCommand, TheQueryFollowsTheOptions) {
  using Kept = orvel_domain::statics::Kept;
  struct Case {
    std::vector<std::string> words;
    PresetId preset;
    MailScope scope;
    std::optional<Kept> stack, tab;
    std::vector<Kept> open;
    bool all, more;
    std::uint64_t limit;
    std::optional<std::string> after;
  };
  const MailScope inboxes = MailScope::Inboxes{};
  const std::vector<Case> cases = {
      {words_of({"view"}), PresetId::Column, inboxes, {}, {}, {}, false, false, 64, {}},
      // A --preset without a value is no --preset.
      {words_of({"view", "--preset"}), PresetId::Column, inboxes, {}, {}, {}, false, false, 64, {}},
      {words_of({"view", "--preset", "runway", "--stack", "receipts"}), PresetId::Runway, inboxes,
       Kept("receipts"), {}, {}, false, false, 64, {}},
      {words_of({"view", "--preset", "editorial", "--tab", "seen", "--all"}), PresetId::Editorial,
       inboxes, {}, Kept("seen"), {}, true, false, 64, {}},
      {words_of({"view", "--preset", "shelf", "--open-bundle", "social", "--more"}),
       PresetId::Shelf, inboxes, {}, {}, {Kept("social")}, false, true, 64, {}},
      {words_of({"view", "--scope", "starred", "--page-size", "+5"}), PresetId::Column,
       MailScope::Starred{}, {}, {}, {}, false, false, 5, {}},
      {words_of({"view", "--scope", "@sent", "--after", "c9"}), PresetId::Column,
       MailScope::Mailbox{"@sent"}, {}, {}, {}, false, false, 64, std::string("c9")},
      {words_of({"view", "--scope", "inboxes", "--rows", "--page-size", "7", "--page-size", "8"}),
       PresetId::Column, inboxes, {}, {}, {}, false, false, 7, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.words));
    FakeLink link;
    link.answers.push_back(Answer(Answer::View{page_of({})}));
    ASSERT_TRUE(view(link, c.words));
    ASSERT_EQ(link.asked.size(), 1u);
    const auto& q = view_sent(link, 0).value;
    EXPECT_EQ(q.preset, c.preset);
    EXPECT_EQ(q.route.scope, c.scope);
    EXPECT_EQ(q.route.stack, c.stack);
    EXPECT_EQ(q.route.tab, c.tab);
    EXPECT_EQ(q.route.open, c.open);
    EXPECT_EQ(q.route.all, c.all);
    EXPECT_EQ(q.route.more, c.more);
    EXPECT_EQ(q.limit, c.limit);
    EXPECT_EQ(q.after, c.after);
    EXPECT_EQ(q.epoch, 0u);
    EXPECT_FALSE(q.at_revision);
    EXPECT_FALSE(q.unread_only);
    EXPECT_FALSE(q.passive);
  }
}

TEST(ViewCommand, PagesFollowTheCursorAndTheRevision) {
  FakeLink link;
  auto first = page_of({thread("a", "t1", 50)}, std::string("c1"), 7);
  first.count = {3, 1};
  first.sections = {{"attention", "Needs your attention", {2, 1}}, {"receipts", "Receipts", {1, 0}}};
  auto second = page_of({list::Row::Heading{"h:older", "Older", 2}, thread("a", "t2", 40)}, {}, 8);
  second.first_ordinal = 1;
  second.first_conversation = 1;
  second.count = {3, 1};
  link.answers = {Answer(Answer::View{first}), Answer(Answer::View{second})};
  ASSERT_TRUE(view(link, words_of({"view", "--pages", "3", "--rows"})));
  ASSERT_EQ(link.asked.size(), 2u);
  EXPECT_FALSE(view_sent(link, 0).value.after);
  EXPECT_EQ(view_sent(link, 1).value.after, std::optional<std::string>("c1"));
  EXPECT_EQ(view_sent(link, 1).value.at_revision, std::optional<std::uint64_t>(7));
  EXPECT_EQ(link.text(),
            "preset=Column title=Inbox rows=1 conversations=3 unread=1\n"
            "section=attention total=2 unread=1\n"
            "section=receipts total=1 unread=0\n"
            "row=thread:a:t1\n"
            "first_ordinal=1 first_conversation=1 of=3 rows_total=2 first_row_date=Some(40) "
            "first_is_heading=true\n"
            "preset=Column title=Inbox rows=2 conversations=3 unread=1\n"
            "row=h:older\n"
            "row=thread:a:t2\n");
}

TEST(ViewCommand, RequestCounts) {
  struct Case {
    std::vector<std::string> words;
    std::size_t pages_given;  // all but the last have a next cursor
    std::size_t asked;
    std::string text;  // a regex
  };
  const std::string page = "preset=Runway title=Inbox rows=0 conversations=0 unread=0\n";
  const std::string later =
      "first_ordinal=0 first_conversation=0 of=0 rows_total=0 first_row_date=None "
      "first_is_heading=false\n";
  const std::vector<Case> cases = {
      {words_of({"view", "--preset", "runway", "--pages", "3"}), 1, 1, page},
      {words_of({"view", "--preset", "runway", "--pages", "2"}), 5, 2, page + later + page},
      {words_of({"view", "--preset", "runway"}), 5, 1, page},
      {words_of({"view", "--pages", "0"}), 1, 0, ""},
      {words_of({"view", "--check", "--pages", "0"}), 1, 0,
       "check pages=0 threads=0 unique=0 expected=0 newest_first=true first_page_ms=0\\.0 "
       "slowest_later_page_ms=0\\.0 last_page_ms=0\\.0\n"},
      // The first page asked with --after shows the cursor line too.
      {words_of({"view", "--preset", "runway", "--after", "x"}), 1, 1, later + page},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.words));
    FakeLink link;
    for (std::size_t i = 0; i < c.pages_given; ++i)
      link.answers.push_back(Answer(Answer::View{page_of(
          {}, i + 1 < c.pages_given ? std::optional<std::string>("c" + std::to_string(i)) : std::nullopt)}));
    ASSERT_TRUE(view(link, c.words));
    EXPECT_EQ(link.asked.size(), c.asked);
    EXPECT_TRUE(std::regex_match(link.text(), std::regex(c.text))) << link.text();
  }
}

TEST(ViewCommand, CheckModeCountsRepeatsAndOrder) {
  struct Case {
    const char* name;
    std::vector<std::vector<list::Row>> pages;
    std::string counts;  // the line up to first_page_ms
  };
  const std::vector<Case> cases = {
      {"newest first, all distinct",
       {{thread("a", "1", 30), thread("a", "2", 20)}, {thread("b", "1", 10)}},
       "check pages=2 threads=3 unique=3 expected=4 newest_first=true"},
      {"a repeat on the next page",
       {{thread("a", "1", 30), thread("a", "2", 20)}, {thread("a", "2", 20)}},
       "check pages=2 threads=3 unique=2 expected=4 newest_first=true"},
      {"a later date after an earlier one",
       {{thread("a", "1", 10), thread("a", "2", 20)}, {thread("a", "3", 5)}},
       "check pages=2 threads=3 unique=3 expected=4 newest_first=false"},
      {"members count, stacks and headings do not",
       {{list::Row::Heading{"h", "H", 1}, list::Row::Member{summary("a", "1", 9), "receipts", true},
         list::Row::More{"receipts", {4, 1}}}},
       "check pages=1 threads=1 unique=1 expected=4 newest_first=true"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeLink link;
    for (std::size_t i = 0; i < c.pages.size(); ++i) {
      auto p = page_of(c.pages[i], i + 1 < c.pages.size() ? std::optional<std::string>("n") : std::nullopt);
      p.count = {4, 0};
      link.answers.push_back(Answer(Answer::View{p}));
    }
    ASSERT_TRUE(view(link, words_of({"view", "--check", "--dump"})));
    EXPECT_EQ(link.asked.size(), c.pages.size());
    const auto text = link.text();
    // Check mode prints no page lines, only the cursor line of later pages.
    EXPECT_EQ(text.find("preset="), std::string::npos);
    EXPECT_EQ(text.find("dump"), std::string::npos);
    const auto last = text.substr(text.rfind("check "));
    EXPECT_EQ(last.substr(0, c.counts.size()), c.counts) << last;
    EXPECT_TRUE(std::regex_match(
        last, std::regex(".* first_page_ms=\\d+\\.\\d slowest_later_page_ms=\\d+\\.\\d "
                         "last_page_ms=\\d+\\.\\d\n")))
        << last;
  }
}

TEST(ViewCommand, CheckLineTimes) {
  struct Case {
    std::vector<double> ms;
    std::string times;
  };
  const std::vector<Case> cases = {
      {{}, "first_page_ms=0.0 slowest_later_page_ms=0.0 last_page_ms=0.0"},
      {{2.26}, "first_page_ms=2.3 slowest_later_page_ms=0.0 last_page_ms=2.3"},
      {{9.0, 1.0, 4.04, 2.0}, "first_page_ms=9.0 slowest_later_page_ms=4.0 last_page_ms=2.0"},
  };
  for (const auto& c : cases) {
    Check check;
    check.page_ms = c.ms;
    const auto line = check.line();
    EXPECT_EQ(line.substr(line.find("first_page_ms=")), c.times);
  }
}

TEST(ViewLines, RowKeys) {
  struct Case {
    list::Row row;
    std::string key;
  };
  list::Stack stack;
  stack.id = "receipts";
  const std::vector<Case> cases = {
      {thread("a:b", "t/1%", 0), "thread:a%3Ab:t%2F1%25"},
      {list::Row::Member{summary("acc", "x", 0), "receipts", false}, "thread:acc:x"},
      {list::Row::Stack{stack}, "stack:receipts"},
      {list::Row::More{"social", {3, 1}}, "more:social"},
      {list::Row::Heading{"day:2024-03-01", "Today", 4}, "day:2024-03-01"},
  };
  for (const auto& c : cases) EXPECT_EQ(row_key(c.row), c.key);
}

TEST(ViewLines, DumpLine) {
  auto s = summary("acc", "c1", 1709285400000);
  s.facts.unread = true;
  s.facts.unread_count = 2;
  s.facts.messages = 3;
  s.facts.starred = true;
  s.facts.category = "people";
  s.facts.sender = "Ann";
  s.facts.preview = "Hi \"there\"";
  s.lead = "Ann";
  s.participants = "me, Ann";
  s.people = {{"Me", std::string("me@x"), true, true},
              {"Ann", std::string("ann@x"), false, true},
              {"Bob", std::nullopt, false, false},
              {"Self", std::nullopt, true, false}};
  EXPECT_EQ(dump_line(s),
            "dump id=\"c1\" date=1709285400000 unread=true unread_count=2 messages=3 starred=true "
            "attachment=false draft=false invite=false category=\"people\" basis=\"\" "
            "sender=\"Ann\" lead=\"Ann\" participants=\"me, Ann\" "
            "people=[\"@me:Me\", \"Ann\", \"to:Bob\", \"@me:to:Self\"] preview=\"Hi \\\"there\\\"\" "
            "arrived_at=None");
  s.facts.arrived_at = "me@x";
  s.people.clear();
  const auto line = dump_line(s);
  EXPECT_EQ(line.substr(line.find("people=")), "people=[] preview=\"Hi \\\"there\\\"\" arrived_at=Some(\"me@x\")");
}

TEST(ViewLines, PageLinesByFlags) {
  auto p = page_of({list::Row::Heading{"h", "Today", 1}, thread("a", "t", 5),
                    list::Row::Member{summary("a", "m", 4), "receipts", true},
                    list::Row::More{"receipts", {6, 2}}});
  const std::string head = "preset=Shelf title=Inbox rows=4 conversations=0 unread=0\n";
  const std::string more = "more=receipts total=6 unread=2\n";
  struct Case {
    PageLines flags;
    std::vector<std::string> lines;  // after the head
  };
  const std::vector<Case> cases = {
      {{false, false}, {more}},
      {{true, false}, {"row=h\n", "row=thread:a:t\n", "row=thread:a:m\n", "row=more:receipts\n", more}},
      {{false, true}, {dump_line(std::get<list::Row::Thread>(p.rows[1].v).value) + "\n",
                       dump_line(std::get<list::Row::Member>(p.rows[2].v).row) + "\n", more}},
      {{true, true},
       {"row=h\n", "row=thread:a:t\n", dump_line(std::get<list::Row::Thread>(p.rows[1].v).value) + "\n",
        "row=thread:a:m\n", dump_line(std::get<list::Row::Member>(p.rows[2].v).row) + "\n",
        "row=more:receipts\n", more}},
  };
  for (const auto& c : cases) {
    std::ostringstream out;
    print_page(out, "Shelf", p, c.flags);
    std::string want = head;
    for (const auto& l : c.lines) want += l;
    EXPECT_EQ(out.str(), want);
  }
}

TEST(ViewCommand, AFailedRequestEndsTheCommandAfterItsLines) {
  FakeLink link;
  link.answers.push_back(Answer(Answer::View{page_of({}, std::string("c"))}));
  link.answers.push_back(orvel_core::Err(std::string("engine request timed out")));
  auto got = view(link, words_of({"view", "--pages", "5"}));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "engine request timed out");
  EXPECT_EQ(link.text(), "preset=Column title=Inbox rows=0 conversations=0 unread=0\n");
  // Another kind of answer ends the pages without an error.
  FakeLink other;
  other.answers.push_back(Answer(Answer::NoChange{}));
  EXPECT_TRUE(view(other, words_of({"view", "--pages", "5"})));
  EXPECT_EQ(other.asked.size(), 1u);
  EXPECT_EQ(other.text(), "");
}

TEST(StackPreviewCommand, AsksAndPrintsTheMembers) {
  struct Case {
    std::vector<std::string> words;
    std::uint64_t limit;
    PresetId preset;
    MailScope scope;
  };
  const std::vector<Case> cases = {
      {words_of({"stack-preview", "receipts"}), 3, PresetId::Column, MailScope::Inboxes{}},
      {words_of({"stack-preview", "receipts", "--limit", "0"}), 0, PresetId::Column,
       MailScope::Inboxes{}},
      {words_of({"stack-preview", "news", "--preset", "runway", "--scope", "b1", "--limit", "9"}), 9,
       PresetId::Runway, MailScope::Mailbox{"b1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.words));
    FakeLink link;
    link.answers.push_back(
        Answer(Answer::StackMembers{12, {summary("a1", "c1", 0), summary("a2", "c2", 0)}}));
    ASSERT_TRUE(stack_preview(link, c.words));
    ASSERT_EQ(link.asked.size(), 1u);
    const auto& sent = std::get<cmd::StackPreview>(link.asked[0].v);
    EXPECT_EQ(sent.stack, c.words[1]);
    EXPECT_EQ(sent.limit, c.limit);
    EXPECT_EQ(sent.view.preset, c.preset);
    EXPECT_EQ(sent.view.route.scope, c.scope);
    EXPECT_EQ(sent.view.limit, 64u);
    EXPECT_EQ(link.text(),
              "total=12 returned=2\naccount=a1 conversation=c1\naccount=a2 conversation=c2\n");
  }
  FakeLink empty;
  empty.answers.push_back(Answer(Answer::StackMembers{4, {}}));
  ASSERT_TRUE(stack_preview(empty, words_of({"stack-preview", "receipts", "--limit", "0"})));
  EXPECT_EQ(empty.text(), "total=4 returned=0\n");

  FakeLink bad;
  bad.answers.push_back(Answer(Answer::View{page_of({})}));
  auto got = stack_preview(bad, words_of({"stack-preview", "receipts"}));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "bad preview reply");
  EXPECT_EQ(bad.text(), "");
}

}  // namespace
}  // namespace orvelctl::engine
