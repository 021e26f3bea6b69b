// Pulls of a Gmail account from the stand-in over HTTPS: the whole listing,
// a resync from the change history, a history too old to follow, and answers
// that ask the client to slow down.

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "source_gmail/stand_in/fixture.hpp"

namespace source_gmail::stand_in {
namespace {

using orvel_source::Change;
using orvel_source::ChangePage;
using orvel_source::PageEnd;

std::string pulled_id(int i) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "p%04d", i);
  return buf;
}

std::string pulled_raw(int i) {
  return "From: Sender " + std::to_string(i) + " <s" + std::to_string(i) +
         "@example.org>\r\nTo: me@example.com\r\nSubject: Note " + std::to_string(i) +
         "\r\nMessage-ID: <n" + std::to_string(i) + "@example.org>\r\n\r\nBody of note " +
         std::to_string(i) + ".\r\n";
}

// What the store would hold after the pages it was handed: each entry with
// the collections it lies in, and the stream's stored texts.
struct Profile {
  std::map<std::string, std::set<std::string>> boxes;
  std::set<std::string> conversations;
  std::set<std::string> collections;
  std::optional<std::string> checkpoint;
  std::optional<std::string> continuation;
  std::vector<std::string> problems;

  void apply(const ChangePage& page) {
    for (const auto& c : page.changes) {
      if (const auto* e = std::get_if<Change::Entry>(&c.v)) {
        boxes[e->value.id] = std::set<std::string>(e->value.boxes.begin(), e->value.boxes.end());
      } else if (const auto* l = std::get_if<Change::Labels>(&c.v)) {
        if (boxes.contains(l->entry)) boxes[l->entry] = std::set<std::string>(l->labels.begin(), l->labels.end());
      } else if (const auto* r = std::get_if<Change::RemoveEntry>(&c.v)) {
        boxes.erase(r->entry);
      } else if (const auto* v = std::get_if<Change::Conversation>(&c.v)) {
        conversations.insert(v->value.id);
      } else if (const auto* k = std::get_if<Change::Collection>(&c.v)) {
        collections.insert(k->value.id);
      } else if (const auto* p = std::get_if<Change::Problem>(&c.v)) {
        problems.push_back(p->entry);
      }
    }
    if (const auto* more = std::get_if<PageEnd::More>(&page.end.v)) {
      continuation = more->value;
    } else if (const auto* done = std::get_if<PageEnd::Done>(&page.end.v)) {
      checkpoint = done->value;
      continuation.reset();
    }
  }
};

class GmailPullStandIn : public StandInFixture {
 protected:
  // Pulls the history stream until a pass is done; the pages it took.
  size_t pull_pass(Gmail& g, Profile& p, uint64_t limit = 256) {
    for (size_t pages = 1; pages < 10'000; ++pages) {
      orvel_source::PullRequest request;
      request.stream = std::string(kHistoryStream);
      request.checkpoint = p.checkpoint;
      request.continuation = p.continuation;
      request.limit = limit;
      auto page = run(g.pull(std::move(request)));
      EXPECT_TRUE(page) << page.error();
      if (!page) return pages;
      p.apply(*page);
      if (std::holds_alternative<PageEnd::Done>(page->end.v)) return pages;
      EXPECT_TRUE(std::holds_alternative<PageEnd::More>(page->end.v));
    }
    ADD_FAILURE() << "the pass never ended";
    return 0;
  }

  // A new object over what the store holds, as the engine makes for each run.
  std::unique_ptr<Gmail> reopened(Gmail& old) {
    Entries held = run([&]() -> boost::asio::awaitable<Entries> {
      auto e = co_await old.entries.lock();
      co_return *e;
    }());
    std::vector<orvel_source::ReplicaEntry> list;
    for (auto& [id, e] : held) list.push_back(e);
    return Gmail::make(api_, "acct7", "me@example.com", std::move(list));
  }

  void fill(int n) {
    for (int i = 0; i < n; ++i) {
      std::set<std::string> labels{"INBOX"};
      if (i % 3 == 0) labels.insert("UNREAD");
      if (i % 7 == 0) labels.insert("STARRED");
      if (i % 5 == 0) labels = {"Label_1"};  // archived, under a label of the user's
      // Every fourth thread holds three messages, read as one thread.
      const std::string thread = i % 4 == 0 && i + 2 < n ? "t" + pulled_id(i) : "t" + pulled_id(i - i % 4);
      server_.add_message(pulled_id(i), thread, labels, pulled_raw(i), 1700000000000 + 1000 * i);
    }
  }

  // How many times the message list was asked for.
  size_t listings() const {
    size_t n = 0;
    for (const auto& r : server_.seen()) n += r.path == "/gmail/v1/users/me/messages";
    return n;
  }

  std::set<std::string> boxes_of(const std::set<std::string>& labels) {
    std::set<std::string> out;
    for (const auto& l : labels) out.insert("acct7:g:l:" + l);
    return out;
  }
};

TEST_F(GmailPullStandIn, AFullPullBringsEveryMessageWithItsLabelsThenAResyncFollowsTheHistory) {
  server_.add_label("Label_1", "Projects");
  fill(60);
  auto g = gmail();
  Profile p;
  const size_t pages = pull_pass(*g, p);
  EXPECT_GT(pages, 2u);
  ASSERT_EQ(p.boxes.size(), 60u);
  for (int i : {0, 1, 3, 5, 7, 59}) {
    SCOPED_TRACE(i);
    EXPECT_EQ(p.boxes["acct7:g:m:" + pulled_id(i)], boxes_of(server_.message(pulled_id(i))->labels));
  }
  EXPECT_TRUE(p.conversations.contains("acct7:g:t:tp0000"));
  EXPECT_TRUE(p.problems.empty());
  ASSERT_TRUE(p.checkpoint);
  EXPECT_EQ(*p.checkpoint, std::to_string(server_.history_id()));

  // Changes behind the program's back: labels added and removed, a message
  // deleted, a new one arrived.
  server_.relabel_message(pulled_id(1), {"STARRED"}, {"UNREAD"});
  server_.relabel_message(pulled_id(2), {}, {"INBOX"});
  server_.delete_message(pulled_id(4));
  server_.add_message("n0001", "tn0001", {"INBOX", "UNREAD"}, pulled_raw(1000), 1800000000000);
  const size_t listed = listings();

  auto again = reopened(*g);
  const size_t resync = pull_pass(*again, p);
  EXPECT_EQ(resync, 1u);
  EXPECT_EQ(p.boxes.size(), 60u);
  EXPECT_FALSE(p.boxes.contains("acct7:g:m:" + pulled_id(4)));
  EXPECT_EQ(p.boxes["acct7:g:m:" + pulled_id(1)], boxes_of(server_.message(pulled_id(1))->labels));
  EXPECT_EQ(p.boxes["acct7:g:m:" + pulled_id(2)], boxes_of(server_.message(pulled_id(2))->labels));
  EXPECT_EQ(p.boxes["acct7:g:m:n0001"], boxes_of({"INBOX", "UNREAD"}));
  EXPECT_EQ(*p.checkpoint, std::to_string(server_.history_id()));
  // The resync reads only what changed, never the whole list again.
  EXPECT_EQ(listings(), listed);

  // Nothing changed: one page, no message read, the same checkpoint.
  const size_t quiet = server_.calls("/messages").size();
  EXPECT_EQ(pull_pass(*reopened(*again), p), 1u);
  EXPECT_EQ(server_.calls("/messages").size(), quiet);
  EXPECT_EQ(*p.checkpoint, std::to_string(server_.history_id()));
}

TEST_F(GmailPullStandIn, AHistoryTooOldToFollowIsMadeGoodByListingEveryLabelAgain) {
  server_.add_label("Label_1", "Projects");
  fill(30);
  auto g = gmail();
  Profile p;
  pull_pass(*g, p);
  ASSERT_EQ(p.boxes.size(), 30u);

  server_.relabel_message(pulled_id(1), {"Label_1"}, {"INBOX"});
  server_.delete_message(pulled_id(3));
  server_.add_message("n0002", "tn0002", {"INBOX"}, pulled_raw(2000), 1800000000000);
  server_.forget_history();

  auto again = reopened(*g);
  pull_pass(*again, p);
  EXPECT_FALSE(server_.calls("/history").empty());
  EXPECT_FALSE(p.boxes.contains("acct7:g:m:" + pulled_id(3)));
  EXPECT_EQ(p.boxes["acct7:g:m:" + pulled_id(1)], boxes_of({"Label_1"}));
  EXPECT_EQ(p.boxes["acct7:g:m:n0002"], boxes_of({"INBOX"}));
  EXPECT_EQ(p.boxes.size(), 30u);
  EXPECT_EQ(*p.checkpoint, std::to_string(server_.history_id()));
}

TEST_F(GmailPullStandIn, AnEmptyAccountWhoseHistoryIsGoneStartsAFreshListing) {
  auto g = gmail();
  Profile p;
  pull_pass(*g, p);
  EXPECT_TRUE(p.boxes.empty());
  server_.add_message("n0003", "tn0003", {"INBOX"}, pulled_raw(3000));
  server_.forget_history();
  pull_pass(*reopened(*g), p);
  EXPECT_EQ(p.boxes["acct7:g:m:n0003"], boxes_of({"INBOX"}));
}

TEST_F(GmailPullStandIn, AnswersThatAskToSlowDownAreWaitedOutAndThePullGoesOn) {
  fill(12);
  auto g = gmail();
  Profile p;
  pull_pass(*g, p);
  g = reopened(*g);
  server_.relabel_message(pulled_id(1), {"STARRED"}, {});
  // A server that is busy is asked again after a pause; one that says the
  // client goes too fast halves the client's budget and holds its calls off
  // until the server's time is up.
  struct Case {
    const char* name;
    int status;
    const char* reason;
    const char* status_text;
    bool throttled;
  };
  const Case cases[] = {
      {"unavailable", 503, "backendError", "UNAVAILABLE", false},
      {"too many requests", 429, "rateLimitExceeded", "RESOURCE_EXHAUSTED", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.relabel_message(pulled_id(2), {c.throttled ? "STARRED" : "UNREAD"}, {});
    server_.fault({"GET /gmail/v1/users/me/history", Fault::Kind::Answer,
                   Reply{c.status, {}, GmailStandIn::error_body(c.status, c.reason, c.status_text)}, 0});
    const size_t waits = pauses().size();
    const size_t asked = server_.calls("/history").size();
    g = reopened(*g);
    EXPECT_EQ(pull_pass(*g, p), 1u);
    EXPECT_EQ(pauses().size() > waits, !c.throttled);
    EXPECT_EQ(api_->budget.lock()->capacity < http::kFullCapacity, c.throttled);
    EXPECT_EQ(server_.calls("/history").size(), asked + 2);
    EXPECT_EQ(p.boxes["acct7:g:m:" + pulled_id(2)], boxes_of(server_.message(pulled_id(2))->labels));
    EXPECT_EQ(*p.checkpoint, std::to_string(server_.history_id()));
  }
}

// With nothing stored, all listed mail counts as old once read: the front
// takes its ten newest inbox messages, newest first, and is done.
TEST_F(GmailPullStandIn, TheFrontOfANewAccountBringsItsTenNewestInboxMessagesAndStops) {
  for (int i = 0; i < 25; ++i)
    server_.add_message(pulled_id(i), "t" + pulled_id(i), {"INBOX"}, pulled_raw(i), 1700000000000 + 1000 * i);
  server_.add_message("archived", "tarchived", {"Label_1"}, pulled_raw(99), 1800000000000);
  auto g = gmail();
  Front start;
  start.generation = "f1";
  std::optional<std::string> continuation = front_text(start);
  std::vector<std::vector<std::string>> pages;
  std::optional<FrontDone> done;
  for (int n = 0; n < 10 && !done; ++n) {
    orvel_source::PullRequest request;
    request.stream = std::string(kFrontStream);
    request.continuation = continuation;
    request.limit = 256;
    auto page = run(g->pull(std::move(request)));
    ASSERT_TRUE(page) << page.error();
    std::vector<std::string> taken;
    for (const auto& c : page->changes)
      if (const auto* e = std::get_if<Change::Entry>(&c.v)) taken.push_back(e->value.id);
    pages.push_back(taken);
    if (const auto* more = std::get_if<PageEnd::More>(&page->end.v)) {
      continuation = more->value;
    } else {
      done = read_front_done(std::get<PageEnd::Done>(page->end.v).value);
    }
  }
  ASSERT_TRUE(done);
  EXPECT_EQ(done->generation, "f1");
  EXPECT_EQ(done->history, std::to_string(server_.history_id()));
  EXPECT_GE(done->upto, 1700000000000 + 1000 * 24);
  ASSERT_EQ(pages.size(), 1u);
  std::vector<std::string> newest;
  for (int i = 24; i >= 15; --i) newest.push_back("acct7:g:m:" + pulled_id(i));
  EXPECT_EQ(pages[0], newest);
}

TEST_F(GmailPullStandIn, LabelChangesSinceAHistoryIdNameTheMessagesTouchedOrNothingWhenTheHistoryIsGone) {
  fill(10);
  const std::string start = std::to_string(server_.history_id());
  server_.relabel_message(pulled_id(1), {"STARRED"}, {});
  server_.relabel_message(pulled_id(1), {}, {"STARRED"});
  server_.relabel_message(pulled_id(2), {}, {"INBOX"});
  server_.relabel_message(pulled_id(3), {"Label_1"}, {});
  server_.delete_message(pulled_id(4));
  auto g = gmail();
  struct Case {
    const char* name;
    std::vector<std::string> labels;
    std::set<std::string> want;
  };
  const std::vector<Case> cases = {
      {"starred", {"acct7:g:l:STARRED"}, {"acct7:g:m:" + pulled_id(1)}},
      {"starred or inbox", {"acct7:g:l:STARRED", "acct7:g:l:INBOX"},
       {"acct7:g:m:" + pulled_id(1), "acct7:g:m:" + pulled_id(2)}},
      {"another account's", {"acct8:g:l:STARRED"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = run(g->label_events_since(c.labels, start));
    ASSERT_TRUE(got) << got.error();
    ASSERT_TRUE(got->has_value());
    EXPECT_EQ(**got, c.want);
  }
  server_.forget_history();
  auto gone = run(g->label_events_since({"acct7:g:l:STARRED"}, start));
  ASSERT_TRUE(gone) << gone.error();
  EXPECT_FALSE(gone->has_value());
}

// A message gone between its listing and its read is passed over; one whose
// answer cannot be used is kept as unreadable; the pass goes on either way.
TEST_F(GmailPullStandIn, AMessageGoneOrUnreadableDuringTheListingDoesNotStopThePass) {
  for (int i = 0; i < 6; ++i)
    server_.add_message(pulled_id(i), "t" + pulled_id(i), {"INBOX"}, pulled_raw(i), 1700000000000 + 1000 * i);
  // Listed again by the pass over all mail, and gone there too.
  for (int pass = 0; pass < 2; ++pass)
    server_.fault({"GET /gmail/v1/users/me/messages/" + pulled_id(2), Fault::Kind::Answer,
                   Reply{404, {}, GmailStandIn::error_body(404, "notFound", "NOT_FOUND")}, 0});
  server_.fault({"GET /gmail/v1/users/me/messages/" + pulled_id(4), Fault::Kind::Answer,
                 Reply{200, {}, R"({"id":"elsewhere","threadId":"t1","labelIds":["INBOX"]})"}, 0});
  auto g = gmail();
  Profile p;
  pull_pass(*g, p);
  ASSERT_TRUE(p.checkpoint);
  EXPECT_FALSE(p.boxes.contains("acct7:g:m:" + pulled_id(2)));
  EXPECT_EQ(p.problems, (std::vector<std::string>{"acct7:g:m:" + pulled_id(4)}));
  for (int i : {0, 1, 3, 5}) EXPECT_EQ(p.boxes["acct7:g:m:" + pulled_id(i)], boxes_of({"INBOX"})) << i;
}

TEST_F(GmailPullStandIn, AMessageIsReadBackWholeByteForByte) {
  // Lengths of each remainder by three, so the answer carries no, one and two padding signs.
  const std::string raws[] = {pulled_raw(1), pulled_raw(1) + "x", pulled_raw(1) + "xy"};
  for (size_t i = 0; i < std::size(raws); ++i)
    server_.add_message("r" + std::to_string(i), "tr", {"INBOX"}, raws[i]);
  auto g = gmail();
  for (size_t i = 0; i < std::size(raws); ++i) {
    SCOPED_TRACE(i);
    auto bytes = run(g->raw_message("acct7:g:m:r" + std::to_string(i), 1 << 20));
    ASSERT_TRUE(bytes) << bytes.error();
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes->data()), bytes->size()), raws[i]);
  }
  auto small = run(g->raw_message("acct7:g:m:r0", 10));
  ASSERT_FALSE(small);
  EXPECT_TRUE(std::holds_alternative<orvel_source::SourceError::Limit>(small.error().v));
}

}  // namespace
}  // namespace source_gmail::stand_in
