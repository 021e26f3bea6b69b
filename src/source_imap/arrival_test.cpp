// Arrival order against a scripted server: long lists asked for in chunks
// with their progress, and a failure whose connection cannot be replaced.

#include <gtest/gtest.h>

#include <numeric>
#include <string>
#include <vector>

#include "source_imap/common.hpp"
#include "source_imap/scripted_testing.hpp"
#include "source_imap/steps.hpp"

namespace source_imap::arrival_test {
namespace {

namespace asio = boost::asio;
namespace os = orvel_source;
using wire::testing::failure_name;

std::vector<uint32_t> range(uint32_t first, uint32_t last) {
  std::vector<uint32_t> out(last - first + 1);
  std::iota(out.begin(), out.end(), first);
  return out;
}

std::string dates_of(const std::vector<uint32_t>& uids) {
  return "UID FETCH " + uid_set(uids) + " (UID INTERNALDATE)";
}

TEST(ArrivalOrder, LongListsAreAskedForIn512sWithTheirProgress) {
  const std::vector<uint32_t> uids = range(1, 1300);
  imap_testing::Scene scene;
  scene.folders =
      imap_testing::folders_of({imap_testing::folder("INBOX", os::CollectionRole::Inbox)});
  scene.answers[dates_of(range(1, 512))] =
      "* 1 FETCH (UID 5 INTERNALDATE \"01-May-2024 10:00:00 +0000\")\r\nG OK done\r\n";
  scene.answers[dates_of(range(513, 1024))] =
      "* 2 FETCH (UID 700 INTERNALDATE \"03-May-2024 10:00:00 +0000\")\r\nG OK done\r\n";
  scene.answers[dates_of(range(1025, 1300))] = "G OK done\r\n";
  auto progress = std::make_shared<os::download::Progress>();
  std::vector<uint32_t> ordered = uids;
  const auto played =
      imap_testing::play(scene, [&](Imap& imap, State& state) -> asio::awaitable<std::string> {
        std::string outcome;
        co_await with_stage_progress(progress, [&]() -> asio::awaitable<void> {
          auto done = co_await Imap::arrival_order(imap, state.wire, folder_id("acct", "INBOX"), 7,
                                                   ordered);
          outcome = done ? "ordered" : failure_name(done.error());
        }());
        co_return outcome;
      });
  EXPECT_EQ(played.outcome, "ordered");
  EXPECT_EQ(played.sent,
            (std::vector<std::string>{dates_of(range(1, 512)), dates_of(range(513, 1024)),
                                      dates_of(range(1025, 1300))}));
  // The last chunk was announced with the two before it done.
  const auto seen = progress->snapshot();
  EXPECT_EQ(seen.stage, "IMAP FETCH dates");
  EXPECT_EQ(seen.counts, (os::download::Counts{1024, 1300}));
  // The dated ones first, newest first; the rest by the higher UID.
  std::vector<uint32_t> want = {700, 5};
  for (uint32_t u = 1300; u >= 1; --u) {
    if (u != 700 && u != 5) want.push_back(u);
  }
  EXPECT_EQ(ordered, want);
}

TEST(ArrivalOrder, ARefusalWhoseConnectionCannotBeReplacedLeavesTheListAsItWas) {
  imap_testing::Scene scene;
  scene.folders =
      imap_testing::folders_of({imap_testing::folder("INBOX", os::CollectionRole::Inbox)});
  scene.answers[dates_of({3, 1, 2})] = "G NO busy\r\n";
  std::vector<uint32_t> uids = {3, 1, 2};
  const auto played =
      imap_testing::play(scene, [&](Imap& imap, State& state) -> asio::awaitable<std::string> {
        auto done =
            co_await Imap::arrival_order(imap, state.wire, folder_id("acct", "INBOX"), 7, uids);
        co_return done ? "ordered" : failure_name(done.error());
      });
  EXPECT_EQ(played.sent, std::vector<std::string>{dates_of({3, 1, 2})});
  EXPECT_NE(played.outcome, "ordered");
  EXPECT_EQ(uids, (std::vector<uint32_t>{3, 1, 2}));
}

}  // namespace
}  // namespace source_imap::arrival_test
