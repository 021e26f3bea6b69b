// Label writes of Gmail messages against the stand-in over HTTPS.

#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "orvel_core/json/json.hpp"
#include "source_gmail/stand_in/fixture.hpp"

namespace source_gmail::stand_in {
namespace {

using orvel_source::Action;
using orvel_source::Outcome;

std::string numbered(int i) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "m%05d", i);
  return buf;
}

// The number of message ids in each batchModify request seen.
std::vector<size_t> batch_sizes(const GmailStandIn& s) {
  std::vector<size_t> out;
  for (const auto& r : s.seen()) {
    if (r.path.find("messages/batchModify") == std::string::npos) continue;
    auto v = orvel_core::json::parse(r.body);
    out.push_back(v && v->find("ids") ? v->find("ids")->as_array().size() : 0);
  }
  return out;
}

class GmailLabelWrites : public StandInFixture {};

TEST_F(GmailLabelWrites, BatchWritesGoInRequestsOfAThousandWithAllThreeListsPresent) {
  std::vector<std::string> entries;
  for (int i = 0; i < 2500; ++i) {
    server_.add_message(numbered(i), "t" + numbered(i), {"INBOX", "UNREAD"});
    entries.push_back("acct7:g:m:" + numbered(i));
  }
  auto g = gmail();
  auto done = run(g->batch_modify(entries, {"acct7:g:l:STARRED"}, {"acct7:g:l:INBOX"}));
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(batch_sizes(server_), (std::vector<size_t>{1000, 1000, 500}));
  EXPECT_EQ(server_.calls("profile").size(), 1u);
  for (int i : {0, 999, 1000, 2499})
    EXPECT_EQ(server_.message(numbered(i))->labels, (std::set<std::string>{"STARRED", "UNREAD"})) << i;

  // Nothing to remove still names the list, empty.
  ASSERT_TRUE(run(g->batch_modify({entries[0]}, {}, {"acct7:g:l:UNREAD"})));
  auto last = orvel_core::json::parse(server_.seen().back().body);
  ASSERT_TRUE(last);
  ASSERT_NE(last->find("addLabelIds"), nullptr);
  EXPECT_EQ(last->find("addLabelIds")->as_array().size(), 0u);
  EXPECT_EQ(server_.message(numbered(0))->labels, (std::set<std::string>{"STARRED"}));
}

TEST_F(GmailLabelWrites, ABatchWhoseAnswerWasLostIsNotSentAgainAndItsRetryChangesNothingTwice) {
  server_.add_message("m1", "t1", {"INBOX", "UNREAD"});
  server_.add_message("m2", "t2", {"UNREAD"});
  server_.fault({"messages/batchModify", Fault::Kind::CutAfter, {}, 0});
  auto g = gmail();
  const std::vector<std::string> entries{"acct7:g:m:m1", "acct7:g:m:m2"};
  auto lost = run(g->batch_modify(entries, {"acct7:g:l:L7"}, {"acct7:g:l:UNREAD"}));
  ASSERT_FALSE(lost);
  EXPECT_EQ(batch_sizes(server_).size(), 1u);  // the routine never repeats a write on its own
  // The retry by the write queue finds the change made and leaves it so.
  ASSERT_TRUE(run(g->batch_modify(entries, {"acct7:g:l:L7"}, {"acct7:g:l:UNREAD"})));
  EXPECT_EQ(batch_sizes(server_).size(), 2u);
  EXPECT_EQ(server_.message("m1")->labels, (std::set<std::string>{"INBOX", "L7"}));
  EXPECT_EQ(server_.message("m2")->labels, (std::set<std::string>{"L7"}));
}

TEST_F(GmailLabelWrites, BadIdsFailBeforeAnyWrite) {
  struct Case {
    const char* name;
    std::vector<std::string> entries;
    std::vector<std::string> add;
  };
  const Case cases[] = {
      {"label of another account", {"acct7:g:m:m1"}, {"acct8:g:l:STARRED"}},
      {"label id not of Gmail's form", {"acct7:g:m:m1"}, {"acct7:g:l:a b"}},
      {"message of another account", {"acct8:g:m:m1"}, {"acct7:g:l:STARRED"}},
  };
  auto g = gmail();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(run(g->batch_modify(c.entries, c.add, {})));
  }
  EXPECT_TRUE(batch_sizes(server_).empty());
}

TEST_F(GmailLabelWrites, AGrantOfAnotherAccountWritesNothing) {
  server_.add_message("m1", "t1", {"INBOX"});
  auto g = Gmail::make(api_, "acct7", "someone.else@example.com", {});
  auto batch = run(g->batch_modify({"acct7:g:m:m1"}, {}, {"acct7:g:l:INBOX"}));
  ASSERT_FALSE(batch);
  EXPECT_EQ(batch.error(), SourceError(SourceError::Authorization{}));
  orvel_source::BoundOperation op{"9", {{"acct7:g:m:m1", std::nullopt}}, {}, Action::Archive{}};
  auto single = run(g->apply(op));
  ASSERT_FALSE(single);
  EXPECT_EQ(single.error(), SourceError(SourceError::Authorization{}));
  EXPECT_EQ(server_.calls("messages").size(), 0u);
  EXPECT_EQ(server_.message("m1")->labels, (std::set<std::string>{"INBOX"}));
}

TEST_F(GmailLabelWrites, AWriteRefusedForRateIsNotRepeatedAndARenewedTokenCarriesOn) {
  server_.add_message("m1", "t1", {"INBOX"});
  server_.fault({"messages/batchModify", Fault::Kind::Answer,
                 {429, {{"Retry-After", "3"}}, GmailStandIn::error_body(429, "rateLimitExceeded", "RESOURCE_EXHAUSTED")},
                 0});
  auto g = gmail();
  auto refused = run(g->batch_modify({"acct7:g:m:m1"}, {}, {"acct7:g:l:INBOX"}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(batch_sizes(server_).size(), 1u);
  EXPECT_EQ(server_.message("m1")->labels, (std::set<std::string>{"INBOX"}));

  server_.expire("token");
  ASSERT_TRUE(run(g->batch_modify({"acct7:g:m:m1"}, {}, {"acct7:g:l:INBOX"})));
  EXPECT_EQ(server_.calls("/oauth/token").size(), 1u);
  EXPECT_EQ(server_.seen().back().header("authorization"), "Bearer fresh-1");
  EXPECT_TRUE(server_.message("m1")->labels.empty());
}

TEST_F(GmailLabelWrites, MembersOfALabelAreReadPageByPageWithSpamAndTrash) {
  server_.page_size(2);
  for (int i = 0; i < 5; ++i) server_.add_message(numbered(i), "t", {"L1"});
  server_.add_message("other", "t", {"L2"});
  // A read refused for rate is tried again after the wait asked.
  server_.fault({"GET /gmail/v1/users/me/messages", Fault::Kind::Answer,
                 {403, {{"Retry-After", "2"}}, GmailStandIn::error_body(403, "rateLimitExceeded", "PERMISSION_DENIED")},
                 0});
  auto g = gmail();
  auto members = run(g->label_members("acct7:g:l:L1"));
  ASSERT_TRUE(members) << members.error();
  std::set<std::string> want;
  for (int i = 0; i < 5; ++i) want.insert("acct7:g:m:" + numbered(i));
  EXPECT_EQ(*members, want);
  auto lists = server_.seen();
  size_t pages = 0;
  for (const auto& r : lists) {
    if (r.path != "/gmail/v1/users/me/messages") continue;
    ++pages;
    EXPECT_EQ(r.param("includeSpamTrash"), "true");
    EXPECT_EQ(r.param("labelIds"), "L1");
  }
  EXPECT_EQ(pages, 4u);  // the refused one and three pages

  EXPECT_FALSE(run(g->label_members("acct8:g:l:L1")));
  EXPECT_EQ(server_.seen().size(), lists.size());
}

TEST_F(GmailLabelWrites, ASingleOperationWritesEachTarget) {
  struct Case {
    const char* name;
    Action action;
    std::set<std::string> before;
    std::set<std::string> after;
  };
  const Case cases[] = {
      {"read", Action::Read{true}, {"INBOX", "UNREAD"}, {"INBOX"}},
      {"unread", Action::Read{false}, {"INBOX"}, {"INBOX", "UNREAD"}},
      {"star", Action::Star{true}, {"INBOX"}, {"INBOX", "STARRED"}},
      {"label", Action::AddLabel{"acct7:g:l:Label_3"}, {"INBOX"}, {"INBOX", "Label_3"}},
      {"unlabel", Action::RemoveLabel{"acct7:g:l:Label_3"}, {"Label_3"}, {}},
      {"move", Action::Move{"acct7:g:l:INBOX", "acct7:g:l:Label_3"}, {"INBOX", "UNREAD"}, {"Label_3", "UNREAD"}},
      {"archive", Action::Archive{}, {"INBOX", "UNREAD"}, {"UNREAD"}},
      {"trash", Action::Trash{}, {"INBOX"}, {"TRASH"}},
      {"restore", Action::Restore{}, {"TRASH"}, {}},
  };
  auto g = gmail();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.add_message("m1", "t1", c.before);
    orvel_source::BoundOperation op{"7", {{"acct7:g:m:m1", std::nullopt}, {"acct7:g:m:gone1", std::nullopt}}, {},
                                    c.action};
    auto report = run(g->apply(op));
    ASSERT_TRUE(report) << report.error();
    ASSERT_EQ(report->size(), 2u);
    EXPECT_EQ((*report)[0].outcome, Outcome::Applied);
    EXPECT_EQ((*report)[1].outcome, Outcome::Gone);
    EXPECT_EQ(server_.message("m1")->labels, c.after);
  }

  // Trashing also writes the target's membership changes.
  server_.add_message("m3", "t3", {"INBOX", "Label_3"});
  orvel_source::BoundOperation trash{"10", {{"acct7:g:m:m3", std::nullopt}},
                                     {{"acct7:g:m:m3", "acct7:g:l:Label_3", true, false}}, Action::Trash{}};
  auto trashed = run(g->apply(trash));
  ASSERT_TRUE(trashed) << trashed.error();
  EXPECT_EQ(server_.message("m3")->labels, (std::set<std::string>{"TRASH"}));
  EXPECT_EQ(server_.calls("messages/m3/").back(), "POST /gmail/v1/users/me/messages/m3/modify");

  // A message the server will not change for good is told apart from the rest.
  server_.add_message("m1", "t1", {"INBOX"});
  server_.add_message("m2", "t2", {"INBOX"});
  server_.fault({"messages/m1/modify", Fault::Kind::Answer,
                 {403, {}, GmailStandIn::error_body(403, "forbidden", "PERMISSION_DENIED")}, 0});
  orvel_source::BoundOperation op{"8", {{"acct7:g:m:m1", std::nullopt}, {"acct7:g:m:m2", std::nullopt}}, {},
                                  Action::Archive{}};
  auto report = run(g->apply(op));
  ASSERT_TRUE(report) << report.error();
  EXPECT_EQ((*report)[0].outcome, Outcome::Rejected);
  EXPECT_EQ((*report)[1].outcome, Outcome::Applied);
  EXPECT_EQ(server_.message("m1")->labels, (std::set<std::string>{"INBOX"}));
  EXPECT_TRUE(server_.message("m2")->labels.empty());
}

TEST_F(GmailLabelWrites, LabelsAreMadeRenamedAndRemoved) {
  auto g = gmail();
  auto made = run(g->create_label("Projects"));
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(*made, "acct7:g:l:Label_1");
  auto create = server_.seen().back();
  auto body = orvel_core::json::parse(create.body);
  ASSERT_TRUE(body);
  EXPECT_EQ(body->find("labelListVisibility")->as_string(), "labelShow");
  EXPECT_EQ(body->find("messageListVisibility")->as_string(), "show");

  ASSERT_TRUE(run(g->rename_label(*made, "Work")));
  EXPECT_EQ(server_.labels().at("Label_1"), "Work");
  server_.add_message("m1", "t1", {"INBOX", "Label_1"});
  ASSERT_TRUE(run(g->delete_label(*made)));
  EXPECT_TRUE(server_.labels().empty());
  EXPECT_EQ(server_.message("m1")->labels, (std::set<std::string>{"INBOX"}));
  EXPECT_FALSE(run(g->delete_label(*made)));
}

}  // namespace
}  // namespace source_gmail::stand_in
