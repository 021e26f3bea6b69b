#include "orvel_core/data/generate.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "orvel_core/data/digest_testing.hpp"
#include "orvel_core/data/directory.hpp"

namespace orvel_core::data {
namespace {

constexpr int64_t NOW = 1764072000000;  // 2025-11-25T12:00Z
constexpr uint32_t SEED = 20261125;

std::string dump_all(const Generated& g) {
  std::string out = testing::dump(g.threads);
  for (const auto& m : g.mailboxes) {
    out += m.id.value + "|" + m.account + "|" + m.name + "|" +
           std::to_string(static_cast<int>(m.role)) + "\n";
  }
  for (const auto& a : g.accounts) out += a.id + "|" + a.name + "|" + a.address + "\n";
  return out + g.owner;
}

uint64_t number(const model::ThreadId& id) {
  return std::stoull(id.value.substr(1));
}

bool is_automated(const model::Thread& t) {
  const uint64_t n = number(t.id);
  return n >= 43 && n <= 249;
}

TEST(Generate, PinnedDigests) {
  struct Case {
    uint64_t scale;
    std::size_t threads;
    uint64_t digest;
  };
  const std::vector<Case> cases = {
      {1, 261, 1437440659866027124ull},
      {20, 54 + 207 * 20, 5429850859012144516ull},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scale);
    const auto g = generate(time::LocalClock::fixed(NOW, 3600), SEED, c.scale);
    EXPECT_EQ(g.threads.size(), c.threads);
    EXPECT_EQ(g.mailboxes.size(), 27u);
    EXPECT_EQ(testing::fnv1a(dump_all(g)), c.digest);
  }
}

TEST(Generate, SameInputsSameMailbox) {
  const auto clock = time::LocalClock::fixed(NOW, -18000);
  const auto a = generate(clock, 7, 1);
  const auto b = generate(clock, 7, 1);
  EXPECT_EQ(dump_all(a), dump_all(b));
  EXPECT_EQ(a.threads, b.threads);
  EXPECT_EQ(a.mailboxes, b.mailboxes);
  EXPECT_EQ(a.accounts, b.accounts);
}

TEST(Generate, SeedChangesChoicesNotTheWorld) {
  const auto clock = time::LocalClock::fixed(NOW, 0);
  const auto a = generate(clock, 1, 1);
  const auto b = generate(clock, 2, 1);
  EXPECT_NE(testing::dump(a.threads), testing::dump(b.threads));
  EXPECT_EQ(a.accounts, b.accounts);
  EXPECT_EQ(a.mailboxes, b.mailboxes);
  EXPECT_EQ(a.owner, b.owner);
  // Scripted conversations keep their ids and subjects whatever the seed.
  auto scripted = [](const Generated& g) {
    std::map<std::string, std::string> out;
    for (const auto& t : g.threads) {
      if (t.category == model::Category::People && !is_automated(t)) out[t.id.value] = t.subject;
    }
    return out;
  };
  EXPECT_EQ(scripted(a), scripted(b));
}

TEST(Generate, IdsFollowBuildingOrder) {
  const auto g = generate(time::LocalClock::fixed(NOW, 0), SEED, 1);
  std::set<uint64_t> seen;
  for (const auto& t : g.threads) seen.insert(number(t.id));
  ASSERT_EQ(seen.size(), 261u);
  EXPECT_EQ(*seen.begin(), 1u);
  EXPECT_EQ(*seen.rbegin(), 261u);

  std::map<uint64_t, const model::Thread*> by_id;
  for (const auto& t : g.threads) by_id[number(t.id)] = &t;
  EXPECT_EQ(by_id.at(1)->id.value, "t0001");
  // Conversations and cards are all People or special cards; automated mail never is People.
  for (uint64_t n = 43; n <= 249; ++n) {
    SCOPED_TRACE(n);
    EXPECT_NE(by_id.at(n)->category, model::Category::People);
  }
  for (uint64_t n : {1ull, 42ull, 260ull, 261ull}) {
    SCOPED_TRACE(n);
    EXPECT_EQ(by_id.at(n)->category, model::Category::People);
    EXPECT_EQ(by_id.at(n)->messages->front().id, by_id.at(n)->id.value + "-m0");
  }
}

TEST(Generate, NewestFirstStable) {
  const auto g = generate(time::LocalClock::fixed(NOW, 0), SEED, 1);
  for (std::size_t i = 1; i < g.threads.size(); ++i) {
    SCOPED_TRACE(g.threads[i].id.value);
    const auto& prev = g.threads[i - 1];
    const auto& cur = g.threads[i];
    ASSERT_GE(prev.date, cur.date);
    if (prev.date == cur.date) {
      EXPECT_LT(number(prev.id), number(cur.id));
    }
  }
  for (const auto& t : g.threads) {
    SCOPED_TRACE(t.id.value);
    EXPECT_EQ(t.date, t.messages->back().date);
  }
}

TEST(Generate, AutomatedAgesByCategory) {
  struct Case {
    uint64_t scale;
    int64_t oldest_ms;  // the last message of every automated thread is younger than this
  };
  const std::vector<Case> cases = {
      {1, 1440 * 3600000ll},
      {3, 3 * 1440 * 3600000ll},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scale);
    auto g = generate(time::LocalClock::fixed(NOW, 0), SEED, c.scale);
    const uint64_t last = 42 + 207 * c.scale;
    std::sort(g.threads.begin(), g.threads.end(),
              [](const auto& a, const auto& b) { return number(a.id) < number(b.id); });
    std::array<int64_t, 7> newest_placed{};
    std::array<bool, 7> any{};
    for (const auto& t : g.threads) {
      const uint64_t n = number(t.id);
      if (n < 43 || n > last) continue;
      SCOPED_TRACE(t.id.value);
      const int64_t age = NOW - t.date;
      EXPECT_GE(age, 540000);  // 0.15 hours
      EXPECT_LT(age, c.oldest_ms);
      const auto k = static_cast<std::size_t>(t.category);
      // Built later within its category: never younger than one built earlier.
      if (any[k]) {
        EXPECT_LE(t.date, newest_placed[k]);
      }
      newest_placed[k] = t.date;
      any[k] = true;
    }
  }
}

TEST(Generate, ScaleZeroKeepsAutomatedMailFresh) {
  const auto g = generate(time::LocalClock::fixed(NOW, 0), SEED, 0);
  EXPECT_EQ(g.threads.size(), 261u);
  for (const auto& t : g.threads) {
    if (!is_automated(t)) continue;
    SCOPED_TRACE(t.id.value);
    EXPECT_EQ(t.date, NOW - 540000);
  }
}

TEST(Generate, AutomatedThreadFacts) {
  const auto g = generate(time::LocalClock::fixed(NOW, 0), SEED, 1);
  std::map<std::string, const model::Account*> accounts;
  for (const auto& a : g.accounts) accounts[a.id] = &a;
  for (const auto& t : g.threads) {
    SCOPED_TRACE(t.id.value);
    ASSERT_TRUE(accounts.count(t.account));
    ASSERT_FALSE(t.messages->empty());
    bool files = false;
    for (const auto& m : *t.messages) files = files || !m.attachments.empty();
    EXPECT_EQ(t.attachment, files);
    if (!is_automated(t)) continue;
    EXPECT_FALSE(t.team);
    // Gaps between messages are whole half hours from 0.5 to 6 hours.
    for (std::size_t k = 1; k < t.messages->size(); ++k) {
      const int64_t gap = (*t.messages)[k].date - (*t.messages)[k - 1].date;
      EXPECT_EQ(gap % 1800000, 0);
      EXPECT_GE(gap, 1800000);
      EXPECT_LE(gap, 6 * 3600000);
    }
    if (t.account == "studio" && t.category == model::Category::Receipts) {
      bool invoices = false;
      for (const auto& m : t.mailboxes) invoices = invoices || m.value == "studio:invoices";
      EXPECT_TRUE(invoices);
    }
  }
}

}  // namespace
}  // namespace orvel_core::data
