// An IMAP account's queued mail changes going out as one write batch
// through the program's own IMAP source to a real Dovecot, the queue
// settling; the server is read back through imaplib.

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "orvel_engine/providers/providers.hpp"
#include "orvel_engine/worker/accounts/accounts.hpp"
#include "orvel_engine/worker/accounts/testing.hpp"
#include "orvel_core/task/select.hpp"
#include "orvel_store/accounts/account_book.hpp"
#include "orvel_store/upkeep/owner_upkeep.hpp"
#include "orvel_store/writeback/write_back.hpp"
#include "orvel_testing/servers.hpp"
#include "source_imap/entry_id.hpp"

namespace orvel_engine::worker {
namespace imap_batch_dovecot_test {

namespace asio = boost::asio;
using orvel_api::mail::MailAction;

constexpr std::string_view kHandle = "99999999-1111-4222-8333-444444444444";

// What imaplib prints for a command of tests/servers/imap_put.py on alice's mail.
std::string put_tool(const orvel_testing::Dovecot& dovecot, const std::vector<std::string>& rest) {
  const orvel_testing::Ran ran = dovecot.tool("alice", rest.front(), {rest.begin() + 1, rest.end()});
  EXPECT_EQ(ran.status, 0) << rest.front();
  return ran.out;
}

// The flags of each message of a folder, by UID.
std::map<std::uint32_t, std::string> server_flags(const orvel_testing::Dovecot& dovecot, const std::string& folder) {
  std::map<std::uint32_t, std::string> out;
  std::istringstream in(put_tool(dovecot, {"flags", folder}));
  for (std::string line; std::getline(in, line);) {
    const std::size_t tab = line.find('\t');
    if (tab == std::string::npos) continue;
    out[static_cast<std::uint32_t>(std::stoul(line.substr(0, tab)))] = line.substr(tab + 1);
  }
  return out;
}

std::uint32_t uidvalidity(const orvel_testing::Dovecot& dovecot, const std::string& folder) {
  std::istringstream in(put_tool(dovecot, {"status", folder}));
  std::string name;
  for (std::uint64_t value = 0; in >> name >> value;)
    if (name == "UIDVALIDITY") return static_cast<std::uint32_t>(value);
  return 0;
}

// Where the account may write: the folder its mail is in, the folders its
// archive and trash go to (none when empty), and further writable folders.
struct Places {
  std::string archive;
  std::string trash;
  std::vector<std::string> others;
  std::string caps = "IMAP4rev1";
};

// The account "mail", alice on the Dovecot with her password stored, that
// may write flags in `folder` (and in the folders of `places`), holding the
// folder's messages of `uids` as one unread, unstarred conversation; the
// program's providers in the accounts role.
struct Rig : testing::ImapAccountRig {
  Rig(const orvel_testing::Dovecot& dovecot, const std::string& folder, std::uint32_t validity,
      const std::vector<std::uint32_t>& uids, const Places& places = {}) {
    const std::string box = source_imap::folder_id("mail", folder);
    const auto quoted_box = [](const std::string& name) {
      return name.empty() ? std::string("NULL") : "'" + source_imap::folder_id("mail", name) + "'";
    };
    std::string rows =
        "INSERT INTO accounts VALUES('mail','Work','imap','Alice','alice@example.org',0,'folders',1);"
        "INSERT INTO imap_accounts(a,host,port,tls,username,test_ca,credential,fixture_file,server_caps) "
        "VALUES('mail','" + dovecot.host() + "'," + std::to_string(dovecot.imaps_port()) +
        ",'implicit','alice',NULL,'" + std::string(kHandle) + "',0,'" + places.caps + "');"
        "INSERT INTO write_policy(a,archive,trash) VALUES('mail'," + quoted_box(places.archive) + "," +
        quoted_box(places.trash) + ");"
        "INSERT INTO conversations VALUES('mail','c1','Hello',0,'primary',0);";
    std::vector<std::string> folders{folder};
    for (const std::string* name : {&places.archive, &places.trash})
      if (!name->empty()) folders.push_back(*name);
    folders.insert(folders.end(), places.others.begin(), places.others.end());
    for (const std::string& name : folders) {
      const std::string id = source_imap::folder_id("mail", name);
      const std::string role = name == places.trash ? "trash" : name == places.archive ? "archive" : "custom";
      rows += "INSERT INTO collections VALUES('mail','" + id + "','" + name + "','" + role + "');"
              "INSERT INTO write_folder VALUES('mail','" + id + "',1,1);";
    }
    for (const std::uint32_t uid : uids) {
      const std::string id = source_imap::entry_id(box, validity, uid);
      entries.push_back(id);
      rows += "INSERT INTO entries(a,id,conversation,author,date_ms,preview,unread,starred) VALUES('mail','" + id +
              "','c1','bob@example.org',0,'',1,0);"
              "INSERT INTO memberships VALUES('mail','" + id + "','" + box + "');";
    }
    EXPECT_TRUE(rig.sql(rows));
    put(kHandle, "secret", dovecot.host());
    w().accounts().track("mail");
    providers::apply(*providers::product(), w().accounts());
  }

  std::vector<std::string> states() {
    auto got = w().store.connection().query_rows<std::string>("SELECT state FROM write_job ORDER BY j");
    EXPECT_TRUE(got);
    std::vector<std::string> out;
    if (got)
      for (auto& [state] : *got) out.push_back(std::move(state));
    return out;
  }

  // Routes finished jobs until the batch's result is applied; the run it
  // starts again is left to the rig's end.
  void until_batch_done() {
    rt->block_on([](Worker& w) -> asio::awaitable<void> {
      while (!w.jobs.is_empty()) {
        auto job = co_await w.jobs.async_join_next();
        if (!job) break;
        if (!*job) continue;
        const bool batch = std::holds_alternative<Done::ImapBatch>((**job).v);
        co_await w.finish(std::move(**job));
        if (batch) break;
      }
    }(w()));
  }

  std::vector<std::string> entries;
};

class ImapBatchDovecot : public ::testing::Test {
 protected:
  orvel_testing::TestAuthority authority_;
  orvel_testing::Dovecot dovecot_{&authority_};
};

TEST_F(ImapBatchDovecot, QueuedChangesReachTheServerAsOneBatchAndTheQueueSettles) {
  ASSERT_TRUE(authority_.ok());
  ASSERT_TRUE(dovecot_.ok()) << dovecot_.error();
  struct Case {
    std::string name;
    MailAction action;
    std::string flag;  // what the server shows on each changed message
    bool one_expunged;  // the last message is deleted behind the program's back
  };
  const std::vector<Case> cases = {
      {"marked read", MailAction(MailAction::Read{true}), "\\Seen", false},
      {"starred, one message gone meanwhile", MailAction(MailAction::Star{true}), "\\Flagged", true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string folder = "Batch" + std::to_string(++n);
    put_tool(dovecot_, {"create", folder});
    std::vector<std::uint32_t> uids;
    for (int i = 0; i < 5; ++i) {
      const std::string message = "From: bob@example.org\r\nTo: alice@example.org\r\nSubject: m" +
                                  std::to_string(i) + "\r\n\r\nbody\r\n";
      auto uid = dovecot_.put("alice", folder, message);
      ASSERT_TRUE(uid);
      uids.push_back(*uid);
    }
    const std::uint32_t validity = uidvalidity(dovecot_, folder);
    ASSERT_NE(validity, 0u);
    Rig r(dovecot_, folder, validity, uids);
    if (c.one_expunged) put_tool(dovecot_, {"expunge", folder, std::to_string(uids.back())});

    auto queued = r.w().store.write_back().queue_mail("mail", "c1", r.entries, c.action, orvel_core::time::now_ms());
    ASSERT_TRUE(queued) << queued.error().message();
    ASSERT_TRUE(*queued);
    EXPECT_EQ(r.states(), std::vector<std::string>(5, "queued"));
    auto started = r.rt->block_on([&]() -> asio::awaitable<orvel_core::Result<void, Fault>> {
      co_return r.w().sync().start_sync("mail", std::nullopt, std::nullopt);
    }());
    ASSERT_TRUE(started) << started.error();
    r.until_batch_done();

    std::vector<std::string> want(5, "applied");
    if (c.one_expunged) want.back() = "gone";
    EXPECT_EQ(r.states(), want);
    const auto flags = server_flags(dovecot_, folder);
    ASSERT_EQ(flags.size(), c.one_expunged ? 4u : 5u);
    for (const auto& [uid, names] : flags) {
      SCOPED_TRACE(uid);
      EXPECT_NE(names.find(c.flag), std::string::npos) << names;
    }
  }
}

// The subjects of a folder's messages, as the server lists them.
std::multiset<std::string> subjects(const orvel_testing::Dovecot& dovecot, const std::string& folder) {
  std::multiset<std::string> out;
  std::istringstream in(put_tool(dovecot, {"list", folder}));
  for (std::string line; std::getline(in, line);) {
    const std::size_t tab = line.find('\t');
    if (tab != std::string::npos) out.insert(line.substr(tab + 1));
  }
  return out;
}

// Archive, a move to a named folder and a delete, of one message (a write of
// its own) and of five (a batch), reach the server through the engine's
// owner side, and the queue settles; no other folder changes.
TEST_F(ImapBatchDovecot, QueuedMovesReachTheServerAndTheQueueSettles) {
  ASSERT_TRUE(authority_.ok());
  ASSERT_TRUE(dovecot_.ok()) << dovecot_.error();
  struct Case {
    std::string name;
    MailAction action;
    std::string to;  // where the messages end up
    int count;       // messages queued
  };
  const std::vector<Case> cases = {
      {"archive of one", MailAction(MailAction::Archive{}), "Filed", 1},
      {"move of one to a named folder", MailAction(MailAction::Move{source_imap::folder_id("mail", "Projects")}),
       "Projects", 1},
      {"delete of one", MailAction(MailAction::Trash{}), "Trash", 1},
      {"archive of five", MailAction(MailAction::Archive{}), "Filed", 5},
      {"move of five to a named folder", MailAction(MailAction::Move{source_imap::folder_id("mail", "Projects")}),
       "Projects", 5},
      {"delete of five", MailAction(MailAction::Trash{}), "Trash", 5},
  };
  const std::vector<std::string> folders = {"Filed", "Projects", "Trash", "Untouched"};
  put_tool(dovecot_, {"create", "Filed", "Projects", "Trash", "Untouched"});
  ASSERT_TRUE(dovecot_.put("alice", "Untouched", "From: bob@example.org\r\nSubject: stays\r\n\r\nbody\r\n"));
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string folder = "Moves" + std::to_string(++n);
    put_tool(dovecot_, {"create", folder});
    std::vector<std::uint32_t> uids;
    std::multiset<std::string> moved;
    for (int i = 0; i < c.count + 1; ++i) {
      const std::string subject = folder + " m" + std::to_string(i);
      auto uid = dovecot_.put("alice", folder, "From: bob@example.org\r\nTo: alice@example.org\r\nSubject: " +
                                                   subject + "\r\n\r\nbody\r\n");
      ASSERT_TRUE(uid);
      uids.push_back(*uid);
      if (i < c.count) moved.insert(subject);
    }
    const std::uint32_t validity = uidvalidity(dovecot_, folder);
    ASSERT_NE(validity, 0u);
    // The last message is in the conversation but not queued.
    Rig r(dovecot_, folder, validity, uids,
          Places{"Filed", "Trash", {"Projects", "Untouched"}, "IMAP4rev1 UIDPLUS MOVE"});
    std::map<std::string, std::multiset<std::string>> before;
    for (const std::string& f : folders) before[f] = subjects(dovecot_, f);
    const std::vector<std::string> queued_entries(r.entries.begin(), r.entries.begin() + c.count);

    auto queued = r.w().store.write_back().queue_mail("mail", "c1", queued_entries, c.action, orvel_core::time::now_ms());
    ASSERT_TRUE(queued) << queued.error().message();
    ASSERT_TRUE(*queued);
    ASSERT_EQ(r.states(), std::vector<std::string>(c.count, "queued"));
    auto started = r.rt->block_on([&]() -> asio::awaitable<orvel_core::Result<void, Fault>> {
      co_return r.w().sync().start_sync("mail", std::nullopt, std::nullopt);
    }());
    ASSERT_TRUE(started) << started.error();
    r.settle();

    EXPECT_EQ(r.states(), std::vector<std::string>(c.count, "applied"));
    EXPECT_EQ(subjects(dovecot_, folder), std::multiset<std::string>{folder + " m" + std::to_string(c.count)});
    for (const std::string& f : folders) {
      SCOPED_TRACE(f);
      std::multiset<std::string> want = before[f];
      if (f == c.to) want.insert(moved.begin(), moved.end());
      EXPECT_EQ(subjects(dovecot_, f), want);
      // Moved as they were: no flag was set on the way.
      for (const auto& [uid, names] : server_flags(dovecot_, f)) EXPECT_EQ(names, "") << uid;
    }
  }
}

// A batch of archive moves left in doubt with its witnesses, as a program
// killed while its move was on the wire leaves it: most of the messages
// were moved, some were not, one was copied and one deleted behind the
// program's back. They are looked for together, found where the server
// put them, the ones not moved are written again, and nothing is moved twice.
TEST_F(ImapBatchDovecot, MovesLeftInDoubtAreLookedForTogether) {
  ASSERT_TRUE(authority_.ok());
  ASSERT_TRUE(dovecot_.ok()) << dovecot_.error();
  put_tool(dovecot_, {"create", "Doubt", "Filed", "Trash"});
  constexpr int kCount = 10;
  std::vector<std::uint32_t> uids;
  for (int i = 0; i < kCount; ++i) {
    const std::string n = std::to_string(i);
    auto uid = dovecot_.put("alice", "Doubt", "From: bob@example.org\r\nTo: alice@example.org\r\nMessage-ID: <d" + n +
                                                  "@example.org>\r\nSubject: doubt " + n + "\r\n\r\nbody " + n + "\r\n");
    ASSERT_TRUE(uid);
    uids.push_back(*uid);
  }
  const std::uint32_t validity = uidvalidity(dovecot_, "Doubt");
  Rig r(dovecot_, "Doubt", validity, uids, Places{"Filed", "Trash", {}, "IMAP4rev1 UIDPLUS MOVE"});
  auto queued = r.w().store.write_back().queue_mail("mail", "c1", r.entries, MailAction(MailAction::Archive{}),
                                                    orvel_core::time::now_ms());
  ASSERT_TRUE(queued) << queued.error().message();
  ASSERT_TRUE(*queued);

  // The batch claimed, its witnesses stored, then the program gone.
  std::istringstream status(put_tool(dovecot_, {"status", "Filed"}));
  std::map<std::string, std::uint64_t> filed;
  std::string name;
  for (std::uint64_t value = 0; status >> name >> value;) filed[name] = value;
  auto writes = r.w().store.write_back();
  std::vector<orvel_api::mail::Job> jobs;
  auto ids = r.w().store.connection().query_rows<std::int64_t>("SELECT j FROM write_job ORDER BY j");
  ASSERT_TRUE(ids);
  for (const auto& [j] : *ids) {
    auto job = writes.job(j);
    ASSERT_TRUE(job);
    jobs.push_back(*job);
  }
  ASSERT_EQ(jobs.size(), static_cast<std::size_t>(kCount));
  auto claimed = writes.claim_batch(jobs);
  ASSERT_TRUE(claimed && claimed->size() == jobs.size());
  std::vector<std::pair<std::int64_t, std::string>> witnesses;
  for (int i = 0; i < kCount; ++i) {
    std::string identity = put_tool(dovecot_, {"identity", "Doubt", std::to_string(uids[i])});
    while (!identity.empty() && identity.back() == '\n') identity.pop_back();
    witnesses.emplace_back(jobs[i].id, std::to_string(filed["UIDVALIDITY"]) + ":" + std::to_string(filed["UIDNEXT"]) +
                                           ":" + identity);
  }
  ASSERT_TRUE(r.w().store.owner_upkeep().set_witnesses(witnesses));
  ASSERT_TRUE(r.w().store.account_book().interrupt_writes("mail"));
  ASSERT_EQ(r.states(), std::vector<std::string>(kCount, "uncertain"));

  // What the server did: 0 to 5 moved, 6 and 7 not, 8 copied, 9 deleted.
  const std::string filed_box = source_imap::folder_id("mail", "Filed");
  std::map<int, std::string> moved_to;
  for (int i = 0; i <= 5; ++i) {
    const std::string out = put_tool(dovecot_, {"move", "Doubt", std::to_string(uids[i]), "Filed"});
    moved_to[i] = source_imap::entry_id(filed_box, static_cast<std::uint32_t>(filed["UIDVALIDITY"]),
                                        static_cast<std::uint32_t>(std::stoul(out)));
  }
  put_tool(dovecot_, {"copy", "Doubt", std::to_string(uids[8]), "Filed"});
  put_tool(dovecot_, {"expunge", "Doubt", std::to_string(uids[9])});

  // The run routes every finished job; how the moves went out is counted.
  auto started = r.rt->block_on([&]() -> asio::awaitable<orvel_core::Result<void, Fault>> {
    co_return r.w().sync().start_sync("mail", std::nullopt, std::nullopt);
  }());
  ASSERT_TRUE(started) << started.error();
  int recoveries = 0;
  int batches = 0;
  int singles = 0;
  r.rt->block_on([&](Worker& w) -> asio::awaitable<void> {
    namespace task = orvel_core::task;
    while (!w.jobs.is_empty()) {
      auto got = co_await task::select(task::recv(*r.rig.pushes), task::join_next(w.jobs));
      if (got.index() == 0) {
        if (auto push = std::move(std::get<0>(got))) co_await w.push_page(std::move(*push));
        continue;
      }
      auto job = std::move(std::get<1>(got));
      if (!job || !*job) continue;
      recoveries += std::holds_alternative<Done::ImapRecovery>((**job).v);
      batches += std::holds_alternative<Done::ImapBatch>((**job).v);
      singles += std::holds_alternative<Done::MailWrite>((**job).v);
      co_await w.finish(std::move(**job));
    }
    while (r.rig.pushes->try_recv()) {
    }
  }(r.w()));
  EXPECT_EQ(recoveries, 1);
  EXPECT_EQ(batches, 0);
  EXPECT_EQ(singles, 2);  // the two not moved, too few for a batch of their own

  std::vector<std::string> want(kCount, "applied");
  want[8] = "conflict";  // a copy arrived but the message stayed: who moved what cannot be told
  want[9] = "conflict";  // deleted: nowhere to be found
  EXPECT_EQ(r.states(), want);
  for (const auto& [i, entry] : moved_to) {
    SCOPED_TRACE(i);
    auto kept = r.w().store.connection().query_one<std::int64_t>(
        "SELECT count(*) FROM entries WHERE a='mail' AND id=?1", entry);
    ASSERT_TRUE(kept);
    EXPECT_EQ(*kept, 1);
  }
  std::multiset<std::string> in_filed;
  for (int i = 0; i <= 8; ++i) in_filed.insert("doubt " + std::to_string(i));
  EXPECT_EQ(subjects(dovecot_, "Filed"), in_filed);
  EXPECT_EQ(subjects(dovecot_, "Doubt"), std::multiset<std::string>{"doubt 8"});
}

}  // namespace imap_batch_dovecot_test
}  // namespace orvel_engine::worker
