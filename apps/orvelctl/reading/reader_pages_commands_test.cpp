// The reader paging and body measurements against scripted answers (every
// request, line form and failure), and on a synced demonstration profile as
// the program runs them.

#include "orvelctl/reading/reader_pages_commands.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "orvel_api/command/reading.hpp"
#include "orvel_store/sql.hpp"
#include "orvel_store/store.hpp"
#include "orvelctl/command_link_testing.hpp"
#include "orvelctl/usage.hpp"

namespace orvelctl::engine {
namespace reader_pages_commands_test {

namespace cmd = orvel_api::command;
namespace list = orvel_api::list;
namespace rd = orvel_api::reader;
using orvel_api::answer::Answer;
using orvel_api::fault::Fault;
using orvel_api::mail::HtmlBody;
using orvel_api::mail::InlineImage;
using testing::FakeLink;
using testing::main_with;
using testing::words_of;

const list::Key kKey{"acc", "conv"};
const std::string kUsageText(kUsage);

rd::ReaderMessage msg(std::string id, std::int64_t date = 0, bool unread = false) {
  rd::ReaderMessage m;
  m.header.id = std::move(id);
  m.header.date = date;
  m.header.unread = unread;
  return m;
}

Answer page(std::vector<rd::ReaderMessage> messages, std::optional<std::string> next = std::nullopt,
            std::optional<std::string> earlier = std::nullopt, std::uint64_t total = 0) {
  rd::ReaderPage p;
  p.key = kKey;
  p.total = total;
  p.messages = std::move(messages);
  p.next = std::move(next);
  p.earlier = std::move(earlier);
  return Answer::Reader{std::move(p)};
}

// Times vary from run to run: every figure after "_ms=" becomes "#".
std::string masked(const std::string& text) {
  static const std::regex figure("_ms=[0-9.]+");
  return std::regex_replace(text, figure, "_ms=#");
}

std::string outcome(const Outcome& o) {
  return o ? "" : o.error();
}

TEST(ReaderPagesLines, NewestIsLastAndMedian) {
  auto tail = [](std::vector<std::int64_t> dates) {
    std::vector<rd::ReaderMessage> ms;
    for (auto d : dates) ms.push_back(msg("m", d));
    return std::get<Answer::Reader>(page(ms).v).value;
  };
  EXPECT_TRUE(newest_is_last(tail({1, 2, 3})));
  EXPECT_TRUE(newest_is_last(tail({3, 3})));
  EXPECT_TRUE(newest_is_last(tail({5})));
  EXPECT_FALSE(newest_is_last(tail({1, 3, 2})));
  EXPECT_FALSE(newest_is_last(tail({})));

  EXPECT_EQ(median_ms({}), 0);
  EXPECT_EQ(median_ms({7}), 7);
  // An even count reports the upper middle.
  EXPECT_EQ(median_ms({4, 1, 3, 2}), 3);
  EXPECT_EQ(median_ms({9, 1, 5}), 5);
}

TEST(ReaderPagesCommand, WalksForwardThenBack) {
  struct Case {
    const char* name;
    std::vector<FakeLink::Result> answers;
    std::string outcome;
    std::string text;
    std::vector<cmd::Command> asked;
  };
  const cmd::Command first = cmd::Reader{kKey, std::nullopt};
  const cmd::Command tail = cmd::ReaderTail{kKey};
  const std::vector<Case> cases = {
      {"one page",
       {page({msg("a", 1), msg("b", 2)}), page({msg("a", 1), msg("b", 2)}, std::nullopt, std::nullopt, 2)},
       "",
       "total=2 reader_pages=1 messages=2 whole_ms=# tail_first_ms=# tail_messages=2 newest_is_last=true "
       "earlier_all=2 earlier_ms=#\n",
       {first, tail}},
      {"three pages each way",
       {page({msg("a"), msg("b")}, "b"), page({msg("c")}, "c"), page({msg("d")}),
        page({msg("c", 3), msg("d", 2)}, std::nullopt, "c", 4), page({msg("b")}, std::nullopt, "b"),
        page({msg("a")})},
       "",
       "total=4 reader_pages=3 messages=4 whole_ms=# tail_first_ms=# tail_messages=2 newest_is_last=false "
       "earlier_all=4 earlier_ms=#\n",
       {first, cmd::Reader{kKey, "b"}, cmd::Reader{kKey, "c"}, tail, cmd::ReaderEarlier{kKey, "c"},
        cmd::ReaderEarlier{kKey, "b"}}},
      {"first page of another kind", {Answer(Answer::NoChange{})}, "bad reader", "", {first}},
      {"tail of another kind", {page({msg("a")}), Answer(Answer::NoChange{})}, "bad reader", "", {first, tail}},
      {"earlier of another kind",
       {page({msg("a")}), page({msg("a")}, std::nullopt, "a"), Answer(Answer::Hydrated{})},
       "bad reader",
       "",
       {first, tail, cmd::ReaderEarlier{kKey, "a"}}},
      {"engine fault", {orvel_core::Err(Fault(Fault::Stale{}).message())}, Fault(Fault::Stale{}).message(), "",
       {first}},
      {"no answer", {page({msg("a")}, "a")}, "engine request timed out", "", {first, cmd::Reader{kKey, "a"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeLink link;
    link.answers.assign(c.answers.begin(), c.answers.end());
    EXPECT_EQ(outcome(reader_pages(link, words_of({"reader-pages", "acc", "conv"}))), c.outcome);
    EXPECT_EQ(masked(link.text()), c.text);
    EXPECT_EQ(link.asked, c.asked);
  }
  FakeLink few;
  EXPECT_EQ(outcome(reader_pages(few, words_of({"reader-pages", "acc"}))), kUsageText);
  EXPECT_TRUE(few.asked.empty());
}

Answer with_bodies(std::size_t n) {
  Answer::ReaderWithBodies w;
  for (std::size_t i = 0; i < n; ++i) w.bodies.emplace_back("m" + std::to_string(i), std::nullopt);
  return w;
}

TEST(ReaderBodiesCommand, TwoRoundTripsAgainstOne) {
  const cmd::Command first = cmd::Reader{kKey, std::nullopt};
  const cmd::Command one = cmd::ReaderWithBodies{kKey, std::nullopt, std::nullopt, false};
  auto rich = [](std::string id) { return cmd::Command(cmd::RichBody{kKey, std::move(id), false}); };
  struct Case {
    const char* name;
    std::vector<std::string> words;
    std::vector<FakeLink::Result> answers;
    std::string outcome;
    std::string text;
    std::vector<cmd::Command> asked;
  };
  const Answer unread_page = page({msg("a"), msg("b", 0, true), msg("c")});
  const Answer no_body = Answer::RichBody{std::nullopt};
  const std::vector<Case> cases = {
      {"unread and last",
       words_of({"reader-bodies", "acc", "conv", "--samples", "1"}),
       {unread_page, no_body, no_body, with_bodies(2)},
       "",
       "bodies=2 two_round_trips_ms=# one_read_ms=#\n",
       {first, rich("b"), rich("c"), one}},
      {"none unread asks only for the last",
       words_of({"reader-bodies", "acc", "conv", "--samples", "+1"}),
       {page({msg("a"), msg("b")}), no_body, with_bodies(0)},
       "",
       "bodies=0 two_round_trips_ms=# one_read_ms=#\n",
       {first, rich("b"), one}},
      {"two passes, bodies of the last",
       words_of({"reader-bodies", "acc", "conv", "--samples", "2"}),
       {page({msg("a")}), no_body, with_bodies(3), page({msg("a")}), no_body, with_bodies(1)},
       "",
       "bodies=1 two_round_trips_ms=# one_read_ms=#\n",
       {first, rich("a"), one, first, rich("a"), one}},
      {"no pass is one pass",
       words_of({"reader-bodies", "acc", "conv", "--samples", "0"}),
       {page({}), with_bodies(0)},
       "",
       "bodies=0 two_round_trips_ms=# one_read_ms=#\n",
       {first, one}},
      {"bad reader", words_of({"reader-bodies", "acc", "conv"}), {Answer(Answer::NoChange{})}, "bad reader", "",
       {first}},
      {"bad reply", words_of({"reader-bodies", "acc", "conv"}), {page({msg("a")}), no_body, page({})},
       "bad reply", "", {first, rich("a"), one}},
      {"a failed rich body ends it", words_of({"reader-bodies", "acc", "conv"}),
       {page({msg("a")}), orvel_core::Err(std::string("engine request timed out"))},
       "engine request timed out", "", {first, rich("a")}},
      {"empty samples", words_of({"reader-bodies", "acc", "conv", "--samples", ""}), {},
       "cannot parse integer from empty string", "", {}},
      {"negative samples", words_of({"reader-bodies", "acc", "conv", "--samples", "-1"}), {},
       "invalid digit found in string", "", {}},
      {"huge samples", words_of({"reader-bodies", "acc", "conv", "--samples", "18446744073709551616"}), {},
       "number too large to fit in target type", "", {}},
      {"too few words", words_of({"reader-bodies", "acc"}), {}, kUsageText, "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeLink link;
    link.answers.assign(c.answers.begin(), c.answers.end());
    EXPECT_EQ(outcome(reader_bodies(link, c.words)), c.outcome);
    EXPECT_EQ(masked(link.text()), c.text);
    EXPECT_EQ(link.asked, c.asked);
  }
  // Nine passes by default, each with its three requests.
  FakeLink nine;
  for (int i = 0; i < 9; ++i) {
    nine.answers.push_back(page({msg("a")}));
    nine.answers.push_back(no_body);
    nine.answers.push_back(with_bodies(1));
  }
  ASSERT_TRUE(reader_bodies(nine, words_of({"reader-bodies", "acc", "conv"})));
  EXPECT_EQ(nine.asked.size(), 27u);
  EXPECT_TRUE(nine.answers.empty());
  EXPECT_NE(nine.text().find(" two_round_trips_ms="), std::string::npos);
  EXPECT_TRUE(std::regex_search(nine.text(), std::regex(R"(one_read_ms=[0-9]+\.[0-9]{2}\n$)")))
      << nine.text();
}

orvel_api::bytes::Bytes bytes_of(std::string_view text) {
  return orvel_api::bytes::Bytes(std::vector<std::uint8_t>(text.begin(), text.end()));
}

TEST(RichBodyCommand, HtmlImagesAndThePlainBody) {
  const std::string html = "<p>h\u00e9\n</p><img src=\"cid:logo\">";
  const Answer rich = Answer::RichBody{
      HtmlBody{html, {InlineImage{"logo\"1", "image/png", {1, 2, 3}}, InlineImage{"x", "image/gif", {}}}, true}};
  const Answer same = Answer::Body{bytes_of(html)};
  const cmd::Command ask_rich = cmd::RichBody{kKey, "m1", false};
  const cmd::Command ask_body = cmd::Body{kKey, "m1"};
  const cmd::Command hydrate = cmd::Hydrate{kKey, "m1"};
  const std::string lines =
      "utf8_bytes=" + std::to_string(html.size()) +
      " inline_images=2 legacy_metadata=true\n"
      "cid=\"logo\\\"1\" mime=image/png bytes=3\n"
      "cid=\"x\" mime=image/gif bytes=0\n";
  struct Case {
    const char* name;
    std::vector<std::string> words;
    std::vector<FakeLink::Result> answers;
    std::string outcome;
    std::string text;
    std::vector<cmd::Command> asked;
  };
  const std::vector<Case> cases = {
      {"matches", words_of({"rich-body", "acc", "conv", "m1"}), {rich, same}, "",
       lines + "legacy_body_matches=true\n", {ask_rich, ask_body}},
      {"with its text on one line", words_of({"rich-body", "acc", "conv", "m1", "--text"}), {rich, same}, "",
       "utf8_bytes=" + std::to_string(html.size()) +
           " inline_images=2 legacy_metadata=true\n"
           "html=\"<p>h\u00e9\\n</p><img src=\\\"cid:logo\\\">\"\n"
           "cid=\"logo\\\"1\" mime=image/png bytes=3\ncid=\"x\" mime=image/gif bytes=0\n"
           "legacy_body_matches=true\n",
       {ask_rich, ask_body}},
      {"hydrated first, whatever it answers", words_of({"rich-body", "acc", "conv", "m1", "--text", "--hydrate"}),
       {Answer(Answer::NoChange{}), Answer(Answer::RichBody{HtmlBody{"", {}, false}}), Answer(Answer::Body{bytes_of("")})},
       "",
       "utf8_bytes=0 inline_images=0 legacy_metadata=false\nhtml=\"\"\nlegacy_body_matches=true\n",
       {hydrate, ask_rich, ask_body}},
      {"a failed hydration ends it", words_of({"rich-body", "acc", "conv", "m1", "--hydrate"}),
       {orvel_core::Err(Fault(Fault::Offline{}).message())}, Fault(Fault::Offline{}).message(), "", {hydrate}},
      {"no HTML", words_of({"rich-body", "acc", "conv", "m1"}), {Answer(Answer::RichBody{std::nullopt})},
       "HTML not cached", "", {ask_rich}},
      {"another answer", words_of({"rich-body", "acc", "conv", "m1"}), {Answer(Answer::Hydrated{})},
       "HTML not cached", "", {ask_rich}},
      {"no plain body", words_of({"rich-body", "acc", "conv", "m1"}), {rich, Answer(Answer::Body{std::nullopt})},
       "compatibility body missing", lines, {ask_rich, ask_body}},
      {"plain body of another kind", words_of({"rich-body", "acc", "conv", "m1"}), {rich, Answer(Answer::NoChange{})},
       "compatibility body missing", lines, {ask_rich, ask_body}},
      {"bodies differ", words_of({"rich-body", "acc", "conv", "m1"}), {rich, Answer(Answer::Body{bytes_of(html + " ")})},
       "Body mismatch", lines, {ask_rich, ask_body}},
      {"too few words", words_of({"rich-body", "acc", "conv"}), {}, kUsageText, "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeLink link;
    link.answers.assign(c.answers.begin(), c.answers.end());
    EXPECT_EQ(outcome(rich_body(link, c.words)), c.outcome);
    EXPECT_EQ(link.text(), c.text);
    EXPECT_EQ(link.asked, c.asked);
  }
}

using SyncedDemo = testing::SyncedDemo;

// The conversation of the demonstration profile with the most messages, and
// its newest message that has an HTML part.
struct Picked {
  std::string account, conversation, message;
  std::int64_t messages = 0;
};
Picked pick(const std::filesystem::path& profile) {
  Picked p;
  auto store = orvel_store::Store::open(profile, true);
  EXPECT_TRUE(store) << store.error().message();
  if (!store) return p;
  auto rows = store->connection().query_rows<std::string, std::string, std::int64_t>(
      "SELECT e.a, e.conversation, count(*) AS n FROM entries e GROUP BY e.a, e.conversation "
      "ORDER BY n DESC, e.a, e.conversation LIMIT 1");
  EXPECT_TRUE(rows && !rows->empty());
  if (!rows || rows->empty()) return p;
  std::tie(p.account, p.conversation, p.messages) = rows->front();
  return p;
}

TEST_F(SyncedDemo, ReaderPagesAndBodiesRunOnTheEngine) {
  const Picked p = pick(dir());
  ASSERT_FALSE(p.conversation.empty());
  auto pages = main_with(dir(), {"reader-pages", p.account, p.conversation});
  ASSERT_EQ(pages.code, 0) << pages.err;
  const std::string n = std::to_string(p.messages);
  EXPECT_TRUE(std::regex_match(
      pages.out, std::regex("total=" + n + " reader_pages=[1-9][0-9]* messages=" + n +
                            " whole_ms=[0-9]+ tail_first_ms=[0-9]+ tail_messages=[1-9][0-9]* "
                            "newest_is_last=true earlier_all=" + n + " earlier_ms=[0-9]+\n")))
      << pages.out;

  auto bodies = main_with(dir(), {"reader-bodies", p.account, p.conversation, "--samples", "3"});
  ASSERT_EQ(bodies.code, 0) << bodies.err;
  EXPECT_TRUE(std::regex_match(bodies.out,
                               std::regex(R"(bodies=[0-9]+ two_round_trips_ms=[0-9]+\.[0-9]{2} one_read_ms=[0-9]+\.[0-9]{2}\n)")))
      << bodies.out;

  const std::string usage = "orvelctl: " + kUsageText + "\n";
  const std::vector<testing::Refused> bad = {
      {{"reader-pages", p.account}, usage},
      {{"reader-bodies", p.account, p.conversation, "--samples", "x"}, "orvelctl: invalid digit found in string\n"},
      {{"rich-body", p.account, p.conversation}, usage},
      {{"rich-body", p.account, p.conversation, "no-such-message"}, "orvelctl: HTML not cached\n"},
  };
  testing::expect_refused(dir(), bad);
}

}  // namespace reader_pages_commands_test
}  // namespace orvelctl::engine
