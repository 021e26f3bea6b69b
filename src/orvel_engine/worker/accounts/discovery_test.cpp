#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "orvel_engine/worker/accounts/accounts.hpp"
#include "orvel_engine/worker/sync/sync.hpp"
#include "orvel_engine/worker/testing.hpp"
#include "orvel_store/intake/intake.hpp"
#include "orvel_store/projection/read_model.hpp"
#include "orvel_store/schema/schema_steps.hpp"

namespace orvel_engine::worker {
namespace discovery_test {

using orvel_api::answer::Notice;
using orvel_source::Collection;
using orvel_source::CollectionRole;
using orvel_source::Discovery;
using orvel_source::SendAs;
using orvel_source::WritableFolder;
using testing::WorkerRig;
using Reply = orvel_core::Result<void, Fault>;

Discovery discovery(std::string kind, std::vector<std::string> folders) {
  Discovery d;
  d.account = "acct";
  d.name = "Work";
  d.kind = std::move(kind);
  d.identity = {"Me", std::string("me@example.com")};
  d.collections.push_back(Collection{"acct:inbox", "Inbox", CollectionRole::Inbox});
  for (auto& f : folders) d.collections.push_back(Collection{"acct:box:" + f, f, CollectionRole::Custom});
  d.capabilities = {{13, false}, {0, true}};
  d.stream = "acct";
  return d;
}

// Runs push_page to its end and gives what came back on the reply channel.
std::optional<Reply> push(Worker& w, Discovery d, std::uint64_t generation,
                          std::optional<std::vector<WritableFolder>> folders = std::nullopt,
                          std::optional<std::vector<SendAs>> send_as = std::nullopt) {
  auto [tx, rx] = orvel_core::task::oneshot<Reply>();
  Push p(Push::Discovered{"acct", std::move(d), std::move(folders), std::move(send_as), generation, std::move(tx)});
  boost::asio::io_context ctx;
  auto done = boost::asio::co_spawn(ctx, w.push_page(std::move(p)), boost::asio::use_future);
  ctx.run();
  done.get();
  auto got = rx.try_take();
  if (!got) return std::nullopt;
  return std::move(*got);
}

// A rig whose account "acct" (an IMAP account with folder A) is registered,
// watched and has its write policy, with the Google tables present.
struct Rig : WorkerRig {
  explicit Rig(const std::string& kind = "imap") {
    if (!worker) return;
    Worker& w = *worker;
    EXPECT_TRUE(w.store.schema_steps().init_google());
    EXPECT_TRUE(w.store.schema_steps().init_outbox());
    EXPECT_TRUE(w.store.intake().register_discovery(discovery(kind, {"A"})));
    EXPECT_TRUE(sql("INSERT INTO imap_accounts(a,host,port,tls,username,test_ca,credential,fixture_file,"
                    "server_caps) VALUES('acct','imap.example.com',993,'implicit','me',NULL,'c',0,'IMAP4rev1 "
                    "X-GM-EXT-1');"
                    "INSERT INTO google_accounts(a,config_path,credential) VALUES('acct','c.json','cg');"
                    "INSERT INTO write_policy VALUES('acct',NULL,NULL);"
                    "INSERT INTO write_folder VALUES('acct','acct:box:A',1,1);"));
    w.accounts().track("acct");
    generation = w.sync().runs().watches.at("acct").generation;
    changes();
  }
  std::int64_t count(std::string_view q) {
    auto n = worker->store.connection().query_one<std::int64_t>(q);
    EXPECT_TRUE(n) << q;
    return n ? *n : -1;
  }
  std::uint64_t generation = 0;
};

TEST(WorkerDiscovered, StaleGenerationTouchesNothing) {
  Rig rig;
  ASSERT_TRUE(rig.worker);
  Worker& w = *rig.worker;
  auto rev = w.store.read_model().version();
  ASSERT_TRUE(rev);
  // The account was removed and added again since the task started.
  w.accounts().track("acct");
  auto got = push(w, discovery("imap", {"B"}), rig.generation, std::vector<WritableFolder>{},
                  std::vector<SendAs>{{"me@example.com", "Me", true, true, "", ""}});
  ASSERT_TRUE(got);
  ASSERT_FALSE(*got);
  EXPECT_EQ(got->error(), Fault(Fault::Stale{}));
  EXPECT_EQ(rig.count("SELECT count(*) FROM collections WHERE id='acct:box:A'"), 1);
  EXPECT_EQ(rig.count("SELECT count(*) FROM collections WHERE id='acct:box:B'"), 0);
  EXPECT_EQ(rig.count("SELECT count(*) FROM write_folder"), 1);
  EXPECT_EQ(rig.count("SELECT count(*) FROM send_as"), 0);
  auto after = w.store.read_model().version();
  ASSERT_TRUE(after);
  EXPECT_EQ(*after, *rev);
  EXPECT_TRUE(rig.changes().empty());
  EXPECT_FALSE(w.sync().runs().watches.at("acct").folders_checked);
}

TEST(WorkerDiscovered, AnnouncesOnlyWhatChanged) {
  struct Case {
    std::string_view name;
    Discovery discovery;
    std::optional<std::vector<WritableFolder>> folders;
    std::optional<std::vector<SendAs>> send_as;
    bool announced;
  };
  const std::vector<WritableFolder> same_folders = {{"acct:box:A", true, true}};
  const std::vector<Case> cases = {
      {"nothing new", discovery("imap", {"A"}), std::nullopt, std::nullopt, false},
      {"the same writable folders", discovery("imap", {"A"}), same_folders, std::nullopt, false},
      {"a send-as list", discovery("imap", {"A"}), std::nullopt,
       std::vector<SendAs>{{"me@example.com", "Me", true, true, "", ""}}, true},
      {"an empty send-as list", discovery("imap", {"A"}), std::nullopt, std::vector<SendAs>{}, true},
      {"other writable folders", discovery("imap", {"A"}), std::vector<WritableFolder>{{"acct:box:A", true, false}},
       std::nullopt, true},
      {"a new mailbox", discovery("imap", {"A", "B"}), std::nullopt, std::nullopt, true},
      {"a renamed mailbox", [] {
         auto d = discovery("imap", {"A"});
         d.collections[1].name = "Renamed";
         return d;
       }(),
       std::nullopt, std::nullopt, true},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Rig rig;
    ASSERT_TRUE(rig.worker);
    Worker& w = *rig.worker;
    auto got = push(w, k.discovery, rig.generation, k.folders, k.send_as);
    ASSERT_TRUE(got);
    ASSERT_TRUE(*got);
    const auto notices = rig.changes();
    if (!k.announced) {
      EXPECT_TRUE(notices.empty());
      continue;
    }
    ASSERT_EQ(notices.size(), 1u);
    const auto& c = notices[0];
    EXPECT_EQ(c.accounts, std::vector<std::string>{"acct"});
    EXPECT_TRUE(c.threads.empty());
    EXPECT_TRUE(c.directory);
    EXPECT_TRUE(c.list);
    EXPECT_FALSE(c.reader);
    EXPECT_TRUE(c.whole_account);
    EXPECT_EQ(w.sync().runs().watches.at("acct").folders_checked.has_value(), k.folders.has_value());
  }
}

TEST(WorkerDiscovered, OnlyAnImapDiscoveryForgetsFolders) {
  struct Case {
    std::string kind;
    std::int64_t old_folders;
  };
  for (const auto& k : std::vector<Case>{{"imap", 0}, {"synthetic", 1}}) {
    SCOPED_TRACE(k.kind);
    Rig rig(k.kind);
    ASSERT_TRUE(rig.worker);
    auto got = push(*rig.worker, discovery(k.kind, {"B"}), rig.generation);
    ASSERT_TRUE(got);
    ASSERT_TRUE(*got);
    EXPECT_EQ(rig.count("SELECT count(*) FROM collections WHERE id='acct:box:A'"), k.old_folders);
    EXPECT_EQ(rig.count("SELECT count(*) FROM collections WHERE id='acct:box:B'"), 1);
    EXPECT_EQ(rig.count("SELECT count(*) FROM collections WHERE id='acct:inbox'"), 1);
    EXPECT_EQ(rig.changes().size(), 1u);
    // The server's own capability words stay as the account setup stored them.
    auto caps = rig.worker->store.connection().query_one<std::string>(
        "SELECT server_caps FROM imap_accounts WHERE a='acct'");
    ASSERT_TRUE(caps);
    EXPECT_EQ(*caps, "IMAP4rev1 X-GM-EXT-1");
  }
}

// A source that read the server's capability words replaces the stored
// ones; the same words change nothing and announce nothing.
TEST(WorkerDiscovered, TheServersCapabilityWordsAreKept) {
  struct Case {
    const char* name;
    std::string words;
    std::string stored;
    std::size_t notices;
  };
  const std::vector<Case> cases = {
      {"new words", "IMAP4rev1 UIDPLUS IDLE", "IMAP4rev1 UIDPLUS IDLE", 1},
      {"the same words", "IMAP4rev1 X-GM-EXT-1", "IMAP4rev1 X-GM-EXT-1", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    ASSERT_TRUE(rig.worker);
    auto [tx, rx] = orvel_core::task::oneshot<Reply>();
    Push p(Push::Discovered{"acct", discovery("imap", {"A"}), std::nullopt, std::nullopt, rig.generation,
                            std::move(tx), c.words});
    boost::asio::io_context ctx;
    auto done = boost::asio::co_spawn(ctx, rig.worker->push_page(std::move(p)), boost::asio::use_future);
    ctx.run();
    done.get();
    auto got = rx.try_take();
    ASSERT_TRUE(got);
    ASSERT_TRUE(*got);
    auto caps = rig.worker->store.connection().query_one<std::string>(
        "SELECT server_caps FROM imap_accounts WHERE a='acct'");
    ASSERT_TRUE(caps);
    EXPECT_EQ(*caps, c.stored);
    EXPECT_EQ(rig.changes().size(), c.notices);
  }
}

TEST(WorkerDiscovered, StoreFailureIsTheAnswer) {
  Rig rig;
  ASSERT_TRUE(rig.worker);
  ASSERT_TRUE(rig.sql("CREATE TRIGGER stuck BEFORE INSERT ON send_as BEGIN SELECT RAISE(ABORT,'stuck'); END;"));
  auto got = push(*rig.worker, discovery("imap", {"A", "B"}), rig.generation, std::nullopt,
                  std::vector<SendAs>{{"me@example.com", "Me", true, true, "", ""}});
  ASSERT_TRUE(got);
  ASSERT_FALSE(*got);
  EXPECT_NE(got->error(), Fault(Fault::Stale{}));
  // The steps before the failing one stand; nothing is announced.
  EXPECT_EQ(rig.count("SELECT count(*) FROM collections WHERE id='acct:box:B'"), 1);
  EXPECT_EQ(rig.count("SELECT count(*) FROM send_as_refresh"), 0);
  EXPECT_TRUE(rig.changes().empty());
}

}  // namespace discovery_test
}  // namespace orvel_engine::worker
