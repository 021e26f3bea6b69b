// The reader, open and find-in commands against scripted answers and events:
// every line form, the hydration wait's event orders, and the failures.

#include "orvelctl/reading/reader_commands.hpp"

#include <gtest/gtest.h>

#include "orvel_api/command/reading.hpp"
#include "orvel_core/json/json.hpp"
#include "orvelctl/command_link_testing.hpp"
#include "orvelctl/usage.hpp"

namespace orvelctl::engine {
namespace {

namespace cmd = orvel_api::command;
namespace list = orvel_api::list;
namespace rd = orvel_api::reader;
using orvel_api::answer::Answer;
using orvel_api::answer::Event;
using orvel_api::answer::Notice;
using orvel_api::fault::Fault;
using orvel_core::json::debug_text;
using orvel_core::views::PresetId;
using testing::failed_reply;
using testing::FakeLink;
using testing::reply;
using testing::words_of;

rd::ReaderMessage message(std::string id, rd::ContentState content = rd::ContentState::Loaded{}) {
  rd::ReaderMessage m;
  m.header.id = std::move(id);
  m.content = std::move(content);
  m.text = rd::TextState::Here{};
  return m;
}

Answer page(std::vector<rd::ReaderMessage> messages) {
  rd::ReaderPage p;
  p.key = {"acc", "conv"};
  p.total = messages.size();
  p.messages = std::move(messages);
  return Answer::Reader{std::move(p)};
}

const list::Key kKey{"acc", "conv"};
const std::string kUsageText(kUsage);

TEST(ReaderLines, MessageLines) {
  auto m = message("m1", rd::ContentState::NotLoaded{});
  m.header.preview = "héllo";
  m.header.size_estimate = 2048;
  m.header.unread = true;
  m.header.mailboxes = {"INBOX", "@starred"};
  m.text = rd::TextState::NotFetched{true};
  EXPECT_EQ(message_lines(m),
            "message=m1 problem=None cut=None state=NotLoaded text=NotFetched { parts_known: true } "
            "size_estimate=Some(2048) unread=true starred=false boxes=[\"INBOX\", \"@starred\"] "
            "preview_chars=5\n"
            "  images_allowed=false automated=None\n");

  m.header.problem = "cut short";
  m.text_cut = rd::TextCut{"1.2", 10, 20};
  m.header.automated = orvel_domain::statics::Kept("list mail");
  m.header.images_allowed = true;
  orvel_api::mail::Unsubscribe u;
  u.https = {"https://x.example/u"};
  m.header.unsubscribe = u;
  orvel_api::mail::FileInfo plain;
  plain.id = "2";
  plain.name = "a.pdf";
  plain.mime = "application/pdf";
  plain.size = 300;
  orvel_api::mail::FileInfo rich = plain;
  rich.id = "3";
  rich.name = "invite.ics";
  rich.original_name = "Invite.ics";
  rich.size_estimated = true;
  rich.inline_ = true;
  rich.cached = true;
  rich.detected = "text/calendar";
  rich.calendar = orvel_mail::facts::CalendarFacts{};
  rich.calendar->title = "Meet";
  rich.message = orvel_mail::facts::MessageFacts{"Re", "Ann", "Fri", std::nullopt};
  m.header.attachments = {plain, rich};
  EXPECT_EQ(message_lines(m),
            "message=m1 problem=Some(\"cut short\") cut=Some(" + debug_text(*m.text_cut) +
                ") state=NotLoaded text=NotFetched { parts_known: true } size_estimate=Some(2048) "
                "unread=true starred=false boxes=[\"INBOX\", \"@starred\"] preview_chars=5\n"
                "  images_allowed=true automated=Some(\"list mail\")\n"
                "  unsubscribe " + debug_text(u) + "\n"
                "part id=2 name=\"a.pdf\" original=None mime=application/pdf size=300 "
                "estimated=false too_large=false inline=false cached=false detected=None\n"
                "part id=3 name=\"invite.ics\" original=Some(\"Invite.ics\") mime=application/pdf "
                "size=300 estimated=true too_large=false inline=true cached=true "
                "detected=Some(\"text/calendar\")\n"
                "  calendar " + debug_text(*rich.calendar) + "\n"
                "  message " + debug_text(*rich.message) + "\n");
  EXPECT_NE(debug_text(*rich.message).find("\"Ann\""), std::string::npos);
}

TEST(ReaderLines, FinalAndPreviewLines) {
  struct Case {
    std::optional<std::string> text;
    std::string line;
  };
  const std::vector<Case> cases = {
      {std::nullopt, "message=m state=Loaded text= attachments=0"},
      {"", "message=m state=Loaded text= attachments=0"},
      {"one\ntwo\n\n  \n", "message=m state=Loaded text=one\ntwo attachments=0"},
      {"  lead kept\u00a0\u2003", "message=m state=Loaded text=  lead kept attachments=0"},
  };
  for (const auto& c : cases) {
    auto m = message("m");
    m.header.text = c.text;
    EXPECT_EQ(final_line(m), c.line);
  }
  auto failed = message("f", rd::ContentState::Failed{Fault(Fault::Offline{})});
  failed.header.attachments.resize(2);
  EXPECT_EQ(final_line(failed), "message=f state=Failed(" + debug_text(Fault(Fault::Offline{})) +
                                    ") text= attachments=2");
  auto p = message("p");
  p.header.preview = "say \"hi\"";
  EXPECT_EQ(preview_line(p), "preview=\"say \\\"hi\\\"\"");
}

TEST(ReaderCommand, AllLoaded) {
  FakeLink link;
  auto a = message("a");
  a.header.text = "first\n";
  link.answers = {page({a, message("b")}), page({a, message("b")})};
  ASSERT_TRUE(reader(link, words_of({"reader", "acc", "conv"}), false, false));
  ASSERT_EQ(link.asked.size(), 2u);
  for (const auto& c : link.asked) {
    const auto& r = std::get<cmd::Reader>(c.v);
    EXPECT_EQ(r.key, kKey);
    EXPECT_FALSE(r.after);
  }
  EXPECT_EQ(link.text(), message_lines(a) + message_lines(message("b")) +
                             "message=a state=Loaded text=first attachments=0\n"
                             "message=b state=Loaded text= attachments=0\n");
  EXPECT_TRUE(link.submitted.empty());
}

TEST(ReaderCommand, PreviewAndOtherAnswers) {
  auto a = message("a");
  a.header.preview = "Hello";
  FakeLink link;
  link.answers = {page({a, message("b")})};
  ASSERT_TRUE(reader(link, words_of({"reader", "acc", "conv", "--preview"}), true, false));
  EXPECT_EQ(link.asked.size(), 1u);
  EXPECT_EQ(link.text(), "preview=\"Hello\"\npreview=\"\"\n");

  // A first answer of another kind goes straight to the final listing.
  FakeLink other;
  other.answers = {Answer(Answer::NoChange{}), page({message("z")})};
  ASSERT_TRUE(reader(other, words_of({"reader", "acc", "conv", "--hydrate"}), false, true));
  EXPECT_EQ(other.text(), "message=z state=Loaded text= attachments=0\n");
  EXPECT_TRUE(other.submitted.empty());

  // And a final answer of another kind prints nothing.
  FakeLink none;
  none.answers = {Answer(Answer::NoChange{}), Answer(Answer::NoChange{})};
  ASSERT_TRUE(reader(none, words_of({"reader", "acc", "conv"}), false, false));
  EXPECT_EQ(none.text(), "");

  FakeLink failing;
  auto got = reader(failing, words_of({"reader", "acc", "conv"}), false, false);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "engine request timed out");

  for (auto words : {words_of({"reader"}), words_of({"reader", "acc"})}) {
    FakeLink short_line;
    auto r = reader(short_line, words, false, false);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), kUsageText);
    EXPECT_TRUE(short_line.asked.empty());
  }
}

Event changed(std::vector<list::Key> threads, bool reader_flag) {
  Notice::Changed c;
  c.threads = std::move(threads);
  c.reader = reader_flag;
  c.list = true;
  return Event::Notice{Notice(c)};
}

// The wait of one message "m" (Hydrate id 100; the re-read gets 101).
TEST(HydrateWait, EventOrders) {
  const auto loaded = page({message("m")});
  const auto loading = page({message("m", rd::ContentState::Loading{})});
  const Fault offline(Fault::Offline{});
  struct Case {
    const char* name;
    std::vector<std::optional<Event>> events;
    std::string outcome;  // "ok", "failed:TEXT" or "error:TEXT"
    std::string printed;
    std::size_t submitted;
  };
  const std::vector<Case> cases = {
      {"hydrated, then re-read",
       {reply(100, Answer(Answer::Hydrated{})), reply(101, loaded)},
       "ok",
       "message=m state=Loaded\n",
       2},
      {"a notice starts the re-read before the hydrate reply",
       {changed({kKey}, true), reply(101, loading), reply(100, Answer(Answer::Hydrated{}))},
       "ok",
       "message=m state=Loading\n",
       2},
      {"a notice after the re-read was asked asks nothing more",
       {reply(100, Answer(Answer::Hydrated{})), changed({kKey}, true), reply(101, loaded)},
       "ok",
       "message=m state=Loaded\n",
       2},
      {"notices for other conversations or without the reader flag are dropped",
       {changed({{"acc", "other"}}, true), changed({kKey}, false), Event::Missed{3},
        reply(7, Answer(Answer::Hydrated{})), reply(100, Answer(Answer::Hydrated{})),
        reply(101, loaded)},
       "ok",
       "message=m state=Loaded\n",
       2},
      {"a re-read without the message prints nothing",
       {reply(100, Answer(Answer::Hydrated{})), reply(101, page({message("x")}))},
       "ok",
       "",
       2},
      {"a re-read of another kind prints nothing",
       {reply(100, Answer(Answer::Hydrated{})), reply(101, Answer(Answer::NoChange{}))},
       "ok",
       "",
       2},
      {"a failed hydrate is kept for later",
       {failed_reply(100, offline), reply(101, loaded)},
       "failed:" + offline.message(),
       "message=m state=Loaded\n",
       2},
      {"a failed re-read fails at once",
       {reply(100, Answer(Answer::Hydrated{})), failed_reply(101, offline)},
       "error:" + offline.message(),
       "",
       2},
      {"no event in time",
       {reply(100, Answer(Answer::Hydrated{})), std::nullopt, reply(101, loaded)},
       "error:hydration timed out",
       "",
       2},
      {"nothing at all", {}, "error:hydration timed out", "", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeLink link;
    link.events.assign(c.events.begin(), c.events.end());
    auto got = hydrate_wait(link, kKey, "m");
    std::string outcome;
    if (!got) outcome = "error:" + got.error();
    else if (got->failed) outcome = "failed:" + *got->failed;
    else outcome = "ok";
    EXPECT_EQ(outcome, c.outcome);
    EXPECT_EQ(link.text(), c.printed);
    ASSERT_EQ(link.submitted.size(), c.submitted);
    const auto& h = std::get<cmd::Hydrate>(link.submitted[0].v);
    EXPECT_EQ(h.key, kKey);
    EXPECT_EQ(h.message, "m");
    if (c.submitted > 1) EXPECT_EQ(std::get<cmd::Reader>(link.submitted[1].v), (cmd::Reader{kKey, {}}));
  }
}

TEST(HydrateWait, RefusedSubmissions) {
  const Fault full(Fault::Full{});
  FakeLink hydrate;
  hydrate.refuse = {0, full};
  auto a = hydrate_wait(hydrate, kKey, "m");
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error(), full.message());

  FakeLink reread;
  reread.refuse = {1, Fault(Fault::Closed{})};
  reread.events = {reply(100, Answer(Answer::Hydrated{}))};
  auto b = hydrate_wait(reread, kKey, "m");
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error(), Fault(Fault::Closed{}).message());
}

TEST(ReaderCommand, HydratesEachMessageNotLoaded) {
  const Fault offline(Fault::Offline{});
  FakeLink link;
  auto x = message("x", rd::ContentState::NotLoaded{});
  auto y = message("y");
  auto z = message("z", rd::ContentState::Failed{offline});
  link.answers = {page({x, y, z}), page({message("x"), y, message("z")})};
  // x: ids 100 and 101; z: 102 and 103, whose hydrate fails.
  link.events = {reply(100, Answer(Answer::Hydrated{})), reply(101, page({message("x"), y, z})),
                 failed_reply(102, offline), reply(103, page({message("x"), y, z}))};
  auto got = reader(link, words_of({"reader", "acc", "conv", "--hydrate"}), false, true);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), offline.message());
  EXPECT_EQ(link.text(), message_lines(x) + "message=x state=Loaded\n" + message_lines(y) +
                             message_lines(z) + "message=z state=" + debug_text(z.content) + "\n" +
                             "message=x state=Loaded text= attachments=0\n"
                             "message=y state=Loaded text= attachments=0\n"
                             "message=z state=Loaded text= attachments=0\n");
  EXPECT_EQ(link.submitted.size(), 4u);
  EXPECT_EQ(link.asked.size(), 2u);
}

TEST(ReaderCommand, ATimedOutWaitKeepsTheLinesPrinted) {
  FakeLink link;
  auto x = message("x", rd::ContentState::NotLoaded{});
  link.answers = {page({x, message("y")})};
  auto got = reader(link, words_of({"reader", "acc", "conv", "--hydrate"}), false, true);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "hydration timed out");
  EXPECT_EQ(link.text(), message_lines(x));
  EXPECT_EQ(link.asked.size(), 1u);
}

list::ListPage view_page(std::uint64_t revision, std::optional<orvel_api::mail::Count> fresh) {
  list::ListPage p;
  p.revision = revision;
  p.sections.push_back({"receipts", "Receipts", {9, 9}});
  if (fresh) p.sections.push_back({"new", "New for you", *fresh});
  return p;
}

Answer opened(std::string id, std::uint64_t total, std::optional<std::int64_t> undo) {
  rd::ReaderPage p;
  p.key = {"acc", std::move(id)};
  p.total = total;
  return Answer::Opened{std::move(p), undo};
}

TEST(OpenCommand, AsksTheViewThenOpens) {
  struct Case {
    const char* name;
    std::vector<std::string> words;
    std::vector<FakeLink::Result> answers;
    std::string outcome;  // "" for success, else the error
    std::string text;
    std::size_t asked;
  };
  const std::vector<Case> cases = {
      {"marked read", words_of({"open", "acc", "conv"}),
       {Answer(Answer::View{view_page(41, {})}), opened("conv", 3, 12)}, "",
       "opened=conv members=3 local_mark_read=true\n", 2},
      {"nothing to undo", words_of({"open", "acc", "conv"}),
       {Answer(Answer::View{view_page(41, {})}), opened("conv", 1, std::nullopt)}, "",
       "opened=conv members=1 local_mark_read=false\n", 2},
      {"another answer to the open prints nothing", words_of({"open", "acc", "conv"}),
       {Answer(Answer::View{view_page(41, {})}), Answer(Answer::NoChange{})}, "", "", 2},
      {"no view first", words_of({"open", "acc", "conv"}), {Answer(Answer::NoChange{})},
       "missing view", "", 1},
      {"editorial epochs", words_of({"open", "acc", "conv", "--preset", "editorial"}),
       {Answer(Answer::View{view_page(41, orvel_api::mail::Count{5, 2})}), opened("conv", 2, 1),
        Answer(Answer::View{view_page(42, orvel_api::mail::Count{5, 1})}),
        Answer(Answer::View{view_page(42, orvel_api::mail::Count{4, 0})})},
       "",
       "opened=conv members=2 local_mark_read=true\nepoch=0 new_section=5 unread=1\n"
       "epoch=1 new_section=4 unread=0\n",
       4},
      {"editorial without a new section", words_of({"open", "acc", "conv", "--preset", "editorial"}),
       {Answer(Answer::View{view_page(41, {})}), opened("conv", 2, 1),
        Answer(Answer::View{view_page(42, {})}), Answer(Answer::NoChange{})},
       "", "opened=conv members=2 local_mark_read=true\n", 4},
      {"the open fails", words_of({"open", "acc", "conv"}),
       {Answer(Answer::View{view_page(41, {})}), orvel_core::Err(Fault(Fault::Stale{}).message())},
       Fault(Fault::Stale{}).message(), "", 2},
      {"too few words", words_of({"open", "acc"}), {}, kUsageText, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeLink link;
    link.answers.assign(c.answers.begin(), c.answers.end());
    auto got = open(link, c.words);
    EXPECT_EQ(got ? std::string() : got.error(), c.outcome);
    EXPECT_EQ(link.text(), c.text);
    ASSERT_EQ(link.asked.size(), c.asked);
    if (c.asked < 1) continue;
    const bool editorial = c.words.size() > 3;
    const auto& first = std::get<cmd::View>(link.asked[0].v).value;
    auto want = default_query(editorial ? PresetId::Editorial : PresetId::Column);
    EXPECT_EQ(first, want);
    if (c.asked < 2) continue;
    const auto& o = std::get<cmd::Open>(link.asked[1].v);
    EXPECT_EQ(o.key, kKey);
    EXPECT_EQ(o.view, want);
    EXPECT_EQ(o.revision, 41u);
    for (std::size_t i = 2; i < c.asked; ++i) {
      want.epoch = i - 2;
      EXPECT_EQ(std::get<cmd::View>(link.asked[i].v).value, want);
    }
  }
}

TEST(FindInCommand, PrintsEachMatch) {
  FakeLink link;
  link.answers = {Answer(Answer::ConversationMatches{
      {{"m1", {{0, 5}}, {}, false}, {"m2", {}, {{3, 7}, {10, 12}}, true}}})};
  ASSERT_TRUE(find_in(link, words_of({"find-in", "acc", "conv", "word"})));
  const auto& sent = std::get<cmd::FindInConversation>(link.asked.at(0).v);
  EXPECT_EQ(sent.key, kKey);
  EXPECT_EQ(sent.text, "word");
  EXPECT_EQ(link.text(),
            "m1 sender=[(0, 5)] text=[] loaded=false\n"
            "m2 sender=[] text=[(3, 7), (10, 12)] loaded=true\n");

  FakeLink none;
  none.answers = {Answer(Answer::ConversationMatches{{}})};
  ASSERT_TRUE(find_in(none, words_of({"find-in", "acc", "conv", "zzz"})));
  EXPECT_EQ(none.text(), "");

  struct Bad {
    std::vector<std::string> words;
    std::vector<FakeLink::Result> answers;
    std::string error;
  };
  const std::vector<Bad> bad = {
      {words_of({"find-in", "acc", "conv", "w"}), {Answer(Answer::NoChange{})}, "bad answer"},
      {words_of({"find-in", "acc", "conv", "w"}), {orvel_core::Err(std::string("x"))}, "x"},
      {words_of({"find-in", "acc", "conv"}), {}, kUsageText},
      {words_of({"find-in", "acc", "conv", "w", "more"}), {}, kUsageText},
  };
  for (const auto& b : bad) {
    FakeLink l;
    l.answers.assign(b.answers.begin(), b.answers.end());
    auto got = find_in(l, b.words);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), b.error);
    EXPECT_EQ(l.text(), "");
  }
}

}  // namespace
}  // namespace orvelctl::engine
