// Rule matching: 100 rules written in plain English, read by the plain
// reader, tested against 10,000 new messages, every rule on every message, as
// the autopilot does when mail arrives. Counted in rule-message tests per
// second. The messages are made up: senders from 400 addresses, subjects and
// 2,000-character bodies of made-up words, a tenth from lists, a twentieth
// with attachments, kinds spread over the bundles.

#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "orvel_api/rules_match.hpp"
#include "orvel_api/rules_read.hpp"

namespace {

using namespace orvel_api::rules;

constexpr int kRules = 100;
constexpr int kMessages = 10'000;

// A small fixed generator, so every run tests the same mail.
struct Draw {
  std::uint64_t s = 0x9E3779B97F4A7C15ull;
  std::uint64_t next() {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return s;
  }
  std::size_t below(std::size_t n) { return static_cast<std::size_t>(next() % n); }
};

const std::array<const char*, 16> kSyllables = {"la", "tu", "mo", "ki", "re", "sa", "no", "vi",
                                                "pe", "do", "ga", "lu", "ze", "ra", "bo", "fi"};

std::string word(Draw& d) {
  std::string w;
  const std::size_t n = 2 + d.below(2);
  for (std::size_t i = 0; i < n; ++i) w += kSyllables[d.below(kSyllables.size())];
  return w;
}

std::vector<std::vector<Condition>> rules() {
  Draw d;
  const std::array<const char*, 8> kinds = {"newsletters", "receipts", "promotions", "shipping updates",
                                            "notifications", "social updates", "bills", "digests"};
  std::vector<std::vector<Condition>> out;
  for (int i = 0; out.size() < static_cast<std::size_t>(kRules); ++i) {
    std::string sentence;
    switch (i % 6) {
      case 0: sentence = "When mail from sender" + std::to_string(d.below(400)) + "@org" + std::to_string(d.below(40)) +
                         ".test arrives, archive it"; break;
      case 1: sentence = "When " + std::string(kinds[d.below(kinds.size())]) + " arrive, label them as Later"; break;
      case 2: sentence = "Whenever something mentions " + word(d) + ", star it"; break;
      case 3: sentence = "When I get mail with " + word(d) + " " + word(d) + " in the subject, tag it as Topics"; break;
      case 4: sentence = "When a newsletter from a list with an attachment arrives, mark it as read"; break;
      default: sentence = "Whenever a message is sent to team" + std::to_string(d.below(20)) +
                          "@work.test and mentions " + word(d) + ", flag it"; break;
    }
    Reading r = read(sentence);
    if (r.when.empty()) {
      std::fprintf(stderr, "unread rule: %s\n", sentence.c_str());
      std::abort();
    }
    out.push_back(std::move(r.when));
  }
  return out;
}

std::vector<Facts> messages() {
  Draw d;
  d.s = 0xD1B54A32D192ED03ull;
  const std::array<const char*, 7> bundles = {"People", "Receipts", "Deliveries", "Newsletters",
                                              "Notifications", "Promotions", "Social"};
  std::vector<Facts> out(kMessages);
  for (auto& m : out) {
    const std::size_t who = d.below(400);
    m.name = "Sender " + word(d);
    m.address = "sender" + std::to_string(who) + "@org" + std::to_string(who % 40) + ".test";
    m.recipients = {"me@home.test", "team" + std::to_string(d.below(20)) + "@work.test"};
    for (int w = 0; w < 6; ++w) m.subject += (w ? " " : "") + word(d);
    while (m.text.size() < 2000) m.text += word(d) + " ";
    m.text.resize(2000);
    m.list = d.below(10) == 0;
    m.attachment = d.below(20) == 0;
    m.kind = from_bundle(bundles[d.below(bundles.size())]);
  }
  return out;
}

void BM_RulesOverNewMessages(benchmark::State& state) {
  const auto when = rules();
  const auto mail = messages();
  std::int64_t hits = 0;
  for (auto _ : state) {
    hits = 0;
    for (const auto& m : mail)
      for (const auto& r : when) hits += matches(r, m) ? 1 : 0;
    benchmark::DoNotOptimize(hits);
  }
  state.SetItemsProcessed(state.iterations() * kRules * kMessages);
  state.counters["matches"] = static_cast<double>(hits);
}
BENCHMARK(BM_RulesOverNewMessages)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// Reading the 100 sentences, for scale: what saving or trying a rule costs.
void BM_ReadingTheRules(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(rules());
  state.SetItemsProcessed(state.iterations() * kRules);
}
BENCHMARK(BM_ReadingTheRules)->Unit(benchmark::kMicrosecond);

}  // namespace
