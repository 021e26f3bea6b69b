// The pull of one folder, page by page, against a real Dovecot: a folder
// read to its checkpoint, then exactly the changes made through imaplib.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "source_imap/dovecot_testing.hpp"
#include "source_imap/entry_id.hpp"
#include "source_imap/steps.hpp"
#include "source_imap/window.hpp"

namespace source_imap {
namespace {

namespace asio = boost::asio;
namespace os = orvel_source;

class DovecotPull : public imap_testing::DovecotImap {
 protected:
  std::string inbox = folder_id("acct", "INBOX");

  os::PullRequest request(std::optional<std::string> checkpoint, std::optional<std::string> continuation,
                          uint64_t limit = 100) const {
    return os::PullRequest{inbox, std::move(checkpoint), std::move(continuation), limit, false};
  }
  static std::vector<std::string> entries(const os::ChangePage& page) {
    std::vector<std::string> ids;
    for (const os::Change& c : page.changes) {
      if (const auto* e = std::get_if<os::Change::Entry>(&c.v)) ids.push_back(e->value.id);
    }
    return ids;
  }
  template <class T>
  static std::vector<T> only(const os::ChangePage& page) {
    std::vector<T> out;
    for (const os::Change& c : page.changes) {
      if (const auto* x = std::get_if<T>(&c.v)) out.push_back(*x);
    }
    return out;
  }
};

TEST_F(DovecotPull, AFolderIsPulledToItsCheckpointAndThenBringsExactlyWhatChanged) {
  const std::vector<uint32_t> uids = numbers(put_tool("fill", {"INBOX", "300", "1"}));
  ASSERT_EQ(uids.size(), 300u);
  const uint32_t v = static_cast<uint32_t>(status("INBOX").at("UIDVALIDITY"));
  const uint32_t top = uids.back();

  std::vector<std::string> read;
  std::optional<std::string> checkpoint;
  open({}, [&](Imap& imap) -> asio::awaitable<void> {
    std::optional<std::string> continuation;
    for (int page_no = 0; page_no < 10; ++page_no) {
      SCOPED_TRACE(page_no);
      os::PullRequest page_asked = request(std::nullopt, continuation);
      auto page = co_await imap.pull(std::move(page_asked));
      EXPECT_TRUE(page) << imap_testing::kind_of(page.error());
      if (!page) co_return;
      const std::vector<std::string> got = entries(*page);
      EXPECT_LE(got.size(), kPageMessages);
      read.insert(read.end(), got.begin(), got.end());
      // The counts come with the plan's first page only.
      EXPECT_EQ(only<os::Change::Counts>(*page).size(), page_no == 0 ? 1u : 0u);
      if (const auto* more = std::get_if<os::PageEnd::Partial>(&page->end.v)) {
        continuation = more->value;
        continue;
      }
      const auto* done = std::get_if<os::PageEnd::Done>(&page->end.v);
      EXPECT_TRUE(done);
      if (done) checkpoint = done->value;
      break;
    }
  });
  ASSERT_TRUE(checkpoint);
  EXPECT_TRUE(checkpoint->starts_with(std::to_string(v) + ":" + std::to_string(top) + ":")) << *checkpoint;
  // Every message once, newest first.
  std::vector<std::string> want;
  for (auto it = uids.rbegin(); it != uids.rend(); ++it) want.push_back(entry_id(inbox, v, *it));
  EXPECT_EQ(read, want);

  // Behind the source's back: new mail, a flag, an expunge.
  const uint32_t fresh = put("INBOX", "fresh", "new");
  put_tool("flag", {"INBOX", std::to_string(uids[10]), "\\Flagged"});
  put_tool("expunge", {"INBOX", std::to_string(uids[20])});
  std::vector<StoredLocation> stored;
  for (const std::string& id : read) stored.push_back({inbox, id, true, false, id});

  struct Case {
    std::string name;
    std::string checkpoint;  // without its modseq the folder is read whole
  };
  const std::vector<Case> cases = {
      {"from the server's change data", *checkpoint},
      {"read whole", std::to_string(v) + ":" + std::to_string(top)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    open(stored, [&](Imap& imap) -> asio::awaitable<void> {
      std::vector<os::Change::Flags> flags;
      std::vector<os::Change::RemoveEntry> removals;
      std::vector<std::string> got;
      std::optional<std::string> continuation;
      std::optional<std::string> end;
      for (int page_no = 0; page_no < 5 && !end; ++page_no) {
        os::PullRequest page_asked = request(c.checkpoint, continuation);
        auto page = co_await imap.pull(std::move(page_asked));
        EXPECT_TRUE(page) << imap_testing::kind_of(page.error());
        if (!page) co_return;
        for (const auto& f : only<os::Change::Flags>(*page)) flags.push_back(f);
        for (const auto& r : only<os::Change::RemoveEntry>(*page)) removals.push_back(r);
        const auto ids = entries(*page);
        got.insert(got.end(), ids.begin(), ids.end());
        if (const auto* more = std::get_if<os::PageEnd::Partial>(&page->end.v)) continuation = more->value;
        if (const auto* done = std::get_if<os::PageEnd::Done>(&page->end.v)) end = done->value;
      }
      EXPECT_EQ(flags, (std::vector<os::Change::Flags>{{entry_id(inbox, v, uids[10]), true, true}}));
      EXPECT_EQ(removals, (std::vector<os::Change::RemoveEntry>{{entry_id(inbox, v, uids[20])}}));
      EXPECT_EQ(got, (std::vector<std::string>{entry_id(inbox, v, fresh)}));
      EXPECT_TRUE(end);
      if (end) {
        EXPECT_TRUE(end->starts_with(std::to_string(v) + ":" + std::to_string(fresh) + ":")) << *end;
      }
      // Caught up: the next pull from that checkpoint brings nothing.
      if (!end) co_return;
      os::PullRequest again_asked = request(*end, std::nullopt);
      auto again = co_await imap.pull(std::move(again_asked));
      EXPECT_TRUE(again);
      if (again) {
        EXPECT_TRUE(entries(*again).empty());
      }
    });
  }
}

TEST_F(DovecotPull, TheEntryChecksTheRequestAndRepairsTheConnection) {
  put("INBOX", "one", "1");
  open({}, [&](Imap& imap) -> asio::awaitable<void> {
    // Limit 0 is refused even for an unknown folder; an unknown folder is gone.
    os::PullRequest zero_asked = os::PullRequest{"acct:box:none", std::nullopt, std::nullopt, 0, false};
    auto zero = co_await imap.pull(std::move(zero_asked));
    EXPECT_TRUE(!zero && std::holds_alternative<SourceError::Limit>(zero.error().v));
    os::PullRequest gone_asked = os::PullRequest{"acct:box:none", std::nullopt, std::nullopt, 10, false};
    auto gone = co_await imap.pull(std::move(gone_asked));
    EXPECT_TRUE(!gone && std::holds_alternative<SourceError::Gone>(gone.error().v));

    // A continuation that does not parse keeps the connection and caches.
    {
      auto state = co_await imap.lock_state();
      state->window.emplace(inbox, 1, std::vector<uint32_t>{1});
    }
    os::PullRequest bad_asked = request(std::nullopt, std::string("1:2:x"));
    auto bad = co_await imap.pull(std::move(bad_asked));
    EXPECT_TRUE(!bad && std::holds_alternative<SourceError::InvalidCheckpoint>(bad.error().v));
    {
      auto state = co_await imap.lock_state();
      EXPECT_TRUE(state->window);
      // A connection that cannot hold a reply fails the next page.
      state->wire.data_limit = 1;
    }
    os::PullRequest limited_asked = request(std::nullopt, std::nullopt);
    auto limited = co_await imap.pull(std::move(limited_asked));
    EXPECT_FALSE(limited);
    if (limited) co_return;
    const auto* p = std::get_if<SourceError::Provider>(&limited.error().v);
    EXPECT_TRUE(p) << imap_testing::kind_of(limited.error());
    if (!p) co_return;
    EXPECT_EQ(p->value.kind, os::FailureKind::Limit);
    EXPECT_EQ(p->value.reason.view(), "responseLimit");
    EXPECT_EQ(p->value.at(), "IMAP inventory: response limit");
    {
      auto state = co_await imap.lock_state();
      EXPECT_FALSE(state->window);
      EXPECT_EQ(state->wire.data_limit, wire::kNormalDataLimit);
    }
    // The new connection serves the next pull.
    os::PullRequest page_asked = request(std::nullopt, std::nullopt);
    auto page = co_await imap.pull(std::move(page_asked));
    EXPECT_TRUE(page) << imap_testing::kind_of(page.error());
    if (page) {
      EXPECT_EQ(entries(*page).size(), 1u);
      EXPECT_TRUE(std::holds_alternative<os::PageEnd::Done>(page->end.v));
    }
  });
}

TEST_F(DovecotPull, HeadOnlyBringsTheNewestFewMessages) {
  const std::vector<uint32_t> uids = numbers(put_tool("fill", {"INBOX", "40", "1"}));
  ASSERT_EQ(uids.size(), 40u);
  const uint32_t v = static_cast<uint32_t>(status("INBOX").at("UIDVALIDITY"));
  const uint32_t va = static_cast<uint32_t>(status("Archive").at("UIDVALIDITY"));
  const auto newest = [&](std::size_t n, uint32_t above) {
    std::vector<std::string> ids;
    for (auto it = uids.rbegin(); it != uids.rend() && ids.size() < n; ++it) {
      if (*it > above) ids.push_back(entry_id(inbox, v, *it));
    }
    return ids;
  };
  struct Case {
    std::string name;
    std::string folder;
    std::optional<std::string> checkpoint, continuation;
    std::vector<std::string> want;
    os::PageEnd end;
  };
  const std::string last = std::to_string(uids[34]);
  const std::vector<Case> cases = {
      {"empty folder", folder_id("acct", "Archive"), {}, {}, {}, os::PageEnd::Done{std::to_string(va) + ":0"}},
      {"at most 32", inbox, {}, {}, newest(32, 0), os::PageEnd::Partial{std::to_string(v) + ":0:0"}},
      {"above the checkpoint's last UID", inbox, std::to_string(v) + ":" + last + ":1", {}, newest(40, uids[34]),
       os::PageEnd::Partial{std::to_string(v) + ":" + last + ":0"}},
      // A continuation's last UID is not used for the search.
      {"with a continuation", inbox, {}, std::to_string(v) + ":" + last + ":0", newest(32, 0),
       os::PageEnd::Partial{std::to_string(v) + ":" + last + ":0"}},
  };
  open({}, [&](Imap& imap) -> asio::awaitable<void> {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      {
        auto state = co_await imap.lock_state();
        state->plan = Plan{};
      }
      os::PullRequest asked{c.folder, c.checkpoint, c.continuation, 100, true};
      auto page = co_await imap.pull(std::move(asked));
      EXPECT_TRUE(page) << imap_testing::kind_of(page.error());
      if (!page) co_return;
      EXPECT_EQ(entries(*page), c.want);
      EXPECT_EQ(page->end, c.end);
      auto state = co_await imap.lock_state();
      EXPECT_FALSE(state->plan);
    }
  });
}

TEST_F(DovecotPull, APageTakesThePreparedChangesFirst) {
  const std::vector<uint32_t> uids = numbers(put_tool("fill", {"INBOX", "10", "1"}));
  const uint32_t v = static_cast<uint32_t>(status("INBOX").at("UIDVALIDITY"));
  // Four stored messages the server no longer has.
  std::vector<StoredLocation> stored;
  for (uint32_t uid = 900; uid < 904; ++uid) stored.push_back({inbox, entry_id(inbox, v, uid), false, false, {}});
  open(stored, [&](Imap& imap) -> asio::awaitable<void> {
    // A plan of another folder is dropped, and this pull fails.
    {
      auto state = co_await imap.lock_state();
      state->plan = Plan{};
      state->plan->folder = folder_id("acct", "Archive");
      state->plan->uidvalidity = v;
    }
    os::PullRequest elsewhere = request(std::nullopt, std::to_string(v) + ":5:5", 10);
    auto refused = co_await imap.pull(std::move(elsewhere));
    EXPECT_TRUE(!refused && std::holds_alternative<SourceError::InvalidCheckpoint>(refused.error().v));
    {
      auto state = co_await imap.lock_state();
      EXPECT_FALSE(state->plan);
    }

    // The flags of the stored messages come first: none is there.
    os::PullRequest first = request(std::nullopt, std::nullopt, 10);
    auto flags = co_await imap.pull(std::move(first));
    EXPECT_TRUE(flags) << imap_testing::kind_of(flags.error());
    if (!flags) co_return;
    EXPECT_TRUE(flags->changes.empty());
    const auto* pass = std::get_if<os::PageEnd::Partial>(&flags->end.v);
    EXPECT_TRUE(pass && pass->value.starts_with(plain_text(v, 0, 0) + ":f:") &&
                pass->value.ends_with(":4294967295"));
    if (!pass) co_return;
    const std::string flag_section = pass->value.substr(plain_text(v, 0, 0).size());

    os::PullRequest asked = request(std::nullopt, pass->value, 10);
    auto page = co_await imap.pull(std::move(asked));
    EXPECT_TRUE(page) << imap_testing::kind_of(page.error());
    if (!page) co_return;
    EXPECT_EQ(only<os::Change::RemoveEntry>(*page).size(), 4u);
    for (std::size_t i = 0; i < 4 && i < page->changes.size(); ++i)
      EXPECT_TRUE(std::holds_alternative<os::Change::RemoveEntry>(page->changes[i].v));
    // The folder counts come on top of the limit.
    EXPECT_EQ(only<os::Change::Counts>(*page),
              (std::vector<os::Change::Counts>{{inbox, 10, 10, false}}));
    // So few need no arrival order: UIDs ascending.
    std::vector<std::string> want;
    for (std::size_t i = 0; i < 6; ++i) want.push_back(entry_id(inbox, v, uids[i]));
    EXPECT_EQ(entries(*page), want);
    EXPECT_EQ(page->end, os::PageEnd(os::PageEnd::Partial{plain_text(v, uids[9], uids[6]) + flag_section}));
  });
}

TEST_F(DovecotPull, AFolderReadWholeAfterACheckpointIsLoggedWhenAsked) {
  const uint32_t uid = put("INBOX", "one", "1");
  const uint32_t v = static_cast<uint32_t>(status("INBOX").at("UIDVALIDITY"));
  const std::string line = "source-imap: folder read whole (CONDSTORE/QRESYNC couldn't say what changed)\n";
  struct Case {
    std::string name;
    bool log;
    std::string want;
  };
  const std::vector<Case> cases = {{"ORVEL_LOG set", true, line}, {"ORVEL_LOG unset", false, ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.log) ::setenv("ORVEL_LOG", "1", 1);
    ::testing::internal::CaptureStderr();
    open({{inbox, entry_id(inbox, v, uid), true, false, {}}}, [&](Imap& imap) -> asio::awaitable<void> {
      // A checkpoint without its modseq: the change data cannot be used.
      os::PullRequest asked = request(std::to_string(v) + ":" + std::to_string(uid), std::nullopt);
      auto page = co_await imap.pull(std::move(asked));
      EXPECT_TRUE(page) << imap_testing::kind_of(page.error());
    });
    const std::string err = ::testing::internal::GetCapturedStderr();
    ::unsetenv("ORVEL_LOG");
    EXPECT_EQ(err, c.want);
  }
}

TEST_F(DovecotPull, TheAccountEstimateComesOnceWhenItChanges) {
  put("INBOX", "one", "1");
  put("INBOX", "two", "2");
  open({}, [&](Imap& imap) -> asio::awaitable<void> {
    auto progress = std::make_shared<os::download::Progress>();
    co_await with_stage_progress(progress, [&]() -> asio::awaitable<void> {
      const std::vector<std::pair<std::string, std::optional<uint64_t>>> pulls = {
          {inbox, 2}, {inbox, std::nullopt}, {folder_id("acct", "Archive"), std::nullopt}};
      for (const auto& [folder, want] : pulls) {
        os::PullRequest page_asked = os::PullRequest{folder, std::nullopt, std::nullopt, 10, false};
        auto page = co_await imap.pull(std::move(page_asked));
        EXPECT_TRUE(page) << imap_testing::kind_of(page.error());
        if (!page) co_return;
        const auto estimates = only<os::Change::InventoryEstimate>(*page);
        EXPECT_EQ(estimates.size(), want ? 1u : 0u);
        if (want && !estimates.empty()) {
          EXPECT_EQ(estimates.front().messages, *want);
          EXPECT_TRUE(std::holds_alternative<os::Change::InventoryEstimate>(page->changes.back().v));
        }
      }
    }());
    EXPECT_EQ(progress->snapshot().estimate, 2u);
  });
}

}  // namespace
}  // namespace source_imap
