// The export and mail search commands against scripted answers, and export
// run in-process on a synced demonstration profile, its files read back by
// another mail parser.

#include "orvelctl/mail/export_commands.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>

#include "orvel_api/command/mail_actions.hpp"
#include "orvel_api/command/reading.hpp"
#include "orvel_store/sql.hpp"
#include "orvel_store/store.hpp"
#include "orvel_testing/temp_dir.hpp"
#include "orvel_text/utf8.hpp"
#include "orvelctl/command_link_testing.hpp"
#include "orvelctl/usage.hpp"

namespace orvelctl::engine {
namespace export_commands_test {

namespace cmd = orvel_api::command;
namespace fs = std::filesystem;
using orvel_api::answer::Answer;
using orvel_api::list::SearchHit;
using orvel_api::list::SearchPage;
using testing::FakeLink;
using testing::main_with;
using testing::words_of;

// Timings vary: every "ms=" and "after_ms=" value becomes "#".
std::string masked(const std::string& text) {
  return std::regex_replace(text, std::regex(R"(ms=[0-9]+(\.[0-9]+)?)"), "ms=#");
}

SearchHit hit(std::string account, std::string id) {
  SearchHit h;
  h.row.key = {std::move(account), std::move(id)};
  h.row.facts.subject = "Subject " + h.row.key.id;
  h.row.facts.sender = "Sender " + h.row.key.id;
  return h;
}

SearchPage page(std::vector<SearchHit> hits, std::optional<std::string> next = std::nullopt) {
  SearchPage p;
  p.total = hits.size();
  p.hits = std::move(hits);
  p.next = std::move(next);
  return p;
}

Answer search_answer(SearchPage p) { return Answer::SearchPage{std::move(p)}; }

cmd::SearchMail search(std::string text, std::string scope, std::uint64_t limit,
                       std::optional<std::string> after = std::nullopt) {
  return cmd::SearchMail{std::move(text), std::move(scope), limit, std::move(after)};
}

TEST(SearchMail, PagesThroughAQuery) {
  struct Case {
    std::string name;
    std::vector<std::string> words;
    std::vector<SearchPage> pages;  // answered after the index probe
    std::vector<cmd::SearchMail> asked;  // after the index probe
    std::string scope = "@live";
    std::string out;
  };
  const std::vector<Case> cases = {
      {"text only: @live, 30, one page",
       words_of({"search-mail", "hello"}),
       {page({hit("a", "1")}, "c1")},
       {search("hello", "@live", 30)},
       "@live",
       "page=0 ms=# hits=1 total=1 next=true top=0\n"
       "  changed=false rejected=[] address_matches=0 body_excerpts=0\n"
       "returned=1 distinct=1\n"},
      {"no pages asked",
       words_of({"search-mail", "hello", "--pages", "0"}),
       {},
       {},
       "@live",
       "returned=0 distinct=0\n"},
      {"stops at the page without a cursor; a repeated hit counts once in distinct",
       words_of({"search-mail", "hello", "--pages", "5", "--limit", "2", "--scope", "@inboxes"}),
       {page({hit("a", "1"), hit("a", "2")}, "c1"), page({hit("a", "2")})},
       {search("hello", "@inboxes", 2), search("hello", "@inboxes", 2, "c1")},
       "@inboxes",
       "page=0 ms=# hits=2 total=2 next=true top=0\n"
       "  changed=false rejected=[] address_matches=0 body_excerpts=0\n"
       "page=1 ms=# hits=1 total=1 next=false top=0\n"
       "  changed=false rejected=[] address_matches=0 body_excerpts=0\n"
       "returned=3 distinct=2\n"},
      {"--scope and --limit need two words after the text",
       words_of({"search-mail", "hello", "--limit"}),
       {page({})},
       {search("hello", "@live", 30)},
       "@live",
       "page=0 ms=# hits=0 total=0 next=false top=0\n"
       "  changed=false rejected=[] address_matches=0 body_excerpts=0\n"
       "returned=0 distinct=0\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeLink link;
    link.answers.push_back(search_answer(page({})));
    for (const auto& p : c.pages) link.answers.push_back(search_answer(p));
    ASSERT_TRUE(search_mail(link, c.words));
    std::vector<cmd::Command> asked = {search("zzzzqq", c.scope, 1)};
    for (const auto& a : c.asked) asked.push_back(a);
    EXPECT_EQ(link.asked, asked);
    EXPECT_EQ(masked(link.text()), "index ready after_ms=# backlog=0\n" + c.out);
  }
}

TEST(SearchMail, WaitsForTheIndexThenSyncsBetweenPages) {
  FakeLink link;
  auto busy = page({});
  busy.indexing = 7;
  link.answers.push_back(search_answer(busy));
  link.answers.push_back(search_answer(page({})));
  link.answers.push_back(search_answer(page({hit("a", "1")}, "c1")));
  link.answers.push_back(Answer::NoChange{});  // the sync's answer, discarded
  link.answers.push_back(search_answer(page({hit("a", "1")})));
  ASSERT_TRUE(search_mail(link, words_of({"search-mail", "x", "--pages", "3", "--sync-between", "acc"})));
  const std::vector<cmd::Command> asked = {search("zzzzqq", "@live", 1), search("zzzzqq", "@live", 1),
                                           search("x", "@live", 30), cmd::Sync{"acc"},
                                           search("x", "@live", 30, "c1")};
  EXPECT_EQ(link.asked, asked);
  const auto text = masked(link.text());
  EXPECT_EQ(text.substr(0, text.find('\n')), "index ready after_ms=# backlog=0");
  EXPECT_NE(text.find("returned=2 distinct=1\n"), std::string::npos) << text;
}

TEST(SearchMail, ReplaysTyping) {
  struct Case {
    std::string text;
    std::vector<std::string> prefixes;
  };
  const std::vector<Case> cases = {
      {"abc", {"a", "ab", "abc"}},
      {" ab", {" a", " ab"}},
      {"a b", {"a", "a ", "a b"}},
      {"\xc3\xa9t\xc3\xa9", {"\xc3\xa9", "\xc3\xa9t", "\xc3\xa9t\xc3\xa9"}},
      {"  ", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(typed_prefixes(c.text), c.prefixes);
    FakeLink link;
    for (std::size_t i = 0; i < 1 + 2 * c.prefixes.size(); ++i)
      link.answers.push_back(search_answer(page({})));
    const std::vector<std::string> words = {"search-mail", c.text, "--typing", "--reps", "2", "--raw"};
    ASSERT_TRUE(search_mail(link, words));
    std::vector<cmd::Command> asked = {search("zzzzqq", "@live", 1)};
    for (int rep = 0; rep < 2; ++rep)
      for (const auto& p : c.prefixes) asked.push_back(search(p, "@live", 30));
    EXPECT_EQ(link.asked, asked);
    std::string expected = "index ready after_ms=# backlog=0\n";
    for (int rep = 0; rep < 2; ++rep)
      for (std::size_t i = 0; i < c.prefixes.size(); ++i)
        expected += "keystroke\t" + std::to_string(orvel_text::count_chars(c.prefixes[i])) + "\t#\n";
    if (!c.prefixes.empty())
      expected += "keystroke n=" + std::to_string(2 * c.prefixes.size()) + " p50_ms=# p95_ms=# max_ms=#\n";
    const auto text = std::regex_replace(masked(link.text()),
                                         std::regex(R"(\t[0-9]+\.[0-9]{3}\n)"), "\t#\n");
    EXPECT_EQ(text, expected);
  }
}

TEST(SearchMail, FailsOnBadWordsAndAnswers) {
  struct Case {
    std::vector<std::string> words;
    std::vector<FakeLink::Result> answers;
    std::string error;
    std::string out;
  };
  const std::vector<Case> cases = {
      {words_of({"search-mail"}), {}, std::string(kUsage), ""},
      {words_of({"search-mail", "x", "--limit", "ten"}), {}, "invalid digit found in string", ""},
      {words_of({"search-mail", "x", "--pages", ""}), {}, "cannot parse integer from empty string", ""},
      {words_of({"search-mail", "x", "--reps", "-1"}), {}, "invalid digit found in string", ""},
      {words_of({"search-mail", "x"}), {Answer::NoChange{}}, "bad search reply", ""},
      {words_of({"search-mail", "x"}), {search_answer(page({})), Answer::NoChange{}}, "bad search reply",
       "index ready after_ms=# backlog=0\n"},
      {words_of({"search-mail", "x"}), {}, "engine request timed out", ""},
      // A failed sync ends the command; the first page stays printed.
      {words_of({"search-mail", "x", "--sync-between", "acc"}),
       {search_answer(page({})), search_answer(page({}, "c")), FakeLink::Result(orvel_core::Err(std::string("sync failed")))},
       "sync failed",
       "index ready after_ms=# backlog=0\npage=0 ms=# hits=0 total=0 next=true top=0\n"
       "  changed=false rejected=[] address_matches=0 body_excerpts=0\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.words));
    FakeLink link;
    for (const auto& a : c.answers) link.answers.push_back(a);
    auto r = search_mail(link, c.words);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
    EXPECT_EQ(masked(link.text()), c.out);
  }
}

TEST(SearchMail, PageDetailLines) {
  SearchPage p;
  p.top = 3;
  p.total = 1000;
  p.more = true;
  p.next = "n";
  p.changed = true;
  p.ranked = true;
  p.rejected = {{"or", "orNeedsText"}, {"age:x\"", "badAge"}};
  orvel_api::list::EntityHit person;
  person.name = "Ann Lee";
  person.address = "ann@example.com";
  person.conversations = 4;
  orvel_api::list::EntityHit org;
  org.kind = orvel_api::list::EntityKind::Organisation;
  org.name = "Example";
  org.address = "example.com";
  p.entities = {person, org};
  auto first = hit("acc", "t1");
  first.matches.subject = {{0, 3}, {5, 7}};
  first.matches.sender = {{1, 2}};
  first.matches.preview = {{0, 1}, {2, 3}, {4, 5}};
  first.matches.addresses = {{"Ann", "ann@example.com", {{0, 3}}, true}};
  first.matches.body = orvel_api::list::Excerpt{"\xe2\x80\xa6said \"hi\"", {{4, 8}}};
  p.hits = {first, hit("acc", "t2")};

  std::ostringstream out;
  print_search_page(out, 2, 1.25, p);
  print_search_keys(out, p);
  print_search_hits(out, p);
  EXPECT_EQ(out.str(),
            "page=2 ms=1.2 hits=2 total=1000+ next=true top=3\n"
            "  changed=true rejected=[\"or=orNeedsText\", \"age:x\\\"=badAge\"] address_matches=1 "
            "body_excerpts=1\n"
            "ranked\ttrue\n"
            "entity\tPerson\tann@example.com\t4\tAnn Lee\n"
            "entity\tOrganisation\texample.com\t0\tExample\n"
            "key\tacc\tt1\n"
            "key\tacc\tt2\n"
            "  Sender t1 | Subject t1 | matched subject=[(0, 3), (5, 7)] sender=[(1, 2)] preview=3\n"
            "    address ann@example.com [(0, 3)]\n"
            "    body \"\xe2\x80\xa6said \\\"hi\\\"\" [(4, 8)]\n"
            "  Sender t2 | Subject t2 | matched subject=[] sender=[] preview=0\n");
}

TEST(Export, PrintsFilesAndSizes) {
  orvel_testing::TempDir tmp;
  const auto a = tmp.path() / "first.eml";
  const auto b = tmp.path() / "second.eml";
  std::ofstream(a) << "Subject: x\r\n\r\nbody\r\n";
  std::ofstream(b) << "";
  struct Case {
    std::vector<std::string> words;
    Answer answer;
    std::optional<std::string> message;
    std::string out;
  };
  const std::vector<Case> cases = {
      {words_of({"export", "acc", "t1", "/out"}), Answer::Files{{}}, std::nullopt,
       "files=0 bytes=[] ms=#\n"},
      // A file gone by the time its size is read counts 0.
      {{"export", "acc", "t1", "/out", "--message", "m7"},
       Answer::Files{{a, b, tmp.path() / "gone.eml", fs::path("/")}},
       "m7",
       "files=4 bytes=[20, 0, 0, 0] ms=#\nfile=first.eml\nfile=second.eml\nfile=gone.eml\nfile=\n"},
      {words_of({"export", "acc", "t1", "/out", "--message"}),
       Answer::Files{{fs::path(std::string("/x/caf\xe9.eml"))}}, std::nullopt,
       "files=1 bytes=[0] ms=#\nfile=caf\xef\xbf\xbd.eml\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.words));
    FakeLink link;
    link.answers.push_back(c.answer);
    ASSERT_TRUE(export_messages(link, c.words));
    const std::vector<cmd::Command> asked = {cmd::ExportMessages{{"acc", "t1"}, c.message, "/out"}};
    EXPECT_EQ(link.asked, asked);
    EXPECT_EQ(masked(link.text()), c.out);
  }
}

TEST(Export, FailsOnBadWordsAndAnswers) {
  struct Case {
    std::vector<std::string> words;
    std::vector<FakeLink::Result> answers;
    std::string error;
  };
  const std::vector<Case> cases = {
      {words_of({"export", "acc", "t1"}), {}, std::string(kUsage)},
      {words_of({"export", "acc", "t1", "/out"}), {Answer::NoChange{}}, "invalid export reply"},
      {words_of({"export", "acc", "t1", "/out"}), {FakeLink::Result(orvel_core::Err(std::string("refused")))}, "refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.words));
    FakeLink link;
    for (const auto& a : c.answers) link.answers.push_back(a);
    auto r = export_messages(link, c.words);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
    EXPECT_EQ(link.text(), "");
  }
}

using SyncedDemo = testing::SyncedDemo;

// Every exported file is a message another mail tool reads: Python's own
// parser takes it with no defects and finds its headers.
TEST_F(SyncedDemo, ExportedMessagesParseElsewhere) {
  std::string account, conversation;
  {
    auto store = orvel_store::Store::open(dir(), true);
    ASSERT_TRUE(store) << store.error().message();
    auto rows = store->connection().query_rows<std::string, std::string>(
        "SELECT a, conversation FROM entries WHERE conversation IS NOT NULL GROUP BY a, conversation "
        "HAVING count(*) BETWEEN 2 AND 50 ORDER BY count(*) DESC, a, conversation LIMIT 1");
    ASSERT_TRUE(rows && !rows->empty());
    std::tie(account, conversation) = rows->front();
  }
  const auto out_dir = tmp.path() / "exported";
  fs::create_directories(out_dir);
  auto r = main_with(dir(), {"export", account, conversation, out_dir.string()});
  ASSERT_EQ(r.code, 0) << r.err;
  ASSERT_TRUE(r.out.starts_with("files=")) << r.out;
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(out_dir)) files.push_back(e.path());
  ASSERT_FALSE(files.empty()) << r.out;
  EXPECT_NE(r.out.find("files=" + std::to_string(files.size()) + " "), std::string::npos) << r.out;
  for (const auto& f : files)
    EXPECT_NE(r.out.find("\nfile=" + f.filename().string() + "\n"), std::string::npos) << r.out;

  if (std::system("python3 -c 'import email' >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "python3 with its email module is not on this machine";
  for (const auto& f : files) {
    SCOPED_TRACE(f.string());
    const auto script = tmp.path() / "read.py";
    std::ofstream(script)
        << "import email, email.policy, sys\n"
           "m = email.message_from_binary_file(open(sys.argv[1], 'rb'), policy=email.policy.default)\n"
           "assert not m.defects, m.defects\n"
           "assert m['From'] and m['Date'] is not None, 'headers'\n"
           "parts = list(m.walk())\n"
           "assert all(not p.defects for p in parts), [p.defects for p in parts]\n"
           "print('ok', m.get_content_type())\n";
    const std::string command = "python3 '" + script.string() + "' '" + f.string() + "' 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string said;
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) said += buffer;
    EXPECT_EQ(::pclose(pipe), 0) << said;
    EXPECT_TRUE(said.starts_with("ok ")) << said;
  }
}


// The measurement on the engine's own search over demonstration mail: the
// index is waited for, pages come back with their keys, and typing replays.
TEST_F(SyncedDemo, SearchMailMeasuresTheEngine) {
  std::string word;
  {
    auto store = orvel_store::Store::open(dir(), true);
    ASSERT_TRUE(store) << store.error().message();
    auto rows = store->connection().query_rows<std::string>("SELECT title FROM conversations ORDER BY a, id");
    ASSERT_TRUE(rows);
    // A word of four letters or more from some title.
    const std::regex letters("[A-Za-z]{4,}");
    for (const auto& [title] : *rows) {
      std::smatch m;
      if (std::regex_search(title, m, letters)) {
        word = m.str();
        break;
      }
    }
    ASSERT_FALSE(word.empty());
  }
  auto paged = main_with(dir(), {"search-mail", word, "--pages", "2", "--limit", "5", "--keys"});
  ASSERT_EQ(paged.code, 0) << paged.err;
  EXPECT_TRUE(std::regex_search(paged.out, std::regex("^index ready after_ms=[0-9]+ backlog=0\n"))) << paged.out;
  EXPECT_TRUE(std::regex_search(paged.out, std::regex("\npage=0 ms=[0-9]+\\.[0-9] hits=[1-5] "))) << word << "\n"
                                                                                                 << paged.out;
  EXPECT_NE(paged.out.find("\nkey\t"), std::string::npos) << paged.out;
  EXPECT_TRUE(std::regex_search(paged.out, std::regex("\nreturned=[1-9][0-9]* distinct=[1-9][0-9]*\n$")))
      << paged.out;

  auto typed = main_with(dir(), {"search-mail", word.substr(0, 3), "--typing", "--reps", "1", "--raw"});
  ASSERT_EQ(typed.code, 0) << typed.err;
  EXPECT_TRUE(std::regex_search(typed.out, std::regex("\nkeystroke\t1\t[0-9]+\\.[0-9]{3}\n")))
      << typed.out;
  EXPECT_NE(typed.out.find("\nkeystroke n=3 p50_ms="), std::string::npos) << typed.out;
}

}  // namespace export_commands_test
}  // namespace orvelctl::engine
