// The directory, change feed, arrival, summary and month commands against
// scripted answers: the requests they send and every line form.

#include "orvelctl/reading/feed_commands.hpp"

#include <gtest/gtest.h>

#include "orvel_api/command/reading.hpp"
#include "orvel_core/json/json.hpp"
#include "orvel_store/sql.hpp"
#include "orvel_store/store.hpp"
#include "orvelctl/command_link_testing.hpp"
#include "orvelctl/usage.hpp"

namespace orvelctl::engine {
namespace {

namespace cmd = orvel_api::command;
namespace list = orvel_api::list;
namespace accounts = orvel_api::accounts;
using orvel_api::answer::Answer;
using orvel_core::json::debug_text;
using testing::FakeLink;
using testing::words_of;

TEST(FeedCommands, MarkIsTheUpperCaseOfTheFirstCharacter) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "?"}, {"personal", "P"}, {"Work", "W"}, {"émile", "É"}, {"ßtraße", "SS"},
      {"ﬁle", "FI"}, {"σ mail", "Σ"}, {"1st", "1"}, {"日本", "日"},
      // Greek with a subscript iota, Armenian ligatures, a breathing mark.
      {"ᾳ", "ΑΙ"}, {"ᾷx", "Α\u0342Ι"}, {"ﬓ", "ՄՆ"}, {"ὐ", "Υ\u0313"}, {"ǆ", "Ǆ"},
  };
  for (const auto& [name, mark] : cases) EXPECT_EQ(mark_of(name), mark) << name;
}

accounts::Account account(std::string id, std::string name) {
  accounts::Account a;
  a.info.id = std::move(id);
  a.info.name = std::move(name);
  a.info.kind = "synthetic";
  a.rights.mark = accounts::Authority::Remote;
  a.rights.archive = accounts::Authority::LocalOnly;
  a.rights.can_send = true;
  a.inventory.messages = 42;
  a.pending_changes = 3;
  return a;
}

TEST(FeedCommands, DirectoryLines) {
  accounts::DirectoryPage p;
  p.revision = 9;
  p.inbox = {12, 4};
  p.network = orvel_api::accounts::NetworkPath::Unmetered;
  p.failed_sign_in = accounts::FailedSignIn{5, "google", "Credentials", "no"};
  auto a = account("personal", "personal");
  a.last_synced_ms = 1000;
  a.trouble = accounts::Trouble{accounts::TroubleKind::Offline, 0, 1, std::nullopt, std::nullopt};
  a.client_adoption = accounts::ClientAdoption{false, std::nullopt, 2};
  a.old_grant = accounts::OldGrant{std::nullopt, 0};
  a.step_check = accounts::StepCheck{0, false, {accounts::StepDifference{}, accounts::StepDifference{}}};
  a.inventory.eta = accounts::BackfillEta{30, 7, 2, 0, true};
  p.accounts.push_back(a);
  auto b = account("w", "");
  b.trouble = accounts::Trouble{accounts::TroubleKind::SignIn, 0, 1, std::nullopt, orvel_domain::statics::Kept("expired")};
  b.client_adoption = accounts::ClientAdoption{true, std::string("quota"), 1};
  b.old_grant = accounts::OldGrant{std::string("Mine"), 0};
  b.step_check = accounts::StepCheck{0, true, {}};
  p.accounts.push_back(b);

  std::ostringstream out;
  print_directory(out, p);
  const std::string sync = debug_text(a.sync), rights = debug_text(a.write_rights);
  EXPECT_EQ(out.str(),
            "revision=9 disk_full=false accounts=2 inbox=12 unread=4 provider_inbox=None "
            "provider_starred=None damaged=false repaired=None download_anyway=false network=Unmetered "
            "failed_sign_in=Some(\"google:Credentials\")\n"
            "personal kind=synthetic mark=P flags=Remote filing=LocalOnly sync=" + sync +
                " last_synced_ms=Some(1000) backfill=Local last_checked_ms=None repair_pending=0 "
                "repair_active=false messages=42 of_about=None paused=None pending=3 client=None "
                "trouble=Some(\"Offline:-\") can_send=true write_rights=" + rights +
                " name=\"personal\" adoption=held:-:2 old_grant=configuration-file step=differs:2 "
                "ms_registration=None\n"
                "  eta seconds=30 messages_left=7 units_left=2 measured=true\n"
                "w kind=synthetic mark=? flags=Remote filing=LocalOnly sync=" + sync +
                " last_synced_ms=None backfill=Local last_checked_ms=None repair_pending=0 "
                "repair_active=false messages=42 of_about=None paused=None pending=3 client=None "
                "trouble=Some(\"SignIn:expired\") can_send=true write_rights=" + rights +
                " name=\"\" adoption=trying:quota:1 old_grant=Mine step=in-step ms_registration=None\n");

  accounts::DirectoryPage empty;
  std::ostringstream only;
  print_directory(only, empty);
  const std::string first = only.str();
  EXPECT_NE(first.find(" accounts=0 "), std::string::npos);
  EXPECT_EQ(std::count(first.begin(), first.end(), '\n'), 1);
}

TEST(FeedCommands, BoxesShowNamesOnlyWhenAsked) {
  accounts::DirectoryPage p;
  orvel_api::mail::BoxInfo unified;
  unified.id = "@inboxes";
  unified.role = "inbox";
  unified.name = "Inboxes";
  unified.leaf = "Inboxes";
  unified.count = {5, 1};
  p.unified.push_back(unified);
  orvel_api::mail::BoxInfo label;
  label.account = "personal";
  label.id = "personal:Label_7";
  label.role = "custom";
  label.name = "Trips/Été";
  label.leaf = "Été";
  label.parent = "personal:Trips";
  label.depth = 1;
  p.boxes.push_back(label);

  std::ostringstream hidden, shown;
  print_boxes(hidden, p, false);
  print_boxes(shown, p, true);
  EXPECT_EQ(hidden.str(),
            "unified scope=@inboxes role=inbox name_chars=7 leaf_chars=7 total=5 unread=1 backfill=Unknown "
            "provider=None provider_unit=None\n"
            "box account=personal scope=(label) role=custom assigned=false suggested=None depth=1 parent=true "
            "hidden=false name_chars=9 leaf_chars=3 total=0 unread=0 backfill=Unknown color=None provider=None "
            "provider_unit=None\n");
  EXPECT_NE(shown.str().find("scope=personal:Label_7 "), std::string::npos);
  EXPECT_NE(shown.str().find("name=\"Trips/Été\" leaf=\"Été\""), std::string::npos);
}

list::Summary row(std::string account, std::string id, bool unread) {
  list::Summary s;
  s.key = {account, id};
  s.facts.unread = unread;
  s.facts.messages = 2;
  return s;
}

TEST(FeedCommands, ChangesCapRowsAndChangesAndSayReload) {
  FakeLink link;
  link.answers.push_back(Answer(Answer::Changes{std::nullopt}));
  ASSERT_TRUE(changes(link, words_of({"changes", "@inboxes", "--since", "5"})));
  EXPECT_EQ(link.text(), "reload\n");
  const auto& sent = std::get<cmd::ListChanges>(link.asked.at(0).v);
  EXPECT_EQ(sent.scope, "@inboxes");
  EXPECT_EQ(sent.since, 5u);
  EXPECT_EQ(sent.limit, 500u);

  list::ChangeFeed feed;
  feed.revision = 11;
  for (int i = 0; i < 7; ++i) feed.rows.push_back(row("a", "t" + std::to_string(i), i == 0));
  for (int i = 0; i < 25; ++i)
    feed.changes.push_back(list::RowChange{{"a", "t" + std::to_string(i)}, list::RowChangeKind::Moved, 20, 10});
  FakeLink full;
  full.answers.push_back(Answer(Answer::Changes{feed}));
  ASSERT_TRUE(changes(full, words_of({"changes", "@inboxes", "--since", "+5", "--limit", "9"})));
  EXPECT_EQ(std::get<cmd::ListChanges>(full.asked.at(0).v).limit, 9u);
  const std::string text = full.text();
  EXPECT_EQ(text.substr(0, text.find('\n')), "revision=11 changes=25 rows=7");
  EXPECT_NE(text.find("  row a/t0 unread=true starred=false\n"), std::string::npos);
  EXPECT_EQ(text.find("  row a/t5 "), std::string::npos);
  EXPECT_NE(text.find("  Moved a/t19 date=Some(20) old_date=Some(10)\n"), std::string::npos);
  EXPECT_EQ(text.find("  Moved a/t20 "), std::string::npos);
}

TEST(FeedCommands, BadWordsAndAnswers) {
  struct Case {
    std::vector<std::string> words;
    std::optional<Answer> answer;  // none: nothing may be asked
    std::string error;
  };
  const Answer wrong(Answer::Count{1});
  const std::vector<Case> cases = {
      {words_of({"changes", "@inboxes"}), std::nullopt, "--since REVISION"},
      {words_of({"changes", "@inboxes", "--since"}), std::nullopt, "--since REVISION"},
      {words_of({"changes", "--since", "5"}), std::nullopt, "--since REVISION"},
      {words_of({"changes", "@inboxes", "--since", "x"}), std::nullopt, "invalid digit found in string"},
      {words_of({"changes", "@inboxes", "--since", ""}), std::nullopt, "cannot parse integer from empty string"},
      {words_of({"changes", "@inboxes", "--since", "1", "--limit", "-1"}), std::nullopt,
       "invalid digit found in string"},
      {words_of({"changes", "@inboxes", "--since", "1"}), wrong, "bad changes reply"},
      {words_of({"new-mail", "--after", "99999999999999999999"}), std::nullopt,
       "number too large to fit in target type"},
      {words_of({"new-mail", "--after", "-99999999999999999999"}), std::nullopt,
       "number too small to fit in target type"},
      {words_of({"new-mail"}), wrong, "bad answer"},
      {words_of({"summaries", "@inboxes", "a/1"}), wrong, "bad answer"},
      {words_of({"months", "@inboxes"}), wrong, "bad answer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.words.front() + " " + std::to_string(c.words.size()));
    FakeLink link;
    if (c.answer) link.answers.push_back(*c.answer);
    const std::string& w = c.words.front();
    auto r = w == "changes" ? changes(link, c.words)
             : w == "new-mail" ? new_mail(link, c.words)
             : w == "summaries" ? summaries(link, c.words)
                                : months(link, c.words);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
    EXPECT_EQ(link.asked.size(), c.answer ? 1u : 0u);
    EXPECT_EQ(link.text(), "");
  }
}

TEST(FeedCommands, ArrivalsSummariesAndMonths) {
  FakeLink arrivals;
  list::ArrivalPage page;
  page.last = 8;
  page.items.push_back(list::Arrival{7, {"a", "t"}, "m", "Ann \"A\"", std::nullopt, "Hi", "", 0, 0});
  arrivals.answers.push_back(Answer(Answer::Arrivals{page}));
  ASSERT_TRUE(new_mail(arrivals, words_of({"new-mail", "--after", "-1"})));
  const auto& asked = std::get<cmd::NewMail>(arrivals.asked.at(0).v);
  EXPECT_EQ(asked.after, -1);
  EXPECT_EQ(asked.limit, 100u);
  EXPECT_FALSE(asked.for_notification);
  EXPECT_EQ(arrivals.text(), "arrivals=1 last=8\n  seq=7 from=\"Ann \\\"A\\\"\" subject=\"Hi\"\n");

  EXPECT_EQ(keys_of("a/1,b,c/d/e"), (std::vector<list::Key>{{"a", "1"}, {"c", "d/e"}}));
  EXPECT_TRUE(keys_of("").empty());
  FakeLink sums;
  sums.answers.push_back(Answer(Answer::Summaries{{row("a", "1", true)}}));
  ASSERT_TRUE(summaries(sums, words_of({"summaries", "@inboxes", "a/1,b,c/d/e"})));
  EXPECT_EQ(std::get<cmd::Summaries>(sums.asked.at(0).v).keys,
            (std::vector<list::Key>{{"a", "1"}, {"c", "d/e"}}));
  EXPECT_EQ(sums.text(), "a/1 unread=true starred=false messages=2\n");

  std::vector<std::tuple<std::int32_t, std::uint8_t, std::uint64_t>> counts;
  for (int i = 0; i < 30; ++i) counts.emplace_back(2025, static_cast<std::uint8_t>(i % 12 + 1), i);
  FakeLink m;
  m.answers.push_back(Answer(Answer::MonthCounts{counts}));
  ASSERT_TRUE(months(m, words_of({"months", "@inboxes"})));
  EXPECT_EQ(std::get<cmd::MonthCounts>(m.asked.at(0).v).scope, "@inboxes");
  const std::string text = m.text();
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 24);
  EXPECT_EQ(text.substr(0, 18), "2025-01 0\n2025-02 ");
  EXPECT_NE(text.find("2025-12 11\n"), std::string::npos);
}

TEST(FeedCommands, AnEngineThatDoesNotAnswerEndsEachCommand) {
  const std::vector<std::vector<std::string>> cases = {
      words_of({"changes", "@inboxes", "--since", "0"}), words_of({"new-mail"}),
      words_of({"summaries", "@inboxes", "a/1"}), words_of({"months", "@inboxes"})};
  for (const auto& w : cases) {
    SCOPED_TRACE(w.front());
    FakeLink link;
    auto r = w.front() == "changes" ? changes(link, w)
             : w.front() == "new-mail" ? new_mail(link, w)
             : w.front() == "summaries" ? summaries(link, w)
                                        : months(link, w);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "engine request timed out");
    EXPECT_EQ(link.text(), "");
  }
  FakeLink none;
  auto r = directory(none, words_of({"directory"}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "invalid directory reply");
}

TEST(FeedCommands, DefaultsAndUsage) {
  FakeLink plain;
  plain.answers.push_back(Answer(Answer::Arrivals{list::ArrivalPage{}}));
  // An option name in last place counts as absent.
  ASSERT_TRUE(new_mail(plain, words_of({"new-mail", "--after"})));
  EXPECT_EQ(std::get<cmd::NewMail>(plain.asked.at(0).v), (cmd::NewMail{0, 100, false}));
  EXPECT_EQ(plain.text(), "arrivals=0 last=0\n");

  FakeLink empty;
  empty.answers.push_back(Answer(Answer::Summaries{{}}));
  ASSERT_TRUE(summaries(empty, words_of({"summaries", "@inboxes", ""})));
  EXPECT_TRUE(std::get<cmd::Summaries>(empty.asked.at(0).v).keys.empty());
  EXPECT_EQ(empty.text(), "");

  const std::string usage(kUsage);
  for (const auto& w : {words_of({"changes"}), words_of({"summaries", "@inboxes"}),
                        words_of({"summaries", "@inboxes", "a/1", "b/2"}), words_of({"months"}),
                        words_of({"months", "@inboxes", "x"})}) {
    SCOPED_TRACE(w.size());
    FakeLink link;
    auto r = w.front() == "changes" ? changes(link, w) : w.front() == "summaries" ? summaries(link, w) : months(link, w);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), usage);
    EXPECT_TRUE(link.asked.empty());
  }
}

// ---- on the engine of a demonstration profile ----

class DemoFeeds : public testing::SyncedDemo {};

TEST_F(DemoFeeds, TheCommandsReadTheEngine) {
  auto d = testing::main_with(dir(), {"directory"});
  ASSERT_EQ(d.code, 0) << d.err;
  EXPECT_TRUE(d.out.starts_with("revision=")) << d.out;
  EXPECT_EQ(d.out.find(" accounts=0 "), std::string::npos) << d.out;
  const std::string second = d.out.substr(d.out.find('\n') + 1);
  const std::string account = second.substr(0, second.find(' '));
  EXPECT_NE(second.find(" kind=synthetic mark="), std::string::npos) << second;

  auto boxes = testing::main_with(dir(), {"directory", "--boxes"});
  ASSERT_EQ(boxes.code, 0) << boxes.err;
  EXPECT_NE(boxes.out.find("unified scope=@inboxes "), std::string::npos) << boxes.out;
  EXPECT_NE(boxes.out.find("box account=" + account + " scope="), std::string::npos) << boxes.out;
  EXPECT_EQ(boxes.out.find(" name="), std::string::npos) << boxes.out;
  auto named = testing::main_with(dir(), {"directory", "--boxes", "--names"});
  ASSERT_EQ(named.code, 0) << named.err;
  EXPECT_EQ(named.out.find("name_chars="), std::string::npos) << named.out;
  EXPECT_EQ(std::count(named.out.begin(), named.out.end(), '\n'), std::count(boxes.out.begin(), boxes.out.end(), '\n'));

  auto feed = testing::main_with(dir(), {"changes", "@inboxes", "--since", "0", "--limit", "3"});
  ASSERT_EQ(feed.code, 0) << feed.err;
  EXPECT_TRUE(feed.out == "reload\n" || feed.out.starts_with("revision=")) << feed.out;

  auto arrivals = testing::main_with(dir(), {"new-mail"});
  ASSERT_EQ(arrivals.code, 0) << arrivals.err;
  EXPECT_TRUE(arrivals.out.starts_with("arrivals=")) << arrivals.out;

  auto months_run = testing::main_with(dir(), {"months", "@inboxes"});
  ASSERT_EQ(months_run.code, 0) << months_run.err;
  const auto month_lines = std::count(months_run.out.begin(), months_run.out.end(), '\n');
  EXPECT_GE(month_lines, 1) << months_run.out;
  EXPECT_LE(month_lines, 24) << months_run.out;

  auto c = orvel_store::open_quiet(dir() / "orvel.sqlite");
  ASSERT_TRUE(c);
  auto rows = c->query_rows<std::string, std::string>("SELECT a, id FROM conversations ORDER BY a, id LIMIT 2");
  ASSERT_TRUE(rows && rows->size() == 2);
  const std::string keys = std::get<0>((*rows)[0]) + "/" + std::get<1>((*rows)[0]) + ",junk," + std::get<0>((*rows)[1]) + "/" +
                           std::get<1>((*rows)[1]);
  auto sums = testing::main_with(dir(), {"summaries", "@live", keys});
  ASSERT_EQ(sums.code, 0) << sums.err;
  EXPECT_TRUE(sums.out.empty() || sums.out.starts_with(std::get<0>((*rows)[0]) + "/")) << sums.out;

  const std::string usage = "orvelctl: " + std::string(kUsage) + "\n";
  struct Case {
    std::vector<std::string> words;
    std::string err;
  };
  const std::vector<Case> bad = {
      {{"changes"}, usage},
      {{"changes", "@inboxes", "--since", "x"}, "orvelctl: invalid digit found in string\n"},
      {{"changes", "@inboxes"}, "orvelctl: --since REVISION\n"},
      {{"new-mail", "--after", "-99999999999999999999"}, "orvelctl: number too small to fit in target type\n"},
      {{"summaries", "@inboxes"}, usage},
      {{"months"}, usage},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(::testing::PrintToString(b.words));
    auto r = testing::main_with(dir(), b.words);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, b.err);
  }
}

}  // namespace
}  // namespace orvelctl::engine
