#include <gtest/gtest.h>

#include <algorithm>

#include "orvel_api/answer/sender.hpp"
#include "orvel_engine/worker/mail/mail_testing.hpp"
#include "orvel_store/projection/read_model.hpp"
#include "orvel_store/reading/reader_reads.hpp"
#include "orvel_store/triage/screener.hpp"

namespace orvel_engine::worker::screened_test {
namespace {

namespace cmd = orvel_api::command;
using orvel_api::answer::Answer;
using orvel_api::answer::SenderChoiceKind;
using orvel_api::answer::SenderGroup;
using testing::DemoRig;
using testing::run;
using testing::text;

// The groups of an answer; a failure when it is of another kind.
std::vector<SenderGroup> groups_of(const std::optional<Outcome>& o) {
  if (o && *o) {
    if (const auto* g = std::get_if<Answer::SenderGroups>(&(*o)->v)) return g->value;
    if (const auto* s = std::get_if<Answer::Screened>(&(*o)->v)) return s->senders;
  }
  ADD_FAILURE() << text(o);
  return {};
}

const SenderGroup* find(const std::vector<SenderGroup>& groups, const std::string& account,
                        const std::string& sender) {
  for (const auto& g : groups)
    if (g.account == account && g.sender == sender) return &g;
  return nullptr;
}

class Senders : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(rig.worker);
    ASSERT_GE(rig.accounts.size(), 2u);
    a = rig.accounts[0];
    auto box = w().store.connection().query_one<std::string>(
        "SELECT id FROM collections WHERE a=?1 AND role='inbox'", a);
    ASSERT_TRUE(box);
    inbox = *box;
    auto me = w().store.reader_reads().own_addresses(a);
    ASSERT_TRUE(me && !me->empty());
    own = (*me)[0];
  }
  Worker& w() { return *rig.worker; }

  // A conversation of account `a` in its inbox, newer than all demonstration
  // mail, with one message per (id, author, address, date offset, unread).
  void conversation(const std::string& id, const std::string& title,
                    const std::vector<std::tuple<std::string, std::string, std::string, int, int>>& messages) {
    const auto base = std::to_string(orvel_core::time::now_ms() + 86'400'000);
    std::string sql = "INSERT INTO conversations VALUES('" + a + "','" + id + "','" + title + "'," + base +
                      ",'p',0);";
    for (const auto& [entry, author, address, at, unread] : messages) {
      sql += "INSERT INTO entries(a,id,conversation,author,endpoint,date_ms,preview,unread,starred) VALUES('" + a +
             "','" + entry + "','" + id + "','" + author + "'," +
             (address.empty() ? std::string("NULL") : "'" + address + "'") + "," + base + "+" +
             std::to_string(at) + ",'p'," + std::to_string(unread) + ",0);INSERT INTO memberships VALUES('" + a +
             "','" + entry + "','" + inbox + "');";
    }
    ASSERT_TRUE(rig.sql(sql)) << sql;
  }

  DemoRig rig{0};
  std::string a;
  std::string inbox;
  std::string own;
};

TEST_F(Senders, GroupsCountInboxConversationsBySender) {
  conversation("z-1", "Zed one", {{"z-1a", "  Zed  ", "zed@x.example", 10, 1}, {"z-1b", "Zed", "zed@x.example", 5, 1}});
  conversation("z-2", "Zed two", {{"z-2a", "Zed", " ZED@x.example", 20, 0}});
  conversation("solo", "Once", {{"solo-a", "Solo", "solo@x.example", 30, 0}});
  // The newest message is the person's own: the conversation counts for the other sender.
  conversation("p-1", "Pal one", {{"p-1a", "Me", own, 40, 0}, {"p-1b", "Pal", "pal@x.example", 1, 0}});
  conversation("p-2", "Pal two", {{"p-2a", "", "pal@x.example", 2, 0}});
  conversation("mine", "Only mine", {{"mine-a", "Me", own, 50, 0}, {"mine-b", "Me", own, 51, 0}});
  ASSERT_TRUE(w().store.read_model().refresh_projection());

  auto groups = groups_of(run(w(), cmd::SenderGroups{}));
  ASSERT_FALSE(groups.empty());
  EXPECT_LE(groups.size(), 200u);
  for (std::size_t i = 0; i < groups.size(); ++i) {
    SCOPED_TRACE(groups[i].sender);
    EXPECT_GE(groups[i].conversations.size(), 2u);
    EXPECT_NE(groups[i].sender, own);
    if (i > 0) { EXPECT_GE(groups[i - 1].conversations.size(), groups[i].conversations.size()); }
  }
  const auto* zed = find(groups, a, "zed@x.example");
  ASSERT_TRUE(zed);
  EXPECT_EQ(zed->conversations, (std::vector<std::string>{"z-2", "z-1"}));
  EXPECT_EQ(zed->name, "Zed");
  EXPECT_EQ(zed->unread, 1u);  // conversations, not messages
  EXPECT_EQ(zed->subject, "Zed two");
  EXPECT_EQ(find(groups, a, "solo@x.example"), nullptr);
  const auto* pal = find(groups, a, "pal@x.example");
  ASSERT_TRUE(pal);
  auto pals = pal->conversations;
  std::sort(pals.begin(), pals.end());
  EXPECT_EQ(pals, (std::vector<std::string>{"p-1", "p-2"}));
  // A blank name on the newest message gives the address.
  conversation("p-3", "Pal three", {{"p-3a", " ", "pal@x.example", 60, 0}});
  ASSERT_TRUE(w().store.read_model().refresh_projection());
  groups = groups_of(run(w(), cmd::SenderGroups{}));
  pal = find(groups, a, "pal@x.example");
  ASSERT_TRUE(pal);
  EXPECT_EQ(pal->name, "pal@x.example");

  // "keep" takes the sender out of the account's groups; "yes" does not.
  EXPECT_EQ(text(run(w(), cmd::SenderChoice{a, " Zed@X.example", SenderChoiceKind::Keep})),
            testing::ok_text(Answer::Configured{}));
  EXPECT_EQ(text(run(w(), cmd::SenderChoice{a, "pal@x.example", SenderChoiceKind::Yes})),
            testing::ok_text(Answer::Configured{}));
  groups = groups_of(run(w(), cmd::SenderGroups{}));
  EXPECT_EQ(find(groups, a, "zed@x.example"), nullptr);
  EXPECT_NE(find(groups, a, "pal@x.example"), nullptr);
  // The query threads give the same list from the same store.
  auto direct = w().store.screener().sender_groups(200);
  ASSERT_TRUE(direct);
  EXPECT_EQ(*direct, groups);
  auto none = w().store.screener().sender_groups(0);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST_F(Senders, TheWaitingListShowsHeldSendersUntilDecided) {
  conversation("h-1", "Held one", {{"h-1a", "Newcomer", "new@x.example", 10, 1}});
  conversation("h-2", "Held two", {{"h-2a", "Newcomer", "new@x.example", 20, 0}});
  conversation("back", "Put back", {{"back-a", "Other", "other@x.example", 30, 0}});
  // The screener moved the newcomer's mail out of the inbox; the other
  // sender's mail is in the inbox again.
  ASSERT_TRUE(rig.sql("DELETE FROM memberships WHERE a='" + a + "' AND entry IN ('h-1a','h-2a');"
                      "INSERT INTO screened VALUES('" + a + "','h-1','new@x.example',1),('" + a +
                      "','h-2','new@x.example',2),('" + a + "','back','other@x.example',3)"));
  ASSERT_TRUE(w().store.read_model().refresh_projection());

  auto off = run(w(), cmd::ScreenedSenders{});
  ASSERT_TRUE(off && *off);
  const auto* screened = std::get_if<Answer::Screened>(&(**off).v);
  ASSERT_TRUE(screened);
  EXPECT_FALSE(screened->on);
  // Off, nothing is let go: the row put back is only left out.
  EXPECT_EQ(testing::count(w(), "SELECT count(*) FROM screened"), 3);

  ASSERT_TRUE(w().store.screener().set_screener(true, orvel_core::time::now_ms()));
  auto on = run(w(), cmd::ScreenedSenders{});
  ASSERT_TRUE(on && *on);
  screened = std::get_if<Answer::Screened>(&(**on).v);
  ASSERT_TRUE(screened);
  EXPECT_TRUE(screened->on);
  ASSERT_EQ(screened->senders.size(), 1u);
  const auto& held = screened->senders[0];
  EXPECT_EQ(held.account, a);
  EXPECT_EQ(held.sender, "new@x.example");
  EXPECT_EQ(held.name, "Newcomer");
  EXPECT_EQ(held.conversations, (std::vector<std::string>{"h-2", "h-1"}));  // newest first
  EXPECT_EQ(held.unread, 1u);
  EXPECT_FALSE(held.unsubscribe);
  EXPECT_EQ(testing::count(w(), "SELECT count(*) FROM screened WHERE sender='other@x.example'"), 0);

  // A "no" takes the sender off the list, the mail staying out of the inbox.
  ASSERT_TRUE(w().store.screener().set_sender_choice(a, "new@x.example", SenderChoiceKind::No, 1));
  EXPECT_TRUE(groups_of(run(w(), cmd::ScreenedSenders{})).empty());
}

}  // namespace
}  // namespace orvel_engine::worker::screened_test
