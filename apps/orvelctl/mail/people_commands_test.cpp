// The people, image permission and attachment commands against scripted
// answers, events and transfer progress.

#include "orvelctl/mail/people_commands.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <fstream>
#include <regex>

#include "orvel_api/command/compose.hpp"
#include "orvel_api/command/mail_actions.hpp"
#include "orvel_api/command/reading.hpp"
#include "orvel_core/json/json.hpp"
#include "orvel_store/sql.hpp"
#include "orvel_store/store.hpp"
#include "orvel_testing/temp_dir.hpp"
#include "orvelctl/command_link_testing.hpp"
#include "orvelctl/usage.hpp"

namespace orvelctl::engine {
namespace people_commands_test {

namespace cmd = orvel_api::command;
using orvel_api::answer::Answer;
using orvel_api::fault::Fault;
using orvel_api::mail::ImageSender;
using orvel_api::mail::PersonHit;
using orvel_api::reader::TransferProgress;
using orvel_api::reader::TransferStage;
using orvel_core::json::debug_text;
using testing::FakeLink;
using testing::words_of;

const std::string kPeopleUsage = "people ACCOUNT|--all QUERY [--samples N]";
const std::string kImagesUsage = "images list | allow SENDER [--account A] [--added-ms N] | forbid SENDER";

// Timings vary: every whole-number timing becomes "#".
std::string masked(const std::string& text) {
  return std::regex_replace(text, std::regex(R"((_us|t_ms)=[0-9]+)"), "$1=#");
}

Answer people_answer() {
  return Answer::People{{PersonHit{"Ann \"A\" Lee", "ann@example.com", true, 1700, 2},
                         PersonHit{"", "bob@example.com", false, -5, 0}}};
}

TEST(People, SearchesAndTimes) {
  struct Case {
    std::vector<std::string> words;
    std::optional<std::string> account;
    std::size_t searches;
  };
  const std::vector<Case> cases = {
      {words_of({"people", "acc", "an"}), "acc", 1},
      {words_of({"people", "--all", "an"}), std::nullopt, 1},
      {words_of({"people", "acc", "an", "--samples", "0"}), "acc", 1},
      {words_of({"people", "acc", "an", "--samples", "+3"}), "acc", 3},
      {words_of({"people", "acc", "an", "--samples", "1000"}), "acc", 250},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.words));
    FakeLink link;
    for (std::size_t i = 0; i < c.searches; ++i) link.answers.push_back(people_answer());
    ASSERT_TRUE(people(link, c.words));
    const std::vector<cmd::Command> asked(c.searches, cmd::People{c.account, "an", 8});
    EXPECT_EQ(link.asked, asked);
    // Hits once, from the first search.
    EXPECT_EQ(masked(link.text()),
              "name=\"Ann \\\"A\\\" Lee\" address=ann@example.com written_to=true last_seen_ms=1700\n"
              "name=\"\" address=bob@example.com written_to=false last_seen_ms=-5\n"
              "samples=" + std::to_string(c.searches) + " p50_us=# p95_us=#\n");
  }
}

using Pair = std::pair<std::uint64_t, std::uint64_t>;

TEST(People, Percentiles) {
  EXPECT_EQ(percentiles({7}), Pair(7, 7));
  std::vector<std::uint64_t> twenty;
  for (std::uint64_t i = 20; i >= 1; --i) twenty.push_back(i * 10);  // 10..200, unsorted
  EXPECT_EQ(percentiles(twenty), Pair(110, 190));
  EXPECT_EQ(percentiles({3, 1, 2}), Pair(2, 2));
  std::vector<std::uint64_t> hundred;
  for (std::uint64_t i = 0; i < 100; ++i) hundred.push_back(i);
  EXPECT_EQ(percentiles(hundred), Pair(50, 94));
}

TEST(People, Failures) {
  struct Case {
    std::vector<std::string> words;
    std::vector<FakeLink::Result> answers;
    std::string error;
  };
  const std::vector<Case> cases = {
      {words_of({"people", "acc"}), {}, kPeopleUsage},
      {words_of({"people", "acc", "an", "--samples"}), {}, kPeopleUsage},
      {words_of({"people", "acc", "an", "--limit", "3"}), {}, kPeopleUsage},
      {words_of({"people", "acc", "an", "--samples", "3", "x"}), {}, kPeopleUsage},
      {words_of({"people", "acc", "an", "--samples", "x"}), {}, "invalid digit found in string"},
      {words_of({"people", "acc", "an", "--samples", ""}), {}, "cannot parse integer from empty string"},
      {words_of({"people", "acc", "an"}), {Answer::NoChange{}}, "invalid people reply"},
      {words_of({"people", "acc", "an"}), {}, "engine request timed out"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.words));
    FakeLink link;
    for (const auto& a : c.answers) link.answers.push_back(a);
    auto r = people(link, c.words);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
    EXPECT_EQ(link.text(), "");
  }
}

TEST(Images, ListAllowForbid) {
  const Answer list = Answer::ImageSenders{{ImageSender{"ann@example.com", "acc", 5},
                                            ImageSender{"example.org", std::nullopt, -1}}};
  const std::string listed =
      "senders=2\n  ann@example.com account=Some(\"acc\") added_ms=5\n  example.org account=None added_ms=-1\n";
  struct Case {
    std::vector<std::string> words;
    cmd::Command command;
    Answer answer;
    std::string out;
  };
  const std::vector<Case> cases = {
      {words_of({"images", "list"}), cmd::ImageSenders{}, list, listed},
      {words_of({"images", "allow", "ann@example.com"}), cmd::AllowImages{"ann@example.com", {}, {}}, list,
       listed},
      {words_of({"images", "allow", "ann@example.com", "--added-ms", "-7", "--account", "acc"}),
       cmd::AllowImages{"ann@example.com", "acc", -7}, list, listed},
      // An option name in the last place has no value.
      {words_of({"images", "allow", "ann@example.com", "--account"}),
       cmd::AllowImages{"ann@example.com", {}, {}}, list, listed},
      {words_of({"images", "forbid", "example.org"}), cmd::ForbidImages{"example.org"},
       Answer::ImageSenders{{}}, "senders=0\n"},
      // Any other answer is dropped.
      {words_of({"images", "allow", "x"}), cmd::AllowImages{"x", {}, {}}, Answer::NoChange{}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.words));
    FakeLink link;
    link.answers.push_back(c.answer);
    ASSERT_TRUE(images(link, c.words));
    EXPECT_EQ(link.asked, std::vector<cmd::Command>{c.command});
    EXPECT_EQ(link.text(), c.out);
  }
}

TEST(Images, Failures) {
  struct Case {
    std::vector<std::string> words;
    std::string error;
  };
  const std::vector<Case> cases = {
      {words_of({"images"}), kImagesUsage},
      {words_of({"images", "show"}), kImagesUsage},
      {words_of({"images", "list", "all"}), kImagesUsage},
      {words_of({"images", "allow"}), kImagesUsage},
      {words_of({"images", "forbid"}), kImagesUsage},
      {words_of({"images", "forbid", "a", "b"}), kImagesUsage},
      {words_of({"images", "allow", "a", "--added-ms", "x"}), "invalid digit found in string"},
      {words_of({"images", "allow", "a", "--added-ms", "99999999999999999999"}),
       "number too large to fit in target type"},
      {words_of({"images", "list"}), "engine request timed out"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.words));
    FakeLink link;
    auto r = images(link, c.words);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
    EXPECT_EQ(link.text(), "");
  }
}

TransferProgress progress(std::uint64_t request, std::uint64_t received, std::optional<std::uint64_t> total,
                          TransferStage stage) {
  return {request, received, total, stage};
}

TEST(Attachment, PrintsProgressAndTheResult) {
  orvel_testing::TempDir tmp;
  const auto cached = tmp.path() / "cached.pdf";
  std::ofstream(cached) << "%PDF";
  const orvel_api::reader::AttachmentFile file{"report.pdf", "application/pdf", "application/pdf", 4, cached,
                                               std::nullopt};
  auto gone = file;
  gone.path = tmp.path() / "gone.pdf";
  gone.saved_to = tmp.path() / "saved.pdf";
  const std::string path = cached.string();

  using Steps = std::vector<std::optional<FakeLink::Event>>;
  struct Case {
    std::string name;
    std::vector<std::string> words;
    std::vector<std::optional<TransferProgress>> progress;  // nothing: the end of one turn's reading
    Steps events;
    std::vector<cmd::Command> submitted;
    std::string out;
  };
  const cmd::Attachment fetch{{"acc", "t1"}, "m1", "2"};
  const std::vector<Case> cases = {
      {"progress of this request only, then the answer",
       words_of({"attachment", "acc", "t1", "m1", "2"}),
       {progress(100, 1, 4, TransferStage::Fetching), progress(7, 9, 9, TransferStage::Done), std::nullopt,
        progress(100, 4, std::nullopt, TransferStage::Done)},
       {std::nullopt, testing::reply(3, Answer::NoChange{}), testing::reply(100, Answer::Attachment{file})},
       {fetch},
       "progress t_ms=# stage=Fetching received=1 total=Some(4)\n"
       "progress t_ms=# stage=Done received=4 total=None\n"
       "attachment name=\"report.pdf\" mime=application/pdf detected=Some(\"application/pdf\") bytes=4 "
       "cached_file=true saved_to=None t_ms=# path=" + path + "\n"},
      {"from the cache",
       words_of({"attachment", "acc", "t1", "m1", "2"}),
       {std::nullopt, progress(100, 4, 4, TransferStage::Cached)},
       {testing::reply(100, Answer::Attachment{file})},
       {fetch},
       "progress t_ms=# stage=Cached received=4 total=Some(4)\n"
       "attachment name=\"report.pdf\" mime=application/pdf detected=Some(\"application/pdf\") bytes=4 "
       "cached_file=true saved_to=None t_ms=# path=" + path + "\n"},
      {"saved, the cached file gone",
       {"attachment", "acc", "t1", "m1", "2", "--save", gone.saved_to->value.string(), "--overwrite"},
       {},
       {testing::reply(100, Answer::Attachment{gone})},
       {cmd::SaveAttachment{{"acc", "t1"}, "m1", "2", gone.saved_to->value.string(), true}},
       "attachment name=\"report.pdf\" mime=application/pdf detected=Some(\"application/pdf\") bytes=4 "
       "cached_file=false saved_to=Some(" + debug_text(gone.saved_to->value.string()) + ") t_ms=# path=" +
           gone.path.value.string() + "\n"},
      {"cancelled at once",
       words_of({"attachment", "acc", "t1", "m1", "2", "--cancel-after-ms", "0"}),
       {},
       {std::nullopt, testing::failed_reply(100, Fault(Fault::Invalid{}))},
       {fetch, cmd::CancelAttachment{100}},
       "cancel sent t_ms=#\nrefused=" + debug_text(Fault(Fault::Invalid{})) + " t_ms=#\n"},
      {"another answer",
       words_of({"attachment", "acc", "t1", "m1", "2", "--save"}),
       {},
       {testing::reply(100, Answer::NoChange{})},
       {fetch},
       "unexpected=" + debug_text(Answer(Answer::NoChange{})) + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeLink link;
    for (const auto& e : c.events) link.events.push_back(e);
    std::deque<std::optional<TransferProgress>> queued(c.progress.begin(), c.progress.end());
    const TakeProgress take = [&]() -> std::optional<TransferProgress> {
      if (queued.empty()) return std::nullopt;
      auto p = queued.front();
      queued.pop_front();
      return p;
    };
    ASSERT_TRUE(attachment(link, c.words, take));
    EXPECT_EQ(link.submitted, c.submitted);
    EXPECT_TRUE(link.asked.empty());
    EXPECT_EQ(masked(link.text()), c.out);
  }
}

TEST(Attachment, Failures) {
  struct Case {
    std::vector<std::string> words;
    std::optional<std::pair<std::size_t, Fault>> refuse;
    std::string error;
    std::size_t submitted;
  };
  const std::vector<Case> cases = {
      {words_of({"attachment", "acc", "t1", "m1"}), std::nullopt, std::string(kUsage), 0},
      {words_of({"attachment", "acc", "t1", "m1", "2"}), std::pair<std::size_t, Fault>(0, Fault(Fault::Full{})),
       Fault(Fault::Full{}).message(), 1},
      {words_of({"attachment", "acc", "t1", "m1", "2", "--cancel-after-ms", "0"}),
       std::pair<std::size_t, Fault>(1, Fault(Fault::Closed{})), Fault(Fault::Closed{}).message(), 2},
      {words_of({"attachment", "acc", "t1", "m1", "2", "--cancel-after-ms", "-1"}), std::nullopt,
       "invalid digit found in string", 1},
      // No reply before the deadline.
      {words_of({"attachment", "acc", "t1", "m1", "2"}), std::nullopt, "attachment timed out", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.words));
    FakeLink link;
    link.refuse = c.refuse;
    link.events.push_back(testing::reply(5, Answer::NoChange{}));  // another request's
    auto r = attachment(link, c.words, [] { return std::optional<TransferProgress>(); },
                        std::chrono::milliseconds(120));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
    EXPECT_EQ(link.submitted.size(), c.submitted);
  }
}


using SyncedDemo = testing::SyncedDemo;

// The commands run in-process as the program runs them, on real demonstration
// mail: a sender allowed and forbidden again, and a built-in photo asked for.
TEST_F(SyncedDemo, ImagesAndAttachmentRunOnTheEngine) {
  std::string account, conversation, entry, part;
  {
    auto store = orvel_store::Store::open(dir(), true);
    ASSERT_TRUE(store) << store.error().message();
    auto rows = store->connection().query_rows<std::string, std::string, std::string, std::string>(
        "SELECT e.a, e.conversation, e.id, p.id FROM parts p JOIN entries e ON (e.a,e.id)=(p.a,p.entry) "
        "WHERE p.downloadable AND p.mime='image/jpeg' ORDER BY e.a, e.id, p.id LIMIT 1");
    ASSERT_TRUE(rows && !rows->empty());
    std::tie(account, conversation, entry, part) = rows->front();
  }

  auto allowed = testing::main_with(dir(), {"images", "allow", "ann@example.com", "--added-ms", "1700"});
  ASSERT_EQ(allowed.code, 0) << allowed.err;
  auto listed = testing::main_with(dir(), {"images", "list"});
  ASSERT_EQ(listed.code, 0) << listed.err;
  EXPECT_NE(listed.out.find("  ann@example.com account=None added_ms=1700\n"), std::string::npos)
      << listed.out;
  auto forbidden = testing::main_with(dir(), {"images", "forbid", "ann@example.com"});
  ASSERT_EQ(forbidden.code, 0) << forbidden.err;
  EXPECT_EQ(testing::main_with(dir(), {"images", "list"}).out.find("ann@example.com"), std::string::npos);
  auto bad = testing::main_with(dir(), {"images", "list", "now"});
  EXPECT_EQ(bad.code, 1);
  EXPECT_EQ(bad.err, "orvelctl: " + kImagesUsage + "\n");

  auto fetched = testing::main_with(dir(), {"attachment", account, conversation, entry, part});
  ASSERT_EQ(fetched.code, 0) << fetched.err;
  // The result is the last line: the file, or the engine's refusal, which
  // ends the command with success too.
  const auto last = fetched.out.substr(fetched.out.rfind('\n', fetched.out.size() - 2) + 1);
  if (last.starts_with("refused=")) {
    EXPECT_TRUE(std::regex_match(last, std::regex("refused=[A-Za-z]+.* t_ms=[0-9]+\n"))) << last;
  } else {
    EXPECT_NE(last.find("attachment name="), std::string::npos) << fetched.out;
    EXPECT_NE(last.find(" mime=image/jpeg "), std::string::npos) << fetched.out;
    EXPECT_NE(last.find(" cached_file=true "), std::string::npos) << fetched.out;
  }
}

// The search answered by the engine's query thread on the demonstration
// correspondents: found by the first word of a name, per account and over all.
TEST_F(SyncedDemo, PeopleAreFoundByTheEngine) {
  std::string account, name, address;
  {
    auto c = orvel_store::open_quiet(dir() / "orvel.sqlite");
    ASSERT_TRUE(c);
    auto rows = c->query_rows<std::string, std::string, std::string>(
        "SELECT a,name,address FROM correspondent WHERE name!=address AND instr(name,' ')>1 "
        "ORDER BY written DESC,last_ms DESC,a,address LIMIT 1");
    ASSERT_TRUE(rows && !rows->empty()) << "the demonstration mail indexes its people";
    std::tie(account, name, address) = rows->front();
  }
  const std::string first_word = name.substr(0, name.find(' '));
  const std::regex samples(R"(samples=1 p50_us=[0-9]+ p95_us=[0-9]+\n)");
  for (const std::string& scope : {account, std::string("--all")}) {
    SCOPED_TRACE(scope);
    auto r = testing::main_with(dir(), {"people", scope, first_word});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find(" address=" + address + " written_to="), std::string::npos) << r.out;
    EXPECT_TRUE(r.out.starts_with("name=")) << r.out;
    EXPECT_TRUE(std::regex_search(r.out, samples)) << r.out;
  }
  auto timed = testing::main_with(dir(), {"people", account, "", "--samples", "3"});
  ASSERT_EQ(timed.code, 0) << timed.err;
  EXPECT_NE(timed.out.find("\nsamples=3 p50_us="), std::string::npos) << timed.out;
  auto none = testing::main_with(dir(), {"people", "--all", "zzqx-nobody"});
  ASSERT_EQ(none.code, 0) << none.err;
  EXPECT_TRUE(std::regex_match(none.out, samples)) << none.out;
  auto refused = testing::main_with(dir(), {"people", "--all", std::string(513, 'a')});
  EXPECT_EQ(refused.code, 1);
  EXPECT_EQ(refused.out, "");
}

}  // namespace people_commands_test
}  // namespace orvelctl::engine
