#include "orvel_engine/worker/jobs/attachment_scan.hpp"

#include <gtest/gtest.h>

#include "orvel_core/task/runtime.hpp"
#include "orvel_engine/worker/accounts/accounts.hpp"
#include "orvel_engine/worker/bodies/body_reader.hpp"
#include "orvel_engine/worker/sync/sync.hpp"
#include "orvel_engine/worker/testing.hpp"
#include "orvel_store/intake/intake.hpp"
#include "orvel_store/schema/schema_steps.hpp"

namespace orvel_engine::worker {
namespace attachment_scan_test {

namespace asio = boost::asio;
namespace task = orvel_core::task;
using orvel_core::Err;
using orvel_core::Result;
using Query = std::vector<std::pair<std::string, std::string>>;

// A Gmail mailbox of `pages` listing pages (each naming `ids`), with an
// identity check that fails when told.
class Mailbox : public ScanGmail {
 public:
  asio::awaitable<Result<void, Fault>> verify_identity() override {
    ++checks;
    if (identity_fault) co_return Err(*identity_fault);
    co_return Result<void, Fault>();
  }
  asio::awaitable<Result<ScanPage, Fault>> list(Query query) override {
    queries.push_back(query);
    const std::size_t n = queries.size();
    ScanPage page;
    page.ids = n <= pages.size() ? pages[n - 1] : std::vector<std::string>{};
    if (n < pages.size() || endless) page.next_page_token = "p" + std::to_string(n + 1);
    co_return page;
  }
  std::vector<std::vector<std::string>> pages;
  bool endless = false;
  std::optional<Fault> identity_fault;
  int checks = 0;
  std::vector<Query> queries;
};

Result<std::vector<std::string>, Fault> scan(std::shared_ptr<Mailbox> box) {
  auto rt = task::Runtime::build({});
  EXPECT_TRUE(rt);
  Done done = (*rt)->block_on(attachment_scan_job("g", box));
  (*rt)->shutdown();
  auto* d = std::get_if<Done::AttachmentScan>(&done.v);
  EXPECT_TRUE(d);
  if (!d) return Err(Fault(Fault::Closed{}));
  EXPECT_EQ(d->account, "g");
  return std::move(d->outcome);
}

TEST(AttachmentScan, ListsEveryPageWithTheSameQuery) {
  auto box = std::make_shared<Mailbox>();
  box->pages = {{"a1", "b_2"}, {"C-3"}};
  auto got = scan(box);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (std::vector<std::string>{"g:g:m:a1", "g:g:m:b_2", "g:g:m:C-3"}));
  ASSERT_EQ(box->queries.size(), 2u);
  const Query first = {{"q", "has:attachment"},
                       {"maxResults", "500"},
                       {"includeSpamTrash", "true"},
                       {"fields", "messages(id,threadId),nextPageToken"}};
  EXPECT_EQ(box->queries[0], first);
  Query second = first;
  second.emplace_back("pageToken", "p2");
  EXPECT_EQ(box->queries[1], second);
  // The identity is checked before every page.
  EXPECT_EQ(box->checks, 2);
}

TEST(AttachmentScan, EndsAsItsFirstFailureOrItsPageLimit) {
  struct Case {
    const char* name;
    std::function<void(Mailbox&)> set_up;
    std::optional<std::size_t> entries;  // none: a fault
    std::size_t pages_read;
  };
  const std::vector<Case> cases = {
      {"a mailbox without attachments", [](Mailbox&) {}, 0, 1},
      {"an id with a character Gmail never uses", [](Mailbox& m) { m.pages = {{"ok"}, {"bad.id"}}; }, std::nullopt, 2},
      {"an id over 512 characters", [](Mailbox& m) { m.pages = {{std::string(513, 'x')}}; }, std::nullopt, 1},
      {"a mailbox that is no longer the account's",
       [](Mailbox& m) {
         m.pages = {{"a"}};
         m.identity_fault = Fault(Fault::AuthRequired{});
       },
       std::nullopt, 0},
      {"more pages than a scan reads",
       [](Mailbox& m) {
         m.pages = {{"a"}};
         m.endless = true;
       },
       1, kScanPageLimit},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto box = std::make_shared<Mailbox>();
    c.set_up(*box);
    auto got = scan(box);
    EXPECT_EQ(box->queries.size(), c.pages_read);
    if (c.entries) {
      ASSERT_TRUE(got);
      EXPECT_EQ(got->size(), *c.entries);
    } else {
      EXPECT_FALSE(got);
    }
  }
}

// Runs the worker's jobs to their end, handing each result to the owner.
asio::awaitable<void> drain(Worker& w) {
  while (!w.jobs.is_empty()) {
    auto job = co_await w.jobs.async_join_next();
    if (!job) break;
    if (*job) co_await w.finish(std::move(**job));
  }
}

// The owner's side: one scan per due account; its list stored once.
TEST(AttachmentScan, TheOwnerStoresAScanOnceAndDropsAFailedOne) {
  auto built = task::Runtime::build({});
  ASSERT_TRUE(built);
  auto& rt = *built;
  testing::WorkerRig rig;
  ASSERT_TRUE(rig.worker);
  Worker& w = *rig.worker;
  ASSERT_TRUE(rig.sql("INSERT INTO accounts VALUES('g','me@gmail.example','google','Me',NULL,0,'labels',1);"));
  auto run_scan = [&](std::shared_ptr<Mailbox> box) {
    rt->block_on([](Worker& w, std::shared_ptr<Mailbox> box) -> asio::awaitable<void> {
      auto started = w.bodies().start_attachment_scan("g", box);
      EXPECT_TRUE(started);
      // A second start while one runs starts nothing.
      EXPECT_TRUE(w.bodies().start_attachment_scan("g", box));
      co_await drain(w);
    }(w, box));
  };
  auto failing = std::make_shared<Mailbox>();
  failing->pages = {{"no/slash"}};
  (void)rig.changes();
  run_scan(failing);
  EXPECT_EQ(failing->queries.size(), 1u);
  EXPECT_TRUE(w.bodies().scans().running.empty());
  auto due = w.store.intake().attachment_scan_due("g");
  ASSERT_TRUE(due);
  EXPECT_TRUE(*due);
  EXPECT_TRUE(rig.changes().empty());

  auto box = std::make_shared<Mailbox>();
  box->pages = {{"m1", "m2"}};
  run_scan(box);
  EXPECT_EQ(box->queries.size(), 1u);
  due = w.store.intake().attachment_scan_due("g");
  ASSERT_TRUE(due);
  EXPECT_FALSE(*due);
  auto rows = w.store.connection().query_one<std::int64_t>("SELECT count(*) FROM server_attachment WHERE a='g'");
  ASSERT_TRUE(rows);
  EXPECT_EQ(*rows, 2);
  // Only the account's reader is told: the lists show nothing of the scan.
  const auto notices = rig.changes();
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].accounts, std::vector<std::string>{"g"});
  EXPECT_TRUE(notices[0].reader);
  EXPECT_FALSE(notices[0].directory || notices[0].list || notices[0].whole_account);
  // Not due any more: no new scan asks the server.
  auto again = std::make_shared<Mailbox>();
  run_scan(again);
  EXPECT_TRUE(again->queries.empty());
  rt->shutdown();
}

// A pass's end starts the scan only after a caught-up pass of a Gmail
// account whose scan is due.
TEST(AttachmentScan, ACaughtUpPassOfAGmailAccountStartsIt) {
  struct Case {
    const char* name;
    const char* account;
    bool caught_up;
    bool scanned;
  };
  const std::vector<Case> cases = {
      {"a caught-up pass of a Gmail account", "g", true, true},
      {"a pass with older mail still to fetch", "g", false, false},
      {"a Gmail account that must sign in again", "n", true, false},
      {"an account of another kind", "i", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto built = task::Runtime::build({});
    ASSERT_TRUE(built);
    auto& rt = *built;
    testing::WorkerRig rig;
    ASSERT_TRUE(rig.worker);
    Worker& w = *rig.worker;
    // As in a program built with a Google client of its own.
    w.accounts().setup().google_built_in = true;
    ASSERT_TRUE(w.store.schema_steps().init_credentials());
    ASSERT_TRUE(w.store.schema_steps().init_google());
    ASSERT_TRUE(rig.sql(
        "INSERT INTO accounts VALUES('g','G','google','Me','me@gmail.example',0,'labels',1);"
        "INSERT INTO accounts VALUES('n','N','google','You','you@gmail.example',0,'labels',1);"
        "INSERT INTO accounts VALUES('i','me@mail.example','imap','Me',NULL,0,'folders',1);"
        "INSERT INTO google_accounts(a,config_path,credential,needs_auth) VALUES('g','builtin:google','cg',0),"
        "('n','builtin:google','cn',1);"));
    auto box = std::make_shared<Mailbox>();
    box->pages = {{"m1"}};
    std::vector<std::string> asked_for;
    w.bodies().scans().gmail = [&](const Remote& where) -> std::shared_ptr<ScanGmail> {
      asked_for.push_back(where.account);
      return box;
    };
    auto due = w.store.intake().attachment_scan_due(c.account);
    ASSERT_TRUE(due);
    const bool was_due = *due;
    rt->block_on([](Worker& w, const Case& c) -> asio::awaitable<void> {
      w.sync().sync_end(c.account, Result<bool, Fault>(c.caught_up));
      EXPECT_EQ(w.bodies().scans().running.contains(c.account), c.scanned);
      co_await drain(w);
    }(w, c));
    EXPECT_EQ(box->queries.size(), c.scanned ? 1u : 0u);
    EXPECT_EQ(asked_for.size(), c.scanned ? 1u : 0u);
    EXPECT_TRUE(w.bodies().scans().running.empty());
    due = w.store.intake().attachment_scan_due(c.account);
    ASSERT_TRUE(due);
    EXPECT_EQ(*due, was_due && !c.scanned);
    rt->shutdown();
  }
}

}  // namespace attachment_scan_test
}  // namespace orvel_engine::worker
