// A sync pass of an IMAP account over a stand-in source: when its writable
// folders are listed again, and a folder that will not open left behind
// while the others sync.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "orvel_core/task/runtime.hpp"
#include "orvel_engine/worker/sources_testing.hpp"
#include "orvel_engine/worker/sync/task.hpp"
#include "orvel_engine/worker/testing.hpp"
#include "orvel_source/reasons.hpp"
#include "source_imap/common.hpp"

namespace orvel_engine::worker {
namespace folders_pass_test {

namespace asio = boost::asio;
namespace task = orvel_core::task;
using namespace std::chrono_literals;
using orvel_core::Err;
using orvel_core::Result;
using orvel_source::ChangePage;
using orvel_source::PageEnd;
using orvel_source::Pending;
using orvel_source::SourceError;
using orvel_source::WritableFolder;

// What a run asked of its source and handed to the owner.
struct Seen {
  std::vector<std::string> pulled;
  std::map<std::string, SourceError> failing;  // by folder
  std::vector<std::pair<std::string, PageEnd>> pages;
  int listings = 0;  // write_folders calls
  std::optional<std::vector<WritableFolder>> catalog_folders;
};

const std::vector<std::string> kFolders = {"i:a", "i:b", "i:c"};

class FolderSource : public testing::QuietSource {
 public:
  explicit FolderSource(std::shared_ptr<Seen> seen) : seen_(std::move(seen)) {}
  Pending<ChangePage> pull(orvel_source::PullRequest request) override {
    seen_->pulled.push_back(request.stream);
    if (auto f = seen_->failing.find(request.stream); f != seen_->failing.end()) co_return Err(f->second);
    co_return ChangePage{{}, PageEnd{PageEnd::Done{"7:1"}}};
  }
  Pending<std::vector<WritableFolder>> write_folders() override {
    ++seen_->listings;
    co_return std::vector<WritableFolder>{{"i:a", true, true}, {"i:b", true, false}};
  }
  Pending<orvel_source::ApplyReport> apply(orvel_source::BoundOperation) override {
    co_return Err(SourceError(SourceError::Unsupported{}));
  }

 private:
  std::shared_ptr<Seen> seen_;
};

class FolderOpener : public SourceOpener {
 public:
  explicit FolderOpener(std::shared_ptr<Seen> seen) : seen_(std::move(seen)) {}
  asio::awaitable<Result<Opened, Fault>> open(const Remote&, const std::filesystem::path&) override {
    Opened out;
    out.source = std::make_unique<FolderSource>(seen_);
    out.collections = kFolders;
    for (const auto& f : kFolders) out.discovery.collections.push_back({f, f, orvel_source::CollectionRole::Custom});
    co_return out;
  }

 private:
  std::shared_ptr<Seen> seen_;
};

// IMAP account "i" of a new profile, synced by hand: the run's pushes are
// taken by an owner that acknowledges every one.
struct ImapRun {
  ImapRun() {
    auto built = task::Runtime::build({});
    EXPECT_TRUE(built);
    if (built) rt = std::move(*built);
    EXPECT_TRUE(rig.worker);
    EXPECT_TRUE(rig.sql("INSERT INTO accounts VALUES('i','Mail','imap','Me',NULL,0,'folders',1)"));
  }
  ~ImapRun() {
    if (rt) rt->shutdown();
  }

  Result<bool, Fault> run(std::set<std::string, std::less<>> names = {}, bool check = false, bool refresh = false) {
    auto [tx, rx] = task::channel<Push>(kPushQueue);
    RunInputs in{std::nullopt,
                 std::nullopt,
                 rig.folder() / "profile",
                 "i",
                 Remote{},
                 std::make_shared<task::Guarded<pacing::Cooldown>>(),
                 std::make_shared<orvel_source::download::Progress>(),
                 std::make_shared<pacing::Backfill>(),
                 std::move(tx),
                 std::make_shared<read::Meta>(std::make_shared<read::ReadFlags>()),
                 std::make_shared<HeldBack>(),
                 std::make_shared<FolderOpener>(seen),
                 1,
                 0,
                 0,
                 false,
                 false,
                 true,
                 false,
                 std::move(names),
                 check,
                 refresh};
    auto receiver = std::make_shared<task::Receiver<Push>>(std::move(rx));
    auto owner = rt->spawn([](std::shared_ptr<task::Receiver<Push>> rx, std::shared_ptr<Seen> seen) -> asio::awaitable<void> {
      for (;;) {
        auto push = co_await rx->async_recv();
        if (!push) co_return;
        if (auto* d = std::get_if<Push::Discovered>(&push->v)) {
          seen->catalog_folders = d->folders;
          d->reply.send(Result<void, Fault>());
        }
        if (auto* p = std::get_if<Push::Page>(&push->v)) {
          seen->pages.emplace_back(p->cursor, p->page.end);
          p->reply.send(Result<void, Fault>());
        }
      }
    }(receiver, seen));
    auto out = rt->block_on([](RunInputs in) -> asio::awaitable<Result<bool, Fault>> {
      co_return co_await sync_pass(in);
    }(std::move(in)));
    owner.abort();
    return out;
  }

  std::unique_ptr<task::Runtime> rt;
  testing::WorkerRig rig;
  std::shared_ptr<Seen> seen = std::make_shared<Seen>();
};

SourceError provider(orvel_source::FailureKind kind, std::string_view place) {
  return SourceError::Provider{orvel_source::client_failure_at(kind, "serverRefused", place)};
}

TEST(FolderPass, AFolderThatWillNotOpenIsLeftAndTheOthersSync) {
  struct Case {
    std::string name;
    SourceError failure;
  };
  const std::vector<Case> cases = {
      {"EXAMINE answered NO", source_imap::unopened_folder(SourceError(SourceError::Refused{}))},
      {"an EXAMINE answer or a name that cannot be used",
       source_imap::unopened_folder(SourceError(SourceError::Protocol{}))},
      {"EXAMINE answered NO with the words of a server that cannot serve it now",
       source_imap::unopened_folder(SourceError(SourceError::Provider{orvel_source::client_failure(
           orvel_source::FailureKind::Unavailable, "serverUnavailable")}))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ImapRun r;
    r.seen->failing.emplace("i:b", c.failure);
    auto ran = r.run();
    ASSERT_TRUE(ran) << ran.error();
    // Not caught up: one folder was not read to its end.
    EXPECT_FALSE(*ran);
    EXPECT_EQ(r.seen->pulled, kFolders);
    // The folder's page carries the reason for the owner to keep.
    ASSERT_EQ(r.seen->pages.size(), 3u);
    EXPECT_EQ(r.seen->pages[1].first, "i:b");
    const auto* retry = std::get_if<PageEnd::Retry>(&r.seen->pages[1].second.v);
    ASSERT_TRUE(retry);
    EXPECT_EQ(retry->value, std::get<SourceError::Provider>(c.failure.v).value);
    EXPECT_TRUE(std::holds_alternative<PageEnd::Done>(r.seen->pages[2].second.v));
  }
}

TEST(FolderPass, AFailureOfTheConnectionStillEndsTheRun) {
  struct Case {
    std::string name;
    SourceError failure;
  };
  const std::vector<Case> cases = {
      {"offline", SourceError(SourceError::Offline{})},
      {"TLS", SourceError(SourceError::Tls{})},
      {"credentials", SourceError(SourceError::Authorization{})},
      {"rate limited", provider(orvel_source::FailureKind::RateLimited, "IMAP EXAMINE: mailbox")},
      {"refused at another step",
       provider(orvel_source::FailureKind::Refused, "IMAP inventory: command refused")},
      {"unavailable at another step",
       provider(orvel_source::FailureKind::Unavailable, "IMAP inventory: command")},
      {"unavailable, no step named",
       SourceError(SourceError::Provider{orvel_source::client_failure(
           orvel_source::FailureKind::Unavailable, "serverUnavailable")})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ImapRun r;
    r.seen->failing.emplace("i:b", c.failure);
    auto ran = r.run();
    ASSERT_FALSE(ran);
    EXPECT_EQ(ran.error(), Fault::from(c.failure));
    EXPECT_EQ(r.seen->pulled, (std::vector<std::string>{"i:a", "i:b"}));
  }
}

TEST(FolderPass, TheWritableFoldersAreListedWhenDueOrNoLongerTheServersFolders) {
  const std::set<std::string, std::less<>> all(kFolders.begin(), kFolders.end());
  struct Case {
    std::string name;
    std::set<std::string, std::less<>> names;
    bool check, refresh;
    int listings;
  };
  const std::vector<Case> cases = {
      {"no write-back", {}, false, true, 0},
      {"due", all, true, true, 1},
      {"the same folders, not due", all, true, false, 0},
      {"a folder new on the server", {"i:a", "i:b"}, true, false, 1},
      {"a listed folder gone", {"i:a", "i:b", "i:c", "i:gone"}, true, false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ImapRun r;
    auto ran = r.run(c.names, c.check, c.refresh);
    ASSERT_TRUE(ran) << ran.error();
    EXPECT_EQ(r.seen->listings, c.listings);
    EXPECT_EQ(r.seen->catalog_folders.has_value(), c.listings == 1);
  }
}

TEST(FolderPass, TheFoldersAreDueWhenAskedNeverCheckedOrSixHoursOld) {
  const auto now = std::chrono::steady_clock::now();
  struct Case {
    std::string name;
    bool asked;
    std::optional<std::chrono::steady_clock::time_point> checked;
    bool due;
  };
  const std::vector<Case> cases = {
      {"asked", true, now, true},
      {"never checked", false, std::nullopt, true},
      {"checked 21,599 s ago", false, now - 21'599s, false},
      {"checked 21,600 s ago", false, now - 21'600s, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(folders_due(c.asked, c.checked, now), c.due);
  }
}

TEST(FolderPass, CollectionsChangeByIdsLeavingOutTheAllFolder) {
  using orvel_source::Collection;
  using orvel_source::CollectionRole;
  const std::vector<Collection> found = {{"a", "A", CollectionRole::Inbox}, {"all", "All", CollectionRole::All}};
  struct Case {
    std::string name;
    std::vector<Collection> collections;
    std::set<std::string, std::less<>> names;
    bool changed;
  };
  const std::vector<Case> cases = {
      {"nothing either side", {}, {}, false},
      {"a folder and no names", found, {}, true},
      {"the same", found, {"a"}, false},
      {"a name no folder has", found, {"a", "b"}, true},
      {"the \\All folder listed", found, {"a", "all"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(collections_changed(c.collections, c.names), c.changed);
  }
}

}  // namespace folders_pass_test
}  // namespace orvel_engine::worker
