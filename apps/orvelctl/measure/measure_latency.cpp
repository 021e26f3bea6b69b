#include <algorithm>
#include <ostream>
#include <vector>

#include "orvel_api/command/reading.hpp"
#include "orvelctl/engine_client.hpp"
#include "orvelctl/measure/measure.hpp"
#include "orvelctl/words.hpp"

namespace orvelctl::engine {

namespace cmd = orvel_api::command;
using orvel_api::accounts::SyncState;
using orvel_api::answer::Answer;
using orvel_api::answer::Event;
using orvel_api::answer::Notice;
using orvel_core::Err;
using orvel_core::views::PresetId;
using std::chrono::steady_clock;

namespace {

constexpr auto kSyncEventLimit = std::chrono::seconds(120);
constexpr auto kMemoryEvery = std::chrono::milliseconds(200);

orvel_core::Result<PresetId, std::string> perf_preset(Words words) {
  auto word = opt(words, "--preset");
  if (!word) return PresetId(PresetId::Column);
  auto preset = layout_preset(word);
  if (!preset) return Err(std::string("invalid preset"));
  return *preset;
}

orvel_core::Result<std::uint64_t, std::string> perf_samples(Words words) {
  auto word = opt(words, "--samples");
  if (!word) return std::uint64_t{20};
  ORVEL_TRY_ASSIGN(const std::uint64_t n, words::parse_u64(*word));
  return std::clamp<std::uint64_t>(n, 1, 100);
}

// Loads every message of the conversation that is not loaded yet, so that
// the timed reader requests read stored bodies.
Outcome warm(Link& link, const orvel_api::list::Key& key) {
  auto reader = link.ask_id(cmd::Reader{key, std::nullopt});
  if (!reader) return Err(std::move(reader).error());
  const auto* page = std::get_if<Answer::Reader>(&reader->second.v);
  if (page == nullptr) return {};
  for (const auto& m : page->value.messages) {
    if (std::holds_alternative<orvel_api::reader::ContentState::Loaded>(m.content.v)) continue;
    auto hydrated = link.ask_id(cmd::Hydrate{key, m.header.id});
    if (!hydrated) return Err(std::move(hydrated).error());
  }
  return {};
}

struct Window {
  Instant from, to;
};

// List latency while `account` syncs, and the peak memory of the pass.
Outcome sync_phase(Link& link, const orvel_api::list::ViewQuery& query, const std::string& account) {
  auto sync_id = link.submit(cmd::Sync{account});
  if (!sync_id) return Err(sync_id.error().message());
  ORVEL_TRY_ASSIGN(std::uint64_t peak, measure::rss_kib());
  Instant last_reading = steady_clock::now();
  Instant list_sent = last_reading;
  bool done = false, syncing_seen = false;
  std::optional<std::uint64_t> list_id;
  std::vector<Window> lists, writes;
  std::vector<double> during;
  while (!done || list_id) {
    if (!done && syncing_seen && !list_id) {
      list_sent = steady_clock::now();
      auto id = link.submit(cmd::View{query});
      if (!id) return Err(id.error().message());
      list_id = *id;
    }
    if (steady_clock::now() - last_reading > kMemoryEvery) {
      ORVEL_TRY_ASSIGN(const std::uint64_t sample, measure::rss_kib());
      peak = std::max(peak, sample);
      last_reading = steady_clock::now();
    }
    auto event = link.next(steady_clock::now() + kSyncEventLimit);
    if (!event) return Err(std::string("sync measurement timed out"));
    if (auto* reply = std::get_if<Event::Reply>(&event->v)) {
      if (reply->id == *sync_id) {
        if (!reply->result) return Err(reply->result.error().message());
        const auto* synced = std::get_if<Answer::Synced>(&reply->result->v);
        if (synced == nullptr) return Err(std::string("bad sync result"));
        const auto& d = synced->value;
        link.out() << "sync added=" << d.added << " removed=" << d.removed << " flags=" << d.flags
                   << " pages=" << d.pages
                   << " max_commit_ms=" << measure::fixed(static_cast<double>(d.max_commit_us) / 1000.0, 3) << "\n";
        done = true;
      } else if (list_id && reply->id == *list_id) {
        if (!reply->result) return Err(reply->result.error().message());
        const Instant now = steady_clock::now();
        lists.push_back({list_sent, now});
        during.push_back(measure::ms_between(list_sent, now));
        list_id.reset();
      }
      continue;
    }
    const auto* notice = std::get_if<Event::Notice>(&event->v);
    if (notice == nullptr) continue;
    const auto* a = std::get_if<Notice::Account>(&notice->notice.v);
    if (a == nullptr) continue;
    const auto* syncing = std::get_if<SyncState::Syncing>(&a->state.v);
    if (syncing == nullptr || syncing->pages == 0) continue;
    syncing_seen = true;
    if (a->delta.last_commit) {
      const auto& [began, took] = *a->delta.last_commit;
      writes.push_back({began, began + took});
    }
  }
  times(link.out(), "list_during_sync", during);
  std::vector<double> overlapping;
  for (const auto& l : lists) {
    const bool overlaps =
        std::any_of(writes.begin(), writes.end(), [&](const Window& w) { return l.from < w.to && l.to > w.from; });
    if (overlaps) overlapping.push_back(measure::ms_between(l.from, l.to));
  }
  times(link.out(), "list_overlapping_write", overlapping);
  ORVEL_TRY_ASSIGN(const std::uint64_t last, measure::rss_kib());
  link.out() << "sync_rss_kib_sampled=" << std::max(peak, last) << "\n";
  return {};
}

}  // namespace

Outcome perf(Link& link, Words words, Instant start) {
  ORVEL_TRY_ASSIGN(const PresetId preset, perf_preset(words));
  orvel_api::list::ViewQuery query;
  query.preset = preset;
  query.limit = 64;

  auto first = link.ask_id(cmd::View{query});
  if (!first) return Err(std::move(first).error());
  const auto* page = std::get_if<Answer::View>(&first->second.v);
  if (page == nullptr) return Err(std::string("missing first page"));
  link.out() << "start_to_list_ms=" << measure::fixed(measure::ms_since(start), 3)
             << " conversations=" << page->value.count.total << " rows=" << page->value.rows.size() << "\n";
  const auto key = measure::first_thread(page->value);
  if (!key) return Err(std::string("no visible conversation"));
  ORVEL_TRY(warm(link, *key));

  ORVEL_TRY_ASSIGN(const std::uint64_t samples, perf_samples(words));
  std::vector<double> list, cached_reader;
  for (std::uint64_t i = 0; i < samples; ++i) {
    Instant t0 = steady_clock::now();
    auto l = link.ask_id(cmd::View{query});
    if (!l) return Err(std::move(l).error());
    list.push_back(measure::ms_since(t0));
    t0 = steady_clock::now();
    auto r = link.ask_id(cmd::Reader{*key, std::nullopt});
    if (!r) return Err(std::move(r).error());
    cached_reader.push_back(measure::ms_since(t0));
  }
  times(link.out(), "list", list);
  times(link.out(), "cached_reader", cached_reader);
  ORVEL_TRY_ASSIGN(const std::uint64_t rss, measure::rss_kib());
  link.out() << "idle_rss_kib=" << rss << "\n";

  const auto account = opt(words, "--sync");
  if (!account) return {};
  return sync_phase(link, query, std::string(*account));
}

Outcome perf_measure(Client& client, Words words) {
  ClientLink link(client);
  return perf(link, words, client.started());
}

}  // namespace orvelctl::engine
