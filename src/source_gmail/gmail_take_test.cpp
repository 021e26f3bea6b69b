#include <gtest/gtest.h>

#include <algorithm>
#include <type_traits>
#include <string>
#include <utility>
#include <vector>

#include "source_gmail/gmail.hpp"
#include "source_gmail/gmail_testing.hpp"
#include "source_gmail/testing.hpp"

namespace source_gmail {
namespace take_cases {

using orvel_source::Actor;

class GmailTake : public testing::GmailFixture {
 protected:
  // Takes one message into `entries`; the changes it gave, or the failure.
  SourceResult<std::vector<Change>> take(Gmail& g, Entries& entries, Message m, Seen seen = {},
                                         std::optional<std::string> generation = std::nullopt) {
    std::vector<Change> changes;
    auto r = run(g.take(entries, std::move(m), std::move(seen), changes, std::move(generation)));
    if (!r) return orvel_core::Err(std::move(r).error());
    return changes;
  }
};

parts::Node payload(std::vector<std::pair<std::string, std::string>> headers,
                    std::string mime = "text/plain") {
  parts::Node n;
  n.mime_type = std::move(mime);
  n.filename = "";
  for (auto& [name, value] : headers) n.headers.push_back(parts::Header{name, value});
  n.headers.push_back(parts::Header{"Content-Type", n.mime_type + "; charset=utf-8"});
  return n;
}

Message message(std::string id, std::vector<std::string> labels,
                std::vector<std::pair<std::string, std::string>> headers = {
                    {"Subject", "Lunch"}, {"From", "Ann <ann@example.com>"},
                    {"To", "me@example.com"}}) {
  Message m;
  m.id = std::move(id);
  m.thread_id = "t1";
  m.label_ids = std::move(labels);
  m.internal_date = 1'700'000'000'000;
  m.size_estimate = 2048;
  m.snippet = "See you &amp; Bob";
  m.payload = payload(std::move(headers));
  m.history_id = 90;
  return m;
}

// The kinds of `changes`, in order.
std::vector<std::string_view> kinds(const std::vector<Change>& changes) {
  std::vector<std::string_view> out;
  for (const auto& c : changes)
    out.push_back(std::visit([](const auto& v) { return std::remove_cvref_t<decltype(v)>::tag; }, c.v));
  return out;
}

template <class T>
const T& nth(const std::vector<Change>& changes, std::size_t n) {
  return std::get<T>(changes.at(n).v);
}

TEST_F(GmailTake, ANewMessageBecomesConversationEntryAndHeaders) {
  auto g = gmail();
  Entries entries;
  auto r = take(*g, entries, message("m1", {"INBOX", "UNREAD", "IMPORTANT"}));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(kinds(*r), (std::vector<std::string_view>{"Collection", "Collection", "Collection",
                                                       "Conversation", "Entry", "Headers"}));
  const auto& conv = nth<Change::Conversation>(*r, 3).value;
  EXPECT_EQ(conv.id, "acct7:g:t:t1");
  EXPECT_EQ(conv.title, "Lunch");
  EXPECT_EQ(conv.category, "People");
  EXPECT_EQ(conv.last_ms, 1'700'000'000'000);
  const auto& e = nth<Change::Entry>(*r, 4).value;
  EXPECT_EQ(e.id, "acct7:g:m:m1");
  EXPECT_EQ(e.conversation, "acct7:g:t:t1");
  EXPECT_EQ(e.author, (Actor{"Ann", "ann@example.com"}));
  EXPECT_EQ(e.to, (std::vector<Actor>{{"me@example.com", "me@example.com"}}));
  EXPECT_EQ(e.preview, "See you & Bob");
  EXPECT_EQ(e.boxes, (std::vector<std::string>{"acct7:g:l:IMPORTANT", "acct7:g:l:INBOX",
                                               "acct7:g:l:UNREAD"}));
  ASSERT_EQ(e.parts.size(), 1u);
  EXPECT_EQ(e.parts[0].id, "gmail-root-plain");
  EXPECT_EQ(e.parts[0].mime, "message/rfc822");
  EXPECT_TRUE(e.parts[0].downloadable);
  EXPECT_EQ(e.size_estimate, 2048u);
  EXPECT_TRUE(e.unread);
  EXPECT_FALSE(e.starred);

  const auto& kept = entries.at("acct7:g:m:m1");
  EXPECT_EQ(kept.order, 9223372036854775807);
  EXPECT_EQ(kept.history, 90u);
  EXPECT_EQ(kept.labels, e.boxes);
  EXPECT_FALSE(kept.generation);

  // Labels already announced are not announced again.
  auto again = take(*g, entries, message("m2", {"INBOX"}));
  ASSERT_TRUE(again);
  EXPECT_EQ(kinds(*again), (std::vector<std::string_view>{"Conversation", "Entry", "Headers"}));
}

TEST_F(GmailTake, CategoriesAndFlags) {
  struct Case {
    std::vector<std::string> labels;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string category;
    bool unread, starred;
  } cases[] = {
      {{"CATEGORY_UPDATES", "CATEGORY_SOCIAL"}, {}, "Social", false, false},
      {{"CATEGORY_PROMOTIONS", "STARRED"}, {}, "Promotions", false, true},
      {{"CATEGORY_UPDATES"}, {{"list-id", "<news.example.com>"}}, "Newsletters", false, false},
      {{"CATEGORY_UPDATES", "UNREAD"}, {}, "Notifications", true, false},
      {{"SENT"}, {}, "People", false, false},
      {{"DRAFT"}, {}, "People", false, false},
      {{"TRASH", "UNREAD", "STARRED"}, {}, "People", true, true},
      {{"SPAM"}, {}, "People", false, false},
  };
  for (const auto& c : cases) {
    auto g = gmail();
    Entries entries;
    auto r = take(*g, entries, message("m1", c.labels, c.headers));
    ASSERT_TRUE(r) << r.error();
    std::vector<std::string> boxes;
    for (const auto& l : c.labels) boxes.push_back("acct7:g:l:" + l);
    std::sort(boxes.begin(), boxes.end());
    for (const auto& ch : *r) {
      if (auto* conv = std::get_if<Change::Conversation>(&ch.v)) {
        EXPECT_EQ(conv->value.category, c.category) << c.labels[0];
      }
      if (auto* e = std::get_if<Change::Entry>(&ch.v)) {
        EXPECT_EQ(e->value.unread, c.unread) << c.labels[0];
        EXPECT_EQ(e->value.starred, c.starred) << c.labels[0];
        EXPECT_EQ(e->value.boxes, boxes);
      }
    }
  }
}

TEST_F(GmailTake, LabelIdsOfTheWrongFormAreLeftOut) {
  testing::LogEnv env;
  auto g = gmail();
  Entries entries;
  auto r = take(*g, entries, message("m1", {"INBOX", "INBOX", "BAD LABEL", "unread"}));
  ASSERT_TRUE(r) << r.error();
  const auto& e = nth<Change::Entry>(*r, 3).value;
  EXPECT_EQ(e.boxes, (std::vector<std::string>{"acct7:g:l:INBOX", "acct7:g:l:unread"}));
  EXPECT_FALSE(e.unread);  // only "UNREAD" exactly

  auto none = take(*g, entries, message("m2", {"a b", "c.d"}));
  ASSERT_TRUE(none);
  EXPECT_EQ(kinds(*none), (std::vector<std::string_view>{"Conversation", "Entry", "Headers"}));
  EXPECT_TRUE(nth<Change::Entry>(*none, 1).value.boxes.empty());
}

TEST_F(GmailTake, DatesAreClamped) {
  const std::pair<int64_t, int64_t> cases[] = {
      {-5, 0}, {253402300799999, 253402300799999}, {253402300800000, 253402300799999}};
  for (auto [given, want] : cases) {
    auto g = gmail();
    Entries entries;
    auto m = message("m1", {});
    m.internal_date = given;
    auto r = take(*g, entries, std::move(m));
    ASSERT_TRUE(r);
    EXPECT_EQ(nth<Change::Entry>(*r, 1).value.date_ms, want);
    EXPECT_EQ(entries.at("acct7:g:m:m1").date_ms, want);
  }
}

TEST_F(GmailTake, FreshNewMessagesGetTheirLabelsAndHistoryZeroNever) {
  auto g = gmail();
  Entries entries;
  auto r = take(*g, entries, message("m1", {"INBOX"}), Seen{std::nullopt, 0, {}});
  ASSERT_TRUE(r);
  EXPECT_EQ(kinds(*r), (std::vector<std::string_view>{"Collection", "Conversation", "Entry",
                                                       "Labels", "Headers"}));
  const auto& l = nth<Change::Labels>(*r, 3);
  EXPECT_EQ(l.history, 90u);
  EXPECT_TRUE(l.listed);

  auto zero = message("m2", {"INBOX"});
  zero.history_id = 0;
  auto z = take(*g, entries, std::move(zero), Seen{std::nullopt, 0, {}});
  ASSERT_TRUE(z);
  EXPECT_EQ(kinds(*z), (std::vector<std::string_view>{"Conversation", "Entry", "Headers"}));
}

TEST_F(GmailTake, AKnownMessageYieldsOnlyWhatChanged) {
  auto g = gmail();
  Entries entries;
  ASSERT_TRUE(take(*g, entries, message("m1", {"INBOX"}), {}, "gen1"));
  entries.at("acct7:g:m:m1").size_estimate.reset();

  // Fetched again in the minimal form, same labels and generation.
  Message minimal;
  minimal.id = "m1";
  minimal.thread_id = "t1";
  minimal.label_ids = {"INBOX"};
  minimal.history_id = 95;
  auto same = take(*g, entries, minimal, {}, "gen1");
  ASSERT_TRUE(same);
  EXPECT_TRUE(same->empty());

  // A fresh floor always yields labels; a new size estimate is noted once.
  auto sized = minimal;
  sized.size_estimate = 4096;
  auto fresh = take(*g, entries, sized, Seen{std::nullopt, 0, {}});
  ASSERT_TRUE(fresh);
  EXPECT_EQ(kinds(*fresh), (std::vector<std::string_view>{"SizeEstimate", "Labels"}));
  EXPECT_EQ(nth<Change::SizeEstimate>(*fresh, 0).size, 4096u);

  // Starred by a history walk: its history and events are carried.
  auto starred = minimal;
  starred.label_ids = {"INBOX", "STARRED"};
  orvel_source::LabelEvent ev{"acct7:g:l:STARRED", 120, true};
  auto walked = take(*g, entries, starred, Seen{120, std::nullopt, {ev}}, "gen2");
  ASSERT_TRUE(walked);
  EXPECT_EQ(kinds(*walked), (std::vector<std::string_view>{"Collection", "Labels", "Seen"}));
  const auto& l = nth<Change::Labels>(*walked, 1);
  EXPECT_EQ(l.history, 120u);
  EXPECT_FALSE(l.listed);
  EXPECT_TRUE(l.starred);
  EXPECT_EQ(l.events, (std::vector<orvel_source::LabelEvent>{ev}));
  EXPECT_EQ(nth<Change::Seen>(*walked, 2).generation, "gen2");
  const auto& kept = entries.at("acct7:g:m:m1");
  EXPECT_EQ(kept.history, 120u);
  EXPECT_TRUE(kept.starred);
  EXPECT_EQ(kept.generation, "gen2");
}

TEST_F(GmailTake, AGenerationIsSeenOnceForANewMessage) {
  auto g = gmail();
  Entries entries;
  auto r = take(*g, entries, message("m1", {}), {}, "gen7");
  ASSERT_TRUE(r);
  EXPECT_EQ(kinds(*r), (std::vector<std::string_view>{"Conversation", "Entry", "Headers", "Seen"}));
  auto again = take(*g, entries, message("m1", {}), {}, "gen7");
  ASSERT_TRUE(again);
  EXPECT_EQ(kinds(*again), (std::vector<std::string_view>{"Headers"}));
}

TEST_F(GmailTake, ProblemsOfANewMessage) {
  auto g = gmail();
  Entries entries;
  auto m = message("m1", {});
  m.payload->mime_type = "multipart/encrypted";
  auto r = take(*g, entries, std::move(m));
  ASSERT_TRUE(r);
  EXPECT_EQ(kinds(*r), (std::vector<std::string_view>{"Conversation", "Entry", "Problem", "Headers"}));
  EXPECT_EQ(nth<Change::Problem>(*r, 2).reason, "encrypted");
  EXPECT_EQ(nth<Change::Entry>(*r, 1).value.parts[0].id, "gmail-complex");

  auto big = message("m2", {}, {{"Subject", std::string(300'000, 'a')}});
  auto b = take(*g, entries, std::move(big));
  ASSERT_TRUE(b);
  EXPECT_EQ(nth<Change::Problem>(*b, 2).reason, "unreadableHeader");
  EXPECT_EQ(nth<Change::Conversation>(*b, 0).value.title, "(no subject)");
  EXPECT_EQ(nth<Change::Entry>(*b, 1).value.author, (Actor{"Unknown", std::nullopt}));
}

TEST_F(GmailTake, UnreadableMessagesBecomePlaceholders) {
  struct Case {
    const char* what;
    void (*spoil)(Message&);
    std::string conversation;
    std::size_t collections;  // announced only when the labels were not reached before
  } cases[] = {
      {"no payload", [](Message& m) { m.payload.reset(); }, "acct7:g:t:t1", 0},
      {"no date", [](Message& m) { m.internal_date.reset(); }, "acct7:g:t:t1", 0},
      {"bad thread", [](Message& m) { m.thread_id = "t 1"; }, "acct7:g:t:m1", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto g = gmail();
    Entries entries;
    auto m = message("m1", {"INBOX", "SPAM"});
    c.spoil(m);
    auto r = take(*g, entries, std::move(m), {}, "gen3");
    ASSERT_TRUE(r) << r.error();
    std::vector<std::string_view> want(c.collections, "Collection");
    for (auto k : {"Conversation", "Entry", "Problem", "Seen"}) want.push_back(k);
    ASSERT_EQ(kinds(*r), want);
    const std::size_t at = c.collections;
    EXPECT_EQ(nth<Change::Conversation>(*r, at).value.id, c.conversation);
    EXPECT_EQ(nth<Change::Entry>(*r, at + 1).value.boxes,
              (std::vector<std::string>{"acct7:g:l:INBOX", "acct7:g:l:SPAM"}));
    EXPECT_EQ(nth<Change::Problem>(*r, at + 2).reason, "unreadableMessage");
    EXPECT_EQ(entries.at("acct7:g:m:m1").generation, "gen3");
  }

  // Without valid labels the placeholder lies in the inbox.
  auto g = gmail();
  Entries entries;
  auto m = message("m1", {});
  m.payload.reset();
  auto r = take(*g, entries, std::move(m));
  ASSERT_TRUE(r);
  for (const auto& ch : *r)
    if (auto* e = std::get_if<Change::Entry>(&ch.v)) {
      EXPECT_EQ(e->value.boxes, (std::vector<std::string>{"acct7:g:l:INBOX"}));
    }
}

TEST_F(GmailTake, AnInvalidMessageIdFailsWithNothingAdded) {
  auto g = gmail();
  Entries entries;
  std::vector<Change> changes{Change::RemoveEntry{"before"}};
  auto r = run(g->take(entries, message("m 1", {"INBOX"}), {}, changes, std::nullopt));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), SourceError(SourceError::Protocol{}));
  EXPECT_EQ(changes.size(), 1u);
  EXPECT_TRUE(entries.empty());
}

}  // namespace take_cases
}  // namespace source_gmail
