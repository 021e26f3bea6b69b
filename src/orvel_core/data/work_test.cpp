#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "orvel_core/data/automated.hpp"
#include "orvel_core/random.hpp"

namespace orvel_core::data::automated {
namespace {

const std::set<std::string> COLLEAGUES = {"Jonas Weber", "Aiko Tanaka", "Luis Ortega",
                                          "Omar Haddad", "Wei Zhang"};

uint32_t draws_between(uint32_t from, uint32_t to) {
  uint32_t inv = 0x6D2B79F5u;
  for (int i = 0; i < 5; ++i) inv *= 2u - 0x6D2B79F5u * inv;
  return (to - from) * inv;
}

const std::string& text(const AutoMessage& m) {
  return std::get<model::Body::Text>(m.body.v).value;
}

// The number after `label` in `s`, or -1 when absent.
long number_after(const std::string& s, std::string_view label) {
  const auto at = s.find(label);
  if (at == std::string::npos) return -1;
  return std::stol(s.substr(at + label.size()));
}

// The person named in a code-host sender, "Name (Codeberth)".
std::string person(const model::Address& a) {
  EXPECT_TRUE(a.name.ends_with(" (Codeberth)")) << a.name;
  EXPECT_EQ(a.email, "notifications@codeberth.example");
  return a.name.substr(0, a.name.size() - 12);
}

TEST(DemoNotifications, KindsByIndex) {
  size_t replies = 0, merges = 0, filed = 0, passed = 0, builds = 0;
  for (uint32_t seed = 1; seed <= 12; ++seed) {
    SCOPED_TRACE(seed);
    uint32_t state = seed;
    std::vector<AutoThread> out;
    notifications(out, state, 1);
    ASSERT_EQ(out.size(), 63u);
    // Every thread makes four common draws before its own.
    uint32_t expected_draws = 0;
    for (size_t i = 0; i < out.size(); ++i) {
      SCOPED_TRACE(i);
      const AutoThread& t = out[i];
      const size_t k = i % 9;
      EXPECT_EQ(t.category, model::Category::Notifications);
      const AutoMessage& first = t.messages.at(0);
      const std::string& b = text(first);
      expected_draws += 4;
      if (k <= 2) {
        EXPECT_EQ(t.account, "work");
        EXPECT_FALSE(t.folder);
        const std::string author = person(first.from);
        EXPECT_TRUE(COLLEAGUES.count(author));
        EXPECT_TRUE(b.starts_with(author + " requested your review on brightloom/"));
        EXPECT_TRUE(t.subject.starts_with("[brightloom/"));
        const long pr = number_after(t.subject, "(#");
        EXPECT_GE(pr, 380);
        EXPECT_LE(pr, 520);
        const auto files_at = b.find(" files changed, +");
        ASSERT_NE(files_at, std::string::npos);
        const long added = number_after(b, " files changed, +");
        const long removed = number_after(b, " \u2212");
        EXPECT_GE(added, 4);
        EXPECT_LE(added, 240);
        EXPECT_GE(removed, 0);
        EXPECT_LE(removed, 120);
        // Files, lines added and removed, then the reply and the merge chances.
        expected_draws += 3 + 1 + 1;
        bool replied = false;
        for (size_t m = 1; m < t.messages.size(); ++m) {
          const std::string& mb = text(t.messages[m]);
          if (mb.starts_with("Merged #")) {
            ++merges;
            EXPECT_EQ(m, t.messages.size() - 1);
            EXPECT_EQ(person(t.messages[m].from), author);
            EXPECT_TRUE(
                mb.starts_with("Merged #" + std::to_string(pr) + " into main.\n\n\u2014\n"));
          } else {
            replied = true;
            ++replies;
            EXPECT_EQ(m, 1u);
            const std::string reviewer = person(t.messages[m].from);
            EXPECT_NE(reviewer, author);
            EXPECT_TRUE(COLLEAGUES.count(reviewer));
            EXPECT_NE(
                mb.find("\n\n\u2014\nReply to this email directly or view it on Codeberth:\n"),
                std::string::npos);
          }
        }
        expected_draws += replied ? 2 : 0;
      } else if (k <= 4) {
        ++builds;
        EXPECT_EQ(first.from, addr("Relay CI", "builds@relayci.example"));
        EXPECT_EQ(t.account, "work");
        const bool failed = b.find(" failed in ") != std::string::npos;
        if (k == 3) {
          EXPECT_TRUE(failed);
        }
        EXPECT_EQ(b.find("\n\nFailed step: ") != std::string::npos, failed);
        EXPECT_TRUE(t.subject.starts_with(failed ? "Build failed: " : "Build passed: "));
        EXPECT_TRUE(t.subject.ends_with(failed ? " \u00B7 main" : " \u00B7 release/4.13"));
        passed += !failed;
        if (t.folder) {
          EXPECT_EQ(*t.folder, "builds");
          ++filed;
        }
        const long build = number_after(b, "build #");
        EXPECT_GE(build, 3000);
        EXPECT_LE(build, 3300);
        EXPECT_TRUE(b.ends_with("/builds/" + std::to_string(build)));
        const long minutes = number_after(b, " in ");
        EXPECT_GE(minutes, 3);
        EXPECT_LE(minutes, 14);
        const auto c = b.find("Commit: ");
        ASSERT_NE(c, std::string::npos);
        const std::string commit = b.substr(c + 8, b.find(' ', c + 8) - c - 8);
        EXPECT_EQ(commit.size(), 7u) << commit;
        EXPECT_EQ(commit.find_first_not_of("0123456789abcdef"), std::string::npos) << commit;
        expected_draws += (k == 4 ? 1 : 0) + 4 + (failed ? 1 : 0) + 1;
      } else if (k == 5) {
        EXPECT_EQ(first.from, addr("Faultline", "alerts@faultline.example"));
        EXPECT_TRUE(t.subject.starts_with("New issue in atlas-android: "));
        const long events = number_after(b, "Events in the last hour: ");
        const long users = number_after(b, "Users affected: ");
        const long id = number_after(b, "/atlas-android/issues/");
        EXPECT_TRUE(events >= 3 && events <= 140) << events;
        EXPECT_TRUE(users >= 2 && users <= 60) << users;
        EXPECT_TRUE(id >= 10000 && id <= 99999) << id;
        EXPECT_NE(b.find("https://faultline.example/brightloom/atlas-android/issues/"),
                  std::string::npos);
        expected_draws += 5;
      } else if (k == 6) {
        EXPECT_EQ(t.account, "studio");
        EXPECT_EQ(first.from, addr("Pagewright", "deploys@pagewright.example"));
        const std::string site = t.subject.substr(std::string("Deploy succeeded: ").size());
        EXPECT_NE(b.find("Preview: https://" + site + ".pagewright.example\n\nPagewright"),
                  std::string::npos);
        const long seconds = number_after(b, "Build time: ");
        EXPECT_TRUE(seconds >= 12 && seconds <= 80) << seconds;
        expected_draws += 2;
      } else if (k == 7) {
        EXPECT_EQ(t.subject, "New sign-in to your account");
        EXPECT_EQ(first.from.email, "security@accountguard.example");
        const std::string want = t.account == "work"     ? "Brightloom IT"
                                 : t.account == "studio" ? "Lodemail Workspace"
                                                         : "Lodemail";
        EXPECT_TRUE(t.account == "work" || t.account == "studio" || t.account == "personal");
        EXPECT_EQ(first.from.name, want);
        EXPECT_TRUE(b.ends_with("review your devices.\n\nSecurity team"));
        expected_draws += 2;
      } else {
        const std::string author = person(first.from);
        EXPECT_TRUE(t.subject.starts_with(author + " commented on \""));
        EXPECT_TRUE(t.subject.ends_with("\""));
        EXPECT_TRUE(b.starts_with(author + " commented on brightloom/"));
        expected_draws += 1;
      }
      if (k != 3 && k != 4) {
        EXPECT_FALSE(t.folder);
      }
    }
    EXPECT_EQ(draws_between(seed, state), expected_draws);
  }
  EXPECT_GT(replies, 0u);
  EXPECT_GT(merges, 0u);
  EXPECT_GT(filed, 0u);
  EXPECT_LT(filed, builds);
  EXPECT_GT(passed, 0u);
}

TEST(DemoNotifications, CommonDrawsComeFirst) {
  // A deploy at index 6 still spends four draws on the pull request first.
  for (uint32_t seed : {3u, 30u, 300u}) {
    SCOPED_TRACE(seed);
    uint32_t state = seed;
    std::vector<AutoThread> out;
    notifications(out, state, 1);
    // Replay the first thread: repo, pull request, number, author.
    uint32_t r = seed;
    const char* repos[] = {"atlas", "atlas-android", "sync-core", "web"};
    const char* repo = random::pick(r, repos);
    random::draw(r);
    const uint64_t number = random::floor(r, 141) + 380;
    const char* authors[] = {"Jonas Weber", "Aiko Tanaka", "Luis Ortega", "Omar Haddad",
                             "Wei Zhang"};
    const std::string author = random::pick(r, authors);
    EXPECT_TRUE(text(out[0].messages[0])
                    .starts_with(author + " requested your review on brightloom/" + repo + "#" +
                                 std::to_string(number) + "."));
  }
}

TEST(DemoNotifications, ScaleRepeatsTheKinds) {
  uint32_t state = 8;
  std::vector<AutoThread> out;
  notifications(out, state, 2);
  ASSERT_EQ(out.size(), 126u);
  for (size_t i = 0; i < out.size(); ++i) {
    SCOPED_TRACE(i);
    if (i % 9 == 6) {
      EXPECT_EQ(out[i].account, "studio");
    }
    if (i % 9 == 7) {
      EXPECT_EQ(out[i].subject, "New sign-in to your account");
    }
  }
}

}  // namespace
}  // namespace orvel_core::data::automated
