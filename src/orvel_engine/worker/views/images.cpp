// Image prefetch passes on the owner thread: a pass runs only while fetching
// ahead is allowed, the setting is on and the reported network is neither
// offline, metered nor constrained, and at most once per 250 ms unless forced.
// It looks at the recent inbox mail with an HTML body and starts one
// download task per new image address; the tasks store what they fetch in
// the image cache and tell the owner of each image stored.

#include <atomic>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <limits>

#include "orvel_api/mail_card.hpp"
#include "orvel_core/task/blocking.hpp"
#include "orvel_core/task/runtime.hpp"
#include "orvel_core/time.hpp"
#include "orvel_domain/web.hpp"
#include "orvel_engine/read/brief.hpp"
#include "orvel_engine/worker/views/image_fetch.hpp"
#include "orvel_engine/worker/views/image_prefetch_state.hpp"
#include "orvel_engine/worker/mesh/link.hpp"
#include "orvel_engine/worker/network/connectivity.hpp"
#include "orvel_engine/worker/owner.hpp"
#include "orvel_engine/worker/views/viewer.hpp"
#include "orvel_mail/trackers.hpp"
#include "orvel_store/reading/reader_reads.hpp"

namespace orvel_engine::worker {

using orvel_api::accounts::NetworkPath;

namespace {
namespace image_downloads {

namespace asio = boost::asio;
using image_prefetch::Instant;
using Keys = std::set<std::string, std::less<>>;

constexpr std::int64_t kCandidates = 40;
constexpr std::int64_t kRecentMs = 604800000;  // seven days

// One message's downloads: its addresses, its tracking-pixel keys and the
// bytes its images have taken so far.
struct Job {
  std::vector<std::string> addresses;
  std::shared_ptr<const Keys> pixel_keys;
};

// What one download task holds.
struct Download {
  std::string url;
  std::shared_ptr<image_prefetch::Client> client;
  std::shared_ptr<orvel_store::image_cache::ImageDiskCache> cache;
  orvel_core::task::Semaphore permits;
  std::shared_ptr<orvel_core::task::Guarded<image_prefetch::SharedState>> shared;
  std::shared_ptr<const Keys> pixel_keys;
  std::shared_ptr<std::atomic<std::uint64_t>> bytes;
  bool fixture = false;
  orvel_core::task::Sender<Push> push;
};

bool worth_keeping(std::string_view bytes) {
  return orvel_store::image_cache::is_picture(bytes) && !orvel_store::image_cache::image_too_large(bytes);
}

asio::awaitable<void> download(Download d) {
  auto permit = co_await d.permits.acquire();
  if (!permit || d.bytes->load() >= image_prefetch::kMessageBytes || d.cache->contains(d.url)) {
    d.shared->lock()->pending.erase(d.url);
    co_return;
  }
  auto fetched = co_await image_prefetch::download_one(d.client, d.url, d.fixture, *d.pixel_keys, worth_keeping);
  // An aborted download ends where it is and records nothing: its wait
  // ended with an error, which is no failure of the address.
  const auto cancelled = co_await asio::this_coro::cancellation_state;
  if (cancelled.cancelled() != asio::cancellation_type::none) co_return;
  if (!fetched) {
    image_prefetch::download_failed(*d.shared->lock(), d.url, fetched.error().permanent,
                                    std::chrono::steady_clock::now());
    co_return;
  }
  auto body = std::make_shared<const std::string>(std::move(*fetched));
  const std::uint64_t total = d.bytes->fetch_add(body->size()) + body->size();
  // Past the message's share the image is dropped, but it was no failure.
  if (total <= image_prefetch::kMessageBytes) {
    const auto dims = orvel_store::image_cache::image_size(*body);
    // The blocking call holds its own copies: an aborted task leaves it safe.
    auto put = [cache = d.cache, url = d.url, body, dims]() { return cache->put(url, *body, dims); };
    const bool stored = co_await orvel_core::task::spawn_blocking(std::move(put));
    if (stored) {
      // A closed channel (the engine stops) drops the news.
      Push told(Push::ImageStored{d.url});
      auto sent = co_await d.push.async_send(std::move(told));
      (void)sent;
    }
  }
  image_prefetch::download_ended(*d.shared->lock(), d.url);
}

std::int64_t since_ms(std::int64_t now) {
  return now < std::numeric_limits<std::int64_t>::min() + kRecentMs ? std::numeric_limits<std::int64_t>::min()
                                                                     : now - kRecentMs;
}

}  // namespace image_downloads
}  // namespace

std::set<std::string, std::less<>> Viewer::schedule_images(
    const std::vector<orvel_store::images::PrefetchCandidate>& candidates, bool force) {
  using namespace image_downloads;
  image_prefetch::State& s = prefetcher_.state();
  Keys wanted;
  std::erase_if(s.tasks, [](const orvel_core::task::AbortHandle& t) { return t.is_finished(); });
  knowing::OwnAddresses own;
  std::vector<Job> jobs;
  for (const auto& c : candidates) {
    if (!force && views_.warm_paused(c.account)) continue;
    if (!needs_.fetches(c.account)) continue;
    // Leading alone for long, this server holds its reads ahead.
    if (!force && needs_.mesh_link().joined() && needs_.mesh_link().roles.reads_held()) continue;
    if (!force) {
      std::pair<std::string, std::string> key(c.account, c.message);
      if (s.seen.contains(key)) continue;
      if (s.seen.size() > 2047) s.seen.clear();
      s.seen.insert(std::move(key));
    }
    if (knowing::doubted(owner_.store(), own, c.account, c.message, c.author,
                         c.endpoint ? std::optional<std::string_view>(*c.endpoint) : std::nullopt, c.preview))
      continue;
    auto html = owner_.store().reader_reads().html_bundle(c.account, c.conversation, c.message, orvel_store::HtmlOptions{});
    if (!html || !*html) continue;
    auto found = orvel_mail::trackers::extract_remote_images((*html)->html);
    if (found.images.empty()) continue;
    auto pixels = std::make_shared<Keys>();
    for (const auto& p : found.trackers)
      if (auto k = orvel_domain::url_key(p)) pixels->insert(std::move(*k));
    std::vector<std::string> fetchable;
    for (auto& a : found.images)
      if (image_prefetch::allowed(a, s.fixture) && !image_prefetch::refused(a, *pixels) && !s.cache->contains(a))
        fetchable.push_back(std::move(a));
    std::vector<std::string> chosen;
    {
      auto shared = s.shared->lock();
      const Instant now = std::chrono::steady_clock::now();
      image_prefetch::prune_fails(*shared, now);
      chosen = image_prefetch::select_images(*shared, fetchable, now, force ? &wanted : nullptr);
    }
    if (!chosen.empty()) jobs.push_back(Job{std::move(chosen), std::move(pixels)});
  }
  if (jobs.empty()) return wanted;
  auto client = prefetcher_.client();
  auto* rt = orvel_core::task::Runtime::current();
  if (!client || !rt) {
    auto shared = s.shared->lock();
    for (const auto& j : jobs)
      for (const auto& a : j.addresses) shared->pending.erase(a);
    return wanted;
  }
  for (auto& j : jobs) {
    auto bytes = std::make_shared<std::atomic<std::uint64_t>>(0);
    for (auto& a : j.addresses) {
      Download d{std::move(a), client, s.cache, s.permits, s.shared,
                 j.pixel_keys, bytes, s.fixture, needs_.push_sender()};
      auto handle = orvel_core::task::spawn(rt->executor(), download(std::move(d)));
      s.tasks.push_back(handle.abort_handle());
    }
  }
  return wanted;
}

void Viewer::prefetch_images(bool force) {
  if (!owner_.settings().prefetch || !prefetcher_.auto_images()) return;
  const NetworkPath path = needs_.connectivity().reported_network();
  if (path == NetworkPath::Offline || path == NetworkPath::Metered || path == NetworkPath::Constrained) {
    prefetcher_.cancel();
    return;
  }
  if (!prefetcher_.begin_pass(force, std::chrono::steady_clock::now())) return;
  auto candidates = orvel_store::images::image_prefetch_candidates(
      owner_.store().connection(), image_downloads::since_ms(orvel_core::time::now_ms()),
      image_downloads::kCandidates);
  if (!candidates) return;
  schedule_images(*candidates, false);
}

void Viewer::set_auto_images(bool on) {
  prefetcher_.set_auto_images(owner_.profile(), on);
  if (on)
    prefetch_images(true);
  else
    needs_.stop_waiting_for_images();
}

}  // namespace orvel_engine::worker
