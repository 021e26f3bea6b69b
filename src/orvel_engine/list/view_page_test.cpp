#include "orvel_engine/list/view_page.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orvel_api/answer/answer.hpp"
#include "orvel_engine/list/list_testing.hpp"
#include "orvel_store/projection/read_model.hpp"

namespace orvel_engine::list {
namespace view_page_test {

using orvel_api::fault::Fault;
using orvel_api::list::ListPage;
using orvel_api::list::Row;
using orvel_api::list::ViewQuery;
using orvel_core::mailbox::MailScope;
using orvel_core::views::PresetId;
using orvel_store::testing::kNow;
using testing::kDayMs;

struct ViewProfile : testing::ListProfile {
  std::uint64_t revision() {
    auto r = store().read_model().version();
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : 0;
  }
  orvel_core::Result<ListPage, Fault> page(const ViewQuery& q, bool flat = false) {
    return view_page(store(), q, orvel_core::time::LocalClock::fixed(kNow, 0), revision(), flat,
                     false);
  }
  ListPage ok(const ViewQuery& q, bool flat = false) {
    auto r = page(q, flat);
    EXPECT_TRUE(r) << r.error().message();
    return r ? std::move(*r) : ListPage{};
  }
  // `n` conversations of `kind` in `box`, one a minute apart from `newest`.
  void many(const std::string& prefix, int n, std::int64_t newest, const std::string& kind = "People",
            const std::string& box = "acct:inbox", bool unread = false) {
    p.run("BEGIN");
    for (int i = 0; i < n; ++i)
      add(prefix + std::to_string(i), newest - i * 60000, kind, "Ann", unread, false, box);
    p.run("COMMIT");
  }
};

ViewQuery view_of(MailScope scope, PresetId preset = PresetId::Column, std::uint64_t limit = 50) {
  ViewQuery q;
  q.route.scope = std::move(scope);
  q.preset = preset;
  q.limit = limit;
  return q;
}

ViewQuery box_view(std::string box, PresetId preset = PresetId::Column, std::uint64_t limit = 50) {
  return view_of(MailScope::Mailbox{std::move(box)}, preset, limit);
}

bool is_fault(const orvel_core::Result<ListPage, Fault>& r, const Fault& f) {
  return !r && r.error() == f;
}

// A short text per row: "H:label:count", "T:id", "S:id:count", "M:section:hidden", "m:id".
std::vector<std::string> shape(const ListPage& page) {
  std::vector<std::string> out;
  for (const auto& row : page.rows) {
    if (const auto* h = std::get_if<Row::Heading>(&row.v))
      out.push_back("H:" + h->label + ":" + std::to_string(h->count));
    else if (const auto* t = std::get_if<Row::Thread>(&row.v))
      out.push_back("T:" + t->value.key.id);
    else if (const auto* s = std::get_if<Row::Stack>(&row.v))
      out.push_back("S:" + std::string(s->value.id.view()) + ":" + std::to_string(s->value.count.total));
    else if (const auto* m = std::get_if<Row::More>(&row.v))
      out.push_back("M:" + std::string(m->section.view()) + ":" + std::to_string(m->hidden.total));
    else if (const auto* b = std::get_if<Row::Member>(&row.v))
      out.push_back(std::string(b->last ? "m!:" : "m:") + b->row.key.id);
  }
  return out;
}

TEST(ListViewPage, EmptyScopeListsEverySection) {
  ViewProfile p;
  p.publish();
  auto page = p.ok(view_of(MailScope::Inboxes{}));
  EXPECT_TRUE(page.rows.empty());
  EXPECT_EQ(page.rows_total, 0u);
  EXPECT_EQ(page.first_ordinal, 0u);
  EXPECT_EQ(page.next, std::nullopt);
  EXPECT_EQ(page.title, "Inbox");
  ASSERT_EQ(page.sections.size(), PresetId(PresetId::Column).spec().sections.size());
  for (const auto& s : page.sections) EXPECT_EQ(s.count, orvel_api::mail::Count{});
  EXPECT_EQ(page.revision, p.revision());
}

TEST(ListViewPage, TheViewAnswerHoldsThePage) {
  ViewProfile p;
  p.many("c", 3, kNow - 3600000, "People", "acct:archive");
  p.publish();
  const auto q = box_view("acct:archive");
  auto answer = view_answer(p.store(), q, orvel_core::time::LocalClock::fixed(kNow, 0), p.revision(),
                            false);
  ASSERT_TRUE(answer) << answer.error().message();
  const auto* view = std::get_if<orvel_api::answer::Answer::View>(&answer->v);
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(view->value, p.ok(q));
  auto refused = view_answer(p.store(), box_view("acct:nothing"),
                             orvel_core::time::LocalClock::fixed(kNow, 0), p.revision(), false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), Fault(Fault::Invalid{}));
}

TEST(ListViewPage, PageSizeAndCursors) {
  ViewProfile p;
  // 250 conversations on one day of the archive: a heading and 250 rows.
  p.many("c", 250, p.today + 20 * 3600000, "People", "acct:archive");
  p.publish();
  const std::uint64_t rev = p.revision();
  const std::string page_of = "page:" + std::to_string(rev) + ":7:";
  struct Case {
    const char* name;
    std::uint64_t limit;
    std::optional<std::string> after;
    std::uint64_t first;  // first_ordinal
    std::size_t rows;
    std::optional<std::string> next;
  };
  const std::vector<Case> cases = {
      {"limit 0 shows one row", 0, std::nullopt, 0, 1, page_of + "1"},
      {"limit 1000 shows 200", 1000, std::nullopt, 0, 200, page_of + "200"},
      {"a page cursor continues", 100, page_of + "200", 200, 51, std::nullopt},
      {"anything after the row is ignored", 10, page_of + "5:junk", 5, 10, page_of + "15"},
      {"a row equal to the total is an empty page", 10, page_of + "251", 251, 0, std::nullopt},
      {"offset", 10, "offset:3", 3, 10, page_of + "13"},
      {"offset with a plus", 10, "offset:+3", 3, 10, page_of + "13"},
      {"offset past the end gives the last page", 10, "offset:999", 241, 10, std::nullopt},
      {"offset past the end of a short list", 1000, "offset:999", 51, 200, std::nullopt},
      {"date before everything opens at the last row", 10, "date:0", 250, 1, std::nullopt},
      {"date of the day opens at its heading", 10, "date:" + std::to_string(p.today), 0, 10,
       page_of + "10"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto q = box_view("acct:archive", PresetId::Column, c.limit);
    q.epoch = 7;
    q.after = c.after;
    auto page = p.ok(q);
    EXPECT_EQ(page.rows_total, 251u);
    EXPECT_EQ(page.first_ordinal, c.first);
    EXPECT_EQ(page.first_conversation, c.first == 0 ? 0 : c.first - 1);
    EXPECT_EQ(page.rows.size(), c.rows);
    EXPECT_EQ(page.next, c.next);
    EXPECT_EQ(page.epoch, 7u);
  }
}

TEST(ListViewPage, RefusedCursorsAndQueries) {
  ViewProfile p;
  p.many("c", 5, p.today + 3600000, "People", "acct:archive");
  p.publish();
  const std::string rev = std::to_string(p.revision());
  const Fault stale(Fault::Stale{});
  const Fault invalid(Fault::Invalid{});
  struct Case {
    const char* name;
    std::optional<std::string> after;
    Fault want;
  };
  const std::vector<Case> cases = {
      {"page row beyond the total", "page:" + rev + ":0:7", stale},
      {"page of another revision", "page:" + std::to_string(p.revision() + 1) + ":0:1", stale},
      {"page of another epoch", "page:" + rev + ":1:1", stale},
      {"page without a row", "page:" + rev + ":0", invalid},
      {"page with an empty row", "page:" + rev + ":0:", invalid},
      {"page with a bad row", "page:" + rev + ":0:x", invalid},
      {"page with an empty revision", "page::0:1", stale},
      {"not a cursor", "next", stale},
      {"another word", "pages:" + rev + ":0:1", stale},
      {"date without a number", "date:", invalid},
      {"date with a lone sign", "date:-", invalid},
      {"date with letters", "date:12a", invalid},
      {"date past 64 bits", "date:9223372036854775808", invalid},
      {"offset negative", "offset:-1", invalid},
      {"offset with a lone plus", "offset:+", invalid},
      {"offset past 64 bits", "offset:18446744073709551616", invalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto q = box_view("acct:archive");
    q.after = c.after;
    EXPECT_TRUE(is_fault(p.page(q), c.want));
  }
  auto q = box_view("acct:archive");
  EXPECT_TRUE(p.page(q));
  q.after = "date:-9223372036854775808";
  EXPECT_TRUE(p.page(q));
  q.after.reset();
  q.at_revision = p.revision() + 1;
  EXPECT_TRUE(is_fault(p.page(q), stale));
  q.at_revision = p.revision();
  EXPECT_TRUE(p.page(q));

  EXPECT_TRUE(is_fault(p.page(box_view("acct:archive", PresetId::Triage)), invalid));
  EXPECT_TRUE(is_fault(p.page(box_view("acct:nothing")), invalid));
  EXPECT_TRUE(is_fault(p.page(box_view("@trash-of-nobody")), invalid));
}

TEST(ListViewPage, TitlesOfScopes) {
  ViewProfile p;
  p.publish();
  struct Case {
    MailScope scope;
    bool all;
    std::string title;
  };
  const std::vector<Case> cases = {
      {MailScope::Inboxes{}, false, "Inbox"},
      {MailScope::Inboxes{}, true, "All"},
      {MailScope::Starred{}, false, "Starred"},
      {MailScope::Mailbox{"@sent"}, false, "Sent"},
      {MailScope::Mailbox{"@drafts"}, false, "Drafts"},
      {MailScope::Mailbox{"@live"}, false, "All mail"},
      {MailScope::Mailbox{"acct:inbox"}, false, "Account inbox"},
      {MailScope::Mailbox{"acct:archive"}, false, "Archive"},
  };
  for (const auto& c : cases) {
    auto q = view_of(c.scope);
    q.route.all = c.all;
    EXPECT_EQ(p.ok(q).title, c.title);
  }
}

// All mail lists every conversation outside junk and trash, however old,
// day by day and without the inbox's sections.
TEST(ListViewPage, LiveScopeListsArchivedAndOldMail) {
  ViewProfile p;
  p.many("i", 2, kNow - 60000);
  p.many("a", 3, kNow - 40 * kDayMs, "People", "acct:archive");
  p.publish();
  const auto inbox = p.ok(view_of(MailScope::Inboxes{}));
  EXPECT_EQ(inbox.count.total, 2u);
  const auto live = p.ok(box_view("@live"));
  EXPECT_EQ(live.count.total, 5u);
  std::vector<std::string> threads;
  for (const auto& row : shape(live))
    if (row.starts_with("T:")) threads.push_back(row);
  EXPECT_EQ(threads, (std::vector<std::string>{"T:i0", "T:i1", "T:a0", "T:a1", "T:a2"}));
  EXPECT_FALSE(live.next);
}

TEST(ListViewPage, ColumnSectionsFoldAtTen) {
  struct Case {
    const char* name;
    int people;
    PresetId preset;
    bool more;
    std::size_t threads;
    std::optional<std::string> more_row;
  };
  const std::vector<Case> cases = {
      {"nine are all shown", 9, PresetId::Column, false, 9, std::nullopt},
      {"ten show eight and a More row", 10, PresetId::Column, false, 8, "M:attention:2"},
      {"route.more shows all ten", 10, PresetId::Column, true, 10, std::nullopt},
      {"editorial never folds", 12, PresetId::Editorial, false, 12, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ViewProfile p;
    p.many("c", c.people, kNow - 3600000, "People", "acct:inbox", c.preset == PresetId::Editorial);
    p.publish();
    auto q = view_of(MailScope::Inboxes{}, c.preset);
    q.route.more = c.more;
    auto page = p.ok(q);
    auto rows = shape(page);
    ASSERT_FALSE(rows.empty());
    EXPECT_EQ(rows.front(), (c.preset == PresetId::Column ? "H:Needs your attention:"
                                                          : "H:New for you:") +
                                std::to_string(c.people));
    std::size_t threads = 0;
    for (const auto& r : rows) threads += r.starts_with("T:");
    EXPECT_EQ(threads, c.threads);
    EXPECT_EQ(rows.back().starts_with("M:") ? std::optional(rows.back()) : std::nullopt, c.more_row);
    EXPECT_EQ(page.rows_total, rows.size());
    EXPECT_EQ(page.count.total, static_cast<std::uint64_t>(c.people));
  }
}

TEST(ListViewPage, StacksShareOneHeadingAndKnowIfArchivable) {
  ViewProfile p;
  p.add("r1", kNow - 1000, "Receipts", "Shop", false, false, "acct:inbox");
  p.add("r2", kNow - 2000, "Receipts", "Shop", false, false, "acct:inbox");
  p.add("n1", kNow - 3000, "Newsletters", "Paper", false, false, "acct:inbox");
  p.publish();
  // Filed by their categories, then read as a mail account's: its stacks stay in the inbox.
  p.p.run("UPDATE accounts SET kind='imap'");
  auto page = p.ok(view_of(MailScope::Inboxes{}));
  EXPECT_EQ(shape(page), (std::vector<std::string>{"H:Stacks:2", "S:receipts:2", "S:newsletters:1"}));
  for (const auto& row : page.rows)
    if (const auto* s = std::get_if<Row::Stack>(&row.v)) { EXPECT_FALSE(s->value.archivable); }

  // Opening a stack's section lists its conversations by day.
  auto q = view_of(MailScope::Inboxes{});
  q.route.stack = orvel_domain::statics::Kept("receipts");
  auto opened = p.ok(q);
  EXPECT_EQ(opened.title, "Receipts");
  EXPECT_EQ(opened.count.total, 2u);
  ASSERT_EQ(shape(opened).size(), 3u);
  EXPECT_EQ(shape(opened)[1], "T:r1");

  // Only synthetic accounts: every stack can be archived.
  p.p.run("UPDATE accounts SET kind='synthetic'");
  for (const auto& row : p.ok(view_of(MailScope::Inboxes{})).rows)
    if (const auto* s = std::get_if<Row::Stack>(&row.v)) { EXPECT_TRUE(s->value.archivable); }
}

TEST(ListViewPage, OutgoingScopesShowNothingUnread) {
  ViewProfile p;
  p.many("s", 3, kNow - 3600000, "People", "acct:sent", true);
  p.publish();
  auto page = p.ok(box_view("@sent"));
  EXPECT_EQ(page.count.unread, 0u);
  std::size_t threads = 0;
  for (const auto& row : page.rows) {
    if (const auto* t = std::get_if<Row::Thread>(&row.v)) {
      ++threads;
      EXPECT_FALSE(t->value.fresh);
      EXPECT_FALSE(t->value.facts.unread);
      EXPECT_EQ(t->value.facts.unread_count, 0u);
    }
  }
  EXPECT_EQ(threads, 3u);
  auto q = box_view("@sent");
  q.unread_only = true;
  auto unread = p.ok(q);
  EXPECT_TRUE(unread.rows.empty());
  EXPECT_EQ(unread.rows_total, 0u);
}

TEST(ListViewPage, UnreadOnlyIsOneRunOfTheScopesUnread) {
  ViewProfile p;
  p.many("u", 4, kNow - 3600000, "People", "acct:archive", true);
  p.many("r", 3, kNow - 7200000, "People", "acct:archive", false);
  p.publish();
  auto q = box_view("acct:archive");
  q.unread_only = true;
  auto page = p.ok(q);
  EXPECT_EQ(shape(page), (std::vector<std::string>{"T:u0", "T:u1", "T:u2", "T:u3"}));
  for (const auto& row : page.rows) EXPECT_TRUE(std::get<Row::Thread>(row.v).value.fresh);
}

TEST(ListViewPage, TabsPickTheirSection) {
  ViewProfile p;
  p.many("i", 2, kNow - 3600000, "People", "acct:inbox", true);
  p.many("n", 3, kNow - 7200000, "Newsletters", "acct:inbox");
  p.publish();
  struct Case {
    const char* name;
    PresetId preset;
    std::optional<orvel_domain::statics::Kept> tab;
    bool flat;
    std::string active;
    std::vector<std::string> rows;
  };
  const std::vector<Case> cases = {
      {"runway starts on its first tab", PresetId::Runway, std::nullopt, false, "important",
       {"T:i0", "T:i1"}},
      {"runway on a named tab, without headings", PresetId::Runway,
       orvel_domain::statics::Kept("news"), false, "news", {"T:n0", "T:n1", "T:n2"}},
      {"splits on a named tab has day headings", PresetId::Splits, std::nullopt, false, "",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto q = view_of(MailScope::Inboxes{}, c.preset);
    q.route.tab = c.tab;
    auto page = p.ok(q, c.flat);
    ASSERT_FALSE(page.tabs.empty());
    ASSERT_TRUE(page.active_tab);
    EXPECT_EQ(page.tabs.size(), c.preset.spec().sections.size());
    if (!c.active.empty()) {
      EXPECT_EQ(page.active_tab->view(), c.active);
      EXPECT_EQ(shape(page), c.rows);
    } else {
      // Splits: the first section with conversations, by day.
      auto rows = shape(page);
      ASSERT_FALSE(rows.empty());
      EXPECT_TRUE(rows.front().starts_with("H:"));
    }
  }
}

TEST(ListViewPage, ShelfFilesStacksUnderTheirDay) {
  ViewProfile p;
  p.add("a", kNow - 1000, "People", "Ann", false, false, "acct:inbox");
  p.add("r", kNow - 2000, "Receipts", "Shop", false, false, "acct:inbox");
  p.add("old", kNow - 3 * kDayMs, "People", "Bob", false, false, "acct:inbox");
  p.publish();
  auto q = view_of(MailScope::Inboxes{}, PresetId::Shelf);
  auto page = p.ok(q);
  auto rows = shape(page);
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(rows[0].substr(rows[0].rfind(':')), ":2");  // the day's conversation and stack
  EXPECT_EQ(rows[1], "T:a");
  EXPECT_EQ(rows[2], "S:receipts:1");
  EXPECT_EQ(rows[4], "T:old");

  q.route.open = {orvel_domain::statics::Kept("receipts")};
  auto open = shape(p.ok(q));
  ASSERT_EQ(open.size(), 6u);
  EXPECT_EQ(open[3], "m!:r");
}

TEST(ListViewPage, PagesWalkTheWholeListOnce) {
  ViewProfile p;
  for (int d = 0; d < 5; ++d) p.many("d" + std::to_string(d) + "-", 7, kNow - d * kDayMs - 60000,
                                     "People", "acct:archive");
  p.publish();
  const auto first = p.ok(box_view("acct:archive", PresetId::Column, 200));
  const auto whole = shape(first);
  ASSERT_EQ(whole.size(), first.rows_total);
  ASSERT_GE(whole.size(), 36u);  // 35 conversations under their day headings
  std::vector<std::string> walked;
  auto q = box_view("acct:archive", PresetId::Column, 6);
  for (int guard = 0; guard < 20; ++guard) {
    auto page = p.ok(q);
    auto rows = shape(page);
    walked.insert(walked.end(), rows.begin(), rows.end());
    if (!page.next) break;
    q.after = page.next;
  }
  EXPECT_EQ(walked, whole);

  // Contiguous days of one filter come in one query.
  auto seen = orvel_store::testing::statements_of(p.store(), [&] {
    auto r = p.page(box_view("acct:archive", PresetId::Column, 200));
    ASSERT_TRUE(r) << r.error().message();
  });
  std::size_t segments = 0;
  for (const auto& sql : seen) segments += sql.starts_with("WITH batch AS MATERIALIZED");
  EXPECT_EQ(segments, 1u);
}

TEST(ListViewPage, DateCursorsStopAtRangesMoreRowsAndStacks) {
  ViewProfile p;
  const auto people = [](int i) { return kNow - 60000 - i * kDayMs; };
  for (int i = 0; i < 12; ++i)
    p.add("p" + std::to_string(i), people(i), "People", "Ann", false, false, "acct:inbox");
  p.add("r0", kNow - 15 * kDayMs, "Receipts", "Shop", false, false, "acct:inbox");
  p.add("r1", kNow - 20 * kDayMs, "Receipts", "Shop", false, false, "acct:inbox");
  p.publish();
  // Rows: 0 heading, 1-8 the newest eight, 9 More, 10 the Stacks heading, 11 the stack.
  ASSERT_EQ(shape(p.ok(view_of(MailScope::Inboxes{}))),
            (std::vector<std::string>{"H:Needs your attention:12", "T:p0", "T:p1", "T:p2", "T:p3",
                                      "T:p4", "T:p5", "T:p6", "T:p7", "M:attention:4",
                                      "H:Stacks:1", "S:receipts:2"}));
  struct Case {
    const char* name;
    std::int64_t at;  // the cursor time
    std::uint64_t row;
  };
  const std::vector<Case> cases = {
      {"newer than everything: the first heading", kNow + kDayMs, 0},
      {"inside the shown eight: the first older conversation", people(3) + 1, 4},
      {"older than the eight, newer than the hidden: the More row", people(7) - 1, 9},
      {"the stack is older: its heading", kNow - 12 * kDayMs, 10},
      {"the stack's section still has older mail: its heading", kNow - 17 * kDayMs, 10},
      {"older than everything: the last row", kNow - 25 * kDayMs, 11},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto q = view_of(MailScope::Inboxes{}, PresetId::Column, 1);
    q.after = "date:" + std::to_string(c.at - kDayMs);
    EXPECT_EQ(p.ok(q).first_ordinal, c.row);
  }
}

TEST(ListViewPage, EveryLayoutPagesThroughItsWholePlan) {
  ViewProfile p;
  for (int d = 0; d < 4; ++d) {
    const std::int64_t day = kNow - d * kDayMs - 60000;
    p.many("p" + std::to_string(d) + "-", 6, day, "People", "acct:inbox", d % 2 == 0);
    p.many("r" + std::to_string(d) + "-", 2, day - 30000, "Receipts", "acct:inbox");
    p.many("n" + std::to_string(d) + "-", 1, day - 40000, "Newsletters", "acct:inbox", true);
  }
  p.publish();
  for (PresetId preset : {PresetId::Column, PresetId::Runway, PresetId::Editorial, PresetId::Shelf,
                          PresetId::Splits}) {
    for (const bool more : {false, true}) {
      SCOPED_TRACE(std::string(preset.spec().name.view()) + (more ? " more" : ""));
      auto q = view_of(MailScope::Inboxes{}, preset, 200);
      q.route.more = more;
      q.route.open = {orvel_domain::statics::Kept("receipts")};
      const auto first = p.ok(q);
      const auto whole = shape(first);
      ASSERT_EQ(whole.size(), first.rows_total);
      EXPECT_EQ(first.next, std::nullopt);
      std::vector<std::string> walked;
      q.limit = 5;
      for (int guard = 0; guard < 40; ++guard) {
        auto page = p.ok(q);
        EXPECT_EQ(page.first_ordinal, walked.size());
        EXPECT_EQ(page.rows_total, first.rows_total);
        auto rows = shape(page);
        walked.insert(walked.end(), rows.begin(), rows.end());
        if (!page.next) break;
        q.after = page.next;
      }
      EXPECT_EQ(walked, whole);
    }
  }
}

}  // namespace view_page_test
}  // namespace orvel_engine::list
