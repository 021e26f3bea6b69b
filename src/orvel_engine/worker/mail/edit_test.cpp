#include <gtest/gtest.h>

#include "orvel_engine/worker/mail/mail_testing.hpp"
#include "orvel_engine/worker/views/viewer.hpp"

namespace orvel_engine::worker::mail_edit_test {
namespace {

namespace cmd = orvel_api::command;
using orvel_api::answer::Answer;
using orvel_api::list::Key;
using orvel_api::list::Target;
using orvel_api::list::ViewQuery;
using orvel_api::mail::Edit;
using testing::count;
using testing::DemoMail;
using testing::DemoRig;
using testing::fault_text;
using testing::ok_text;
using testing::run;
using testing::text;
using Act = DemoMail;

ViewQuery inbox_view() {
  ViewQuery v;
  v.route.scope = orvel_core::mailbox::MailScope::Inboxes{};
  return v;
}

std::string where(const Key& k) {
  return " WHERE a='" + k.account + "' AND conversation='" + k.id + "'";
}

std::int64_t unread(Worker& w, const Key& k) {
  return count(w, "SELECT count(*) FROM entries" + where(k) + " AND unread");
}

std::int64_t in_inbox(Worker& w, const Key& k) {
  return count(w,
               "SELECT count(*) FROM memberships m JOIN entries e ON (e.a,e.id)=(m.a,m.entry) JOIN "
               "collections c ON "
               "(c.a,c.id)=(m.a,m.box) WHERE c.role='inbox' AND e.a='" +
                   k.account + "' AND e.conversation='" + k.id + "'");
}

TEST(Open, MarksReadOnlyWhereTheWorkerDoesNotSync) {
  struct Case {
    const char* name;
    bool tracked;
    std::int64_t revision_shift;
    bool answered;  // else Stale
    bool marked;
  };
  const std::vector<Case> cases = {
      {"an account the worker syncs keeps its mail unread", true, 0, true, false},
      {"a stale list does not matter where nothing is edited", true, 1, true, false},
      {"local mail is marked read and can be undone", false, 0, true, true},
      {"a stale list fails the whole open", false, 1, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DemoRig rig(0);
    ASSERT_TRUE(rig.worker);
    Worker& w = *rig.worker;
    if (c.tracked) rig.track();
    else rig.untrack();
    const Key key{rig.accounts[0], rig.unread_inbox(rig.accounts[0])};
    ASSERT_FALSE(key.id.empty());
    const auto before = unread(w, key);
    ASSERT_GT(before, 0);
    auto got = run(w, cmd::Open{key, inbox_view(), rig.revision() + c.revision_shift});
    ASSERT_TRUE(got);
    if (!c.answered) {
      EXPECT_EQ(text(got), fault_text(Fault(Fault::Stale{})));
      EXPECT_EQ(unread(w, key), before);
      continue;
    }
    ASSERT_TRUE(*got) << text(got);
    const auto& opened = std::get<Answer::Opened>((**got).v);
    EXPECT_EQ(opened.reader.key, key);
    EXPECT_EQ(opened.reader.revision, rig.revision());
    EXPECT_GT(opened.reader.total, 0u);
    // The page holds the conversation's messages, and the reader knows it open.
    EXPECT_EQ(opened.reader.messages.size(), opened.reader.total);
    ASSERT_TRUE(w.viewer().views().open_reader());
    EXPECT_EQ(w.viewer().views().open_reader()->first, key);
    EXPECT_EQ(opened.undo.has_value(), c.marked);
    EXPECT_EQ(unread(w, key) < before, c.marked);
    EXPECT_EQ(rig.changes().size(), c.marked ? 1u : 0u);
    if (c.marked) {
      EXPECT_EQ(text(run(w, cmd::Undo{*opened.undo})), ok_text(Answer::Undone{}));
      EXPECT_EQ(unread(w, key), before);
    }
  }
}

TEST_F(Act, ArchiveThenUndoRestoresTheInbox) {
  rig.untrack();
  Worker& w = worker();
  const Key key{a, rig.unread_inbox(a)};
  ASSERT_GT(in_inbox(w, key), 0);
  const auto memberships =
      "SELECT group_concat(m.entry||'@'||m.box) FROM (SELECT * FROM memberships WHERE a='" +
      key.account + "' ORDER BY entry,box) m";
  auto before = w.store.connection().query_one<std::string>(memberships);
  ASSERT_TRUE(before);

  auto got = run(w, cmd::Act{Target::Thread{key}, inbox_view(), rig.revision(), Edit::Archive{}});
  ASSERT_TRUE(got && *got) << text(got);
  const auto action = std::get<Answer::Action>((**got).v).value;
  EXPECT_EQ(in_inbox(w, key), 0);
  auto notices = rig.changes();
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].threads, std::vector<Key>{key});

  EXPECT_EQ(text(run(w, cmd::Undo{action})), ok_text(Answer::Undone{}));
  EXPECT_EQ(*w.store.connection().query_one<std::string>(memberships), *before);
  EXPECT_EQ(rig.changes().size(), 1u);
  // Taken back once only; nothing more is announced.
  EXPECT_EQ(text(run(w, cmd::Undo{action})), fault_text(Fault(Fault::Invalid{})));
  EXPECT_TRUE(rig.changes().empty());
}

TEST_F(Act, ArchivingAStackTakesEveryConversationOfItsKind) {
  rig.untrack();
  Worker& w = worker();
  const auto in_inbox_of = [&](std::string_view condition) {
    return count(w,
                 "SELECT count(*) FROM memberships m JOIN entries e ON (e.a,e.id)=(m.a,m.entry) JOIN collections c "
                 "ON (c.a,c.id)=(m.a,m.box) JOIN conversations v ON (v.a,v.id)=(e.a,e.conversation) WHERE "
                 "c.role='inbox' AND v.category" + std::string(condition));
  };
  const auto before = in_inbox_of("='Newsletters'");
  ASSERT_GT(before, 0);
  const auto others = in_inbox_of("<>'Newsletters'");
  const auto answer = text(run(w, cmd::Act{Target::Stack{"newsletters"}, inbox_view(), rig.revision(),
                                           Edit::Archive{}}));
  EXPECT_TRUE(answer.starts_with("ok Action(")) << answer;
  // The stack holds what the list's scope shows of the kind (older mail
  // outside the inbox window stays); nothing of another kind moves.
  EXPECT_LT(in_inbox_of("='Newsletters'"), before);
  EXPECT_EQ(in_inbox_of("<>'Newsletters'"), others);
}

TEST_F(Act, RefusalsChangeNothing) {
  Worker& w = worker();
  const Key key{a, rig.unread_inbox(a)};
  struct Case {
    const char* name;
    bool tracked;
    Target target;
    std::int64_t revision_shift;
    Edit edit;
    std::string answer;
  };
  const std::string invalid = fault_text(Fault(Fault::Invalid{}));
  const std::vector<Case> cases = {
      {"synced account", true, Target::Thread{key}, 0, Edit::Archive{},
       fault_text(Fault(Fault::ReadOnly{}))},
      {"stale list", false, Target::Thread{key}, -1, Edit::Archive{},
       fault_text(Fault(Fault::Stale{}))},
      {"unknown conversation", false, Target::Thread{Key{key.account, "nope"}}, 0, Edit::Archive{},
       invalid},
      {"unknown account", false, Target::Thread{Key{"nobody", key.id}}, 0, Edit::Archive{},
       invalid},
      {"a section that is no stack", false, Target::Stack{"attention"}, 0, Edit::Archive{}, invalid},
      {"a stack no view has", false, Target::Stack{"nothing"}, 0, Edit::Archive{}, invalid},
      {"unstarring what is not starred", false, Target::Thread{key}, 0, Edit::Star{false},
       ok_text(Answer::NoChange{})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.tracked) rig.track();
    else rig.untrack();
    const auto revision = rig.revision();
    EXPECT_EQ(text(run(w, cmd::Act{c.target, inbox_view(), revision + c.revision_shift, c.edit})),
              c.answer);
    EXPECT_EQ(rig.revision(), revision);
    EXPECT_EQ(count(w, "SELECT count(*) FROM local_actions"), 0);
    EXPECT_TRUE(rig.changes().empty());
  }
}

}  // namespace
}  // namespace orvel_engine::worker::mail_edit_test
