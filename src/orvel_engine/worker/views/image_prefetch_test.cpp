// The image prefetcher's own rules: the "image-auto" setting as read and
// written, the 250 ms pass throttle, failures counted towards giving an
// address up, and which addresses may be fetched.

#include "orvel_engine/worker/views/image_prefetch.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <fstream>
#include <sstream>

#include "orvel_engine/worker/views/image_prefetch_state.hpp"
#include "orvel_domain/web.hpp"
#include "orvel_testing/temp_dir.hpp"

namespace orvel_engine::worker::image_prefetch {
namespace image_prefetch_test {

using namespace std::chrono_literals;

std::string file_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(ImageAuto, TheSettingIsOnUnlessTheFileSaysOff) {
  struct Case {
    const char* name;
    std::optional<std::string> file;
    bool on;
  };
  for (const auto& c : std::vector<Case>{{"no file", std::nullopt, true},
                                         {"yes", "yes", true},
                                         {"one", "1\n", true},
                                         {"true", "true", true},
                                         {"false", "false", false},
                                         {"zero", "0", false},
                                         {"zero with spaces", " 0 ", false},
                                         {"zero and a line feed", "0\n", false}}) {
    SCOPED_TRACE(c.name);
    orvel_testing::TempDir dir;
    if (c.file) std::ofstream(dir.path() / "image-auto", std::ios::binary) << *c.file;
    ImagePrefetch p;
    p.open(dir.path(), false);
    EXPECT_EQ(p.auto_images(), c.on);
  }
}

TEST(ImageAuto, ChangingItReplacesTheFileAndIsReadBack) {
  orvel_testing::TempDir dir;
  ImagePrefetch p;
  p.open(dir.path(), false);
  p.state().seen.insert({"a", "m"});
  p.state().shared->lock()->pending.insert("https://img.example.com/a.png");
  p.set_auto_images(dir.path(), false);
  EXPECT_EQ(file_text(dir.path() / "image-auto"), "0\n");
  EXPECT_FALSE(p.auto_images());
  // Off: what was scheduled is forgotten, what was looked at stays.
  EXPECT_TRUE(p.state().shared->lock()->pending.empty());
  EXPECT_EQ(p.state().seen.size(), 1u);
  ImagePrefetch later;
  later.open(dir.path(), false);
  EXPECT_FALSE(later.auto_images());

  ASSERT_TRUE(p.begin_pass(false, std::chrono::steady_clock::now()));
  p.set_auto_images(dir.path(), true);
  EXPECT_EQ(file_text(dir.path() / "image-auto"), "1\n");
  EXPECT_TRUE(p.state().seen.empty());
  EXPECT_FALSE(p.state().last_pass);
  // No temporary file is left beside the setting and the image cache.
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) names.insert(e.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"cache", "image-auto"}));
}

TEST(ImagePasses, AnUnforcedPassRunsAtMostOncePer250Ms) {
  ImagePrefetch p;
  const auto t0 = std::chrono::steady_clock::time_point{} + 1h;
  EXPECT_TRUE(p.begin_pass(false, t0));
  EXPECT_FALSE(p.begin_pass(false, t0 + 249ms));
  EXPECT_TRUE(p.begin_pass(true, t0 + 249ms));
  EXPECT_FALSE(p.begin_pass(false, t0 + 498ms));
  EXPECT_TRUE(p.begin_pass(false, t0 + 499ms));
  // A message whose body changed lets the next pass run at once.
  p.state().seen.insert({"a", "m"});
  p.forget_message("a", "m");
  EXPECT_TRUE(p.state().seen.empty());
  EXPECT_TRUE(p.begin_pass(false, t0 + 500ms));
}

TEST(ImageFailures, AnAddressIsTriedAgainLaterAndGivenUpAfterThree) {
  const auto now = std::chrono::steady_clock::time_point{} + 1h;
  FailState first = failed(nullptr, false, now);
  EXPECT_EQ(first.failures, 1);
  EXPECT_FALSE(first.permanent);
  EXPECT_EQ(first.until, now + 300s);
  FailState second = failed(&first, false, now);
  EXPECT_EQ(second.until, now + 1800s);
  EXPECT_FALSE(second.permanent);
  FailState third = failed(&second, false, now);
  EXPECT_EQ(third.until, now + 86400s);
  EXPECT_TRUE(third.permanent);
  EXPECT_TRUE(failed(nullptr, true, now).permanent);
  FailState most{now, true, 255};
  EXPECT_EQ(failed(&most, false, now).failures, 255);
}

TEST(ImageAddresses, OnlyPublicHttpsAddressesAreFetched) {
  struct Case {
    const char* url;
    bool fixture;
    bool allowed;
  };
  for (const auto& c : std::vector<Case>{
           {"https://img.example.com/a.png", false, true},
           {"http://img.example.com/a.png", false, false},
           {"https://192.0.2.1/a.png", false, false},
           {"https://user@img.example.com/a.png", false, false},
           {"https://img.example.com:8443/a.png", false, false},
           {"https://img.example.com:443/a.png", false, true},
           {"https://printer.local/a.png", false, false},
           {"https://localhost/a.png", false, false},
           {"https://localhost:8443/a.png", true, true},
           {"https://127.0.0.1:9/a.png?x", true, true},
           {"https://[::1]:9/a.png", true, true},
           {"https://[::1]/a.png", true, true},
           {"https://img.example.com/a.png", true, false},
           {"http://localhost/a.png", true, false},
       }) {
    SCOPED_TRACE(std::string(c.url) + (c.fixture ? " (test profile)" : ""));
    EXPECT_EQ(allowed(c.url, c.fixture), c.allowed);
  }
  const std::set<std::string, std::less<>> pixels = {*orvel_domain::url_key("https://t.example.com/p.gif")};
  EXPECT_TRUE(refused("https://t.example.com/p.gif", pixels));
  EXPECT_TRUE(refused("not a url", pixels));
  EXPECT_FALSE(refused("https://img.example.com/a.png", pixels));
  // A known tracker is refused whatever the message says.
  EXPECT_TRUE(refused("https://img.example.com/mail/open.gif", pixels));
  EXPECT_TRUE(refused("https://mailtrack.io/trace/a.png", pixels));
}

TEST(ImageScheduling, AtMost48OfAMessageAreDownloadedButEveryOneIsAwaited) {
  SharedState s;
  const auto now = std::chrono::steady_clock::time_point{} + 1h;
  std::vector<std::string> sixty;
  for (int i = 0; i < 60; ++i) sixty.push_back("https://img.example.com/" + std::to_string(i) + ".png");
  std::set<std::string, std::less<>> wanted;
  auto chosen = select_images(s, sixty, now, &wanted);
  EXPECT_EQ(chosen.size(), 48u);
  EXPECT_EQ(wanted.size(), 60u);
  EXPECT_EQ(s.pending.size(), 48u);
  EXPECT_EQ(chosen.front(), sixty.front());
  // What is pending is not scheduled twice; an unforced call awaits nothing.
  auto again = select_images(s, sixty, now, nullptr);
  EXPECT_EQ(again.size(), 12u);
  EXPECT_EQ(again.front(), sixty[48]);
}

TEST(ImageScheduling, AFailedAddressWaitsItsTurnAndAPermanentOneForever) {
  SharedState s;
  const auto now = std::chrono::steady_clock::time_point{} + 1h;
  const std::string busy = "https://img.example.com/busy.png";
  const std::string gone = "https://img.example.com/gone.png";
  ASSERT_EQ(select_images(s, {busy, gone}, now, nullptr).size(), 2u);
  download_failed(s, busy, false, now);
  download_failed(s, gone, true, now);
  EXPECT_TRUE(s.pending.empty());
  EXPECT_TRUE(select_images(s, {busy, gone}, now + 299s, nullptr).empty());
  ASSERT_EQ(select_images(s, {busy, gone}, now + 300s, nullptr), std::vector<std::string>{busy});
  download_failed(s, busy, false, now + 300s);
  EXPECT_EQ(s.fails.at(busy).failures, 2);
  EXPECT_TRUE(select_images(s, {busy}, now + 300s + 1799s, nullptr).empty());
  ASSERT_EQ(select_images(s, {busy}, now + 300s + 1800s, nullptr).size(), 1u);
  download_failed(s, busy, false, now + 2100s);
  EXPECT_TRUE(s.fails.at(busy).permanent);
  EXPECT_TRUE(select_images(s, {busy, gone}, now + 1000h, nullptr).empty());
  // A success forgets the failures.
  const std::string once = "https://img.example.com/once.png";
  download_failed(s, once, false, now);
  download_ended(s, once);
  EXPECT_FALSE(s.fails.contains(once));
}

TEST(ImageScheduling, TheFailuresKeptArePrunedPastTheirBound) {
  const auto now = std::chrono::steady_clock::time_point{} + 1h;
  SharedState s;
  for (std::size_t i = 0; i <= kFailsKept; ++i)
    s.fails["https://img.example.com/" + std::to_string(i)] = FailState{now + (i % 2 ? 1s : -1s), i % 3 == 0, 1};
  const std::size_t live = std::ranges::count_if(s.fails, [&](const auto& e) { return !e.second.permanent && e.second.until > now; });
  prune_fails(s, now);
  EXPECT_EQ(s.fails.size(), live);
  // At the bound nothing is pruned.
  SharedState full;
  for (std::size_t i = 0; i < kFailsKept; ++i) full.fails["https://img.example.com/" + std::to_string(i)] = FailState{now, true, 3};
  prune_fails(full, now);
  EXPECT_EQ(full.fails.size(), kFailsKept);
  // Still too many once pruned: emptied.
  SharedState stuck;
  for (std::size_t i = 0; i <= kFailsKept; ++i) stuck.fails["https://img.example.com/" + std::to_string(i)] = FailState{now + 1s, false, 1};
  prune_fails(stuck, now);
  EXPECT_TRUE(stuck.fails.empty());
}

}  // namespace image_prefetch_test
}  // namespace orvel_engine::worker::image_prefetch
