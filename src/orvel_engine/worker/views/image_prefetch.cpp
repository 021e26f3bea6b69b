// The image prefetcher's own state: the setting file, the pass throttle,
// cancelling, and the address rules (image_prefetch.hpp).

#include "orvel_engine/worker/views/image_prefetch.hpp"

#include <unistd.h>

#include <fstream>
#include <sstream>
#include <system_error>

#include "orvel_domain/web.hpp"
#include "orvel_engine/worker/views/image_fetch.hpp"
#include "orvel_engine/worker/views/image_prefetch_state.hpp"
#include "orvel_mail/trackers.hpp"

namespace orvel_engine::worker::image_prefetch {

namespace {

constexpr auto kPassGap = std::chrono::milliseconds(250);
constexpr std::string_view kSetting = "image-auto";

std::string_view trimmed(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(" \t\r\n\f\v");
  return s.substr(first, last - first + 1);
}

}  // namespace

bool auto_from(std::string_view text) {
  const auto t = trimmed(text);
  return !(t == "false" || t == "0");
}

FailState failed(const FailState* before, bool permanent, Instant now) {
  const std::uint8_t failures = before ? (before->failures == 255 ? 255 : before->failures + 1) : 1;
  const auto wait = failures == 1 ? std::chrono::seconds(300)
                    : failures == 2 ? std::chrono::seconds(1800)
                                    : std::chrono::seconds(86400);
  return FailState{now + wait, permanent || failures >= 3, failures};
}

void prune_fails(SharedState& s, Instant now) {
  if (s.fails.size() <= kFailsKept) return;
  std::erase_if(s.fails, [&](const auto& e) { return e.second.permanent || e.second.until <= now; });
  if (s.fails.size() > kFailsKept) s.fails.clear();
}

std::vector<std::string> select_images(SharedState& s, const std::vector<std::string>& addresses, Instant now,
                                       std::set<std::string, std::less<>>* wanted) {
  std::vector<std::string> chosen;
  for (const auto& a : addresses) {
    // A waiting arrival hears of every image, even one fetched elsewhere.
    if (wanted) wanted->insert(a);
    if (chosen.size() >= kImagesPerMessage) continue;
    if (s.pending.contains(a)) continue;
    if (auto f = s.fails.find(a); f != s.fails.end() && (f->second.permanent || f->second.until > now)) continue;
    s.pending.insert(a);
    chosen.push_back(a);
  }
  return chosen;
}

void download_failed(SharedState& s, const std::string& address, bool permanent, Instant now) {
  s.pending.erase(address);
  auto before = s.fails.find(address);
  FailState next = failed(before == s.fails.end() ? nullptr : &before->second, permanent, now);
  s.fails.insert_or_assign(address, next);
}

void download_ended(SharedState& s, const std::string& address) {
  s.pending.erase(address);
  s.fails.erase(address);
}

ImagePrefetch::ImagePrefetch() : s_(std::make_unique<State>()) {}
ImagePrefetch::~ImagePrefetch() {
  if (s_) cancel();
}
ImagePrefetch::ImagePrefetch(ImagePrefetch&&) noexcept = default;
ImagePrefetch& ImagePrefetch::operator=(ImagePrefetch&&) noexcept = default;

void ImagePrefetch::open(const std::filesystem::path& profile, bool fixture) {
  s_->fixture = fixture;
  s_->cache = orvel_store::image_cache::ImageDiskCache::open(profile);
  std::ifstream in(profile / kSetting, std::ios::binary);
  if (!in) {
    s_->auto_images = true;
    return;
  }
  std::ostringstream text;
  text << in.rdbuf();
  s_->auto_images = in.bad() ? true : auto_from(text.str());
}

bool ImagePrefetch::auto_images() const { return s_->auto_images; }

void ImagePrefetch::set_auto_images(const std::filesystem::path& profile, bool on) {
  s_->auto_images = on;
  // Replaced whole, so that a crash leaves the old setting or the new one.
  const auto tmp = profile / (std::string(kSetting) + "." + std::to_string(::getpid()) + ".tmp");
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << (on ? "1\n" : "0\n");
  }
  std::error_code ec;
  std::filesystem::rename(tmp, profile / kSetting, ec);
  if (ec) std::filesystem::remove(tmp, ec);
  if (on) {
    s_->seen.clear();
    s_->last_pass.reset();
  } else {
    cancel();
  }
}

void ImagePrefetch::forget_message(std::string_view account, std::string_view message) {
  s_->seen.erase(std::pair<std::string, std::string>(account, message));
  s_->last_pass.reset();
}

void ImagePrefetch::cancel() {
  for (auto& t : s_->tasks) t.abort();
  s_->tasks.clear();
  s_->shared->lock()->pending.clear();
}

bool ImagePrefetch::begin_pass(bool force, std::chrono::steady_clock::time_point now) {
  if (!force && s_->last_pass && now - *s_->last_pass < kPassGap) return false;
  s_->last_pass = now;
  return true;
}

std::shared_ptr<Client> ImagePrefetch::client() {
  if (s_->client) return s_->client;
  if (s_->client_failed) return nullptr;
  s_->client = make_client(ClientOptions{.fixture = s_->fixture, .test_ca = s_->test_ca});
  if (!s_->client) s_->client_failed = true;
  return s_->client;
}

bool allowed(std::string_view url, bool fixture) {
  if (!fixture) return orvel_domain::web_target(url).has_value();
  constexpr std::string_view kScheme = "https://";
  if (!url.starts_with(kScheme)) return false;
  std::string_view host = url.substr(kScheme.size());
  host = host.substr(0, host.find_first_of("/?#"));
  // A port is cut off; the colons of a bracketed address are not one.
  const auto colon = host.rfind(':');
  const auto bracket = host.rfind(']');
  if (colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket))
    host = host.substr(0, colon);
  return host == "localhost" || host == "127.0.0.1" || host == "[::1]";
}

bool refused(std::string_view url, const std::set<std::string, std::less<>>& pixel_keys) {
  const auto key = orvel_domain::url_key(url);
  return !key || orvel_mail::trackers::is_tracker(*key) || pixel_keys.contains(*key);
}

}  // namespace orvel_engine::worker::image_prefetch
