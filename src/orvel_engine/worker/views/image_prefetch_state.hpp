#pragma once

// What the image prefetcher keeps (image_prefetch.hpp): the messages looked
// at, the last pass, and the addresses scheduled or failed, which it shares
// with its downloads under one mutex.

#include <chrono>
#include <filesystem>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "orvel_core/task/guarded.hpp"
#include "orvel_core/task/spawn.hpp"
#include "orvel_core/task/sync.hpp"
#include "orvel_store/image_cache.hpp"
#include "orvel_engine/worker/views/image_prefetch.hpp"

namespace orvel_engine::worker::image_prefetch {

using Instant = std::chrono::steady_clock::time_point;

// Why an address is not tried again yet.
struct FailState {
  Instant until;
  bool permanent = false;
  std::uint8_t failures = 0;  // in a row, up to 255
};

struct SharedState {
  std::set<std::string, std::less<>> pending;  // scheduled and not yet finished
  std::map<std::string, FailState, std::less<>> fails;
};

// The failure after `before` at `now`: tried again after 5 minutes, then 30,
// then a day; never again after a third failure or a permanent one.
FailState failed(const FailState* before, bool permanent, Instant now);

// Addresses kept in `fails` before it is pruned.
inline constexpr std::size_t kFailsKept = 2048;
// Images downloaded per message.
inline constexpr std::size_t kImagesPerMessage = 48;
// The most the images of one message may take together.
inline constexpr std::uint64_t kMessageBytes = 12582912;
// Downloads at once.
inline constexpr std::size_t kDownloads = 4;

// Before a message is scheduled: a grown `fails` loses its permanent and
// expired entries, and is emptied when still too large.
void prune_fails(SharedState& s, Instant now);

// Of one message's `addresses` (those that may be fetched and are not
// cached, in the order found), the ones to download now, each marked
// pending: at most 48, none pending already or waiting after a failure.
// With `wanted`, every address is added to it first, downloaded or not.
std::vector<std::string> select_images(SharedState& s, const std::vector<std::string>& addresses, Instant now,
                                       std::set<std::string, std::less<>>* wanted);

// A download ended: no longer pending; a failure counted towards giving the
// address up, a success forgets earlier failures.
void download_failed(SharedState& s, const std::string& address, bool permanent, Instant now);
void download_ended(SharedState& s, const std::string& address);

// The setting's text read: on unless it says "false" or "0".
bool auto_from(std::string_view text);

struct State {
  std::vector<orvel_core::task::AbortHandle> tasks;
  std::optional<Instant> last_pass;
  std::shared_ptr<orvel_store::image_cache::ImageDiskCache> cache;  // opened with the profile
  orvel_core::task::Semaphore permits{kDownloads};
  std::shared_ptr<orvel_core::task::Guarded<SharedState>> shared =
      std::make_shared<orvel_core::task::Guarded<SharedState>>();
  std::set<std::pair<std::string, std::string>, std::less<>> seen;  // (account, message)
  // The authorities a test profile trusts; nothing in the engine sets it, so
  // a test profile fetches nothing unless its test gives it one.
  std::optional<std::filesystem::path> test_ca;
  std::shared_ptr<Client> client;
  bool auto_images = true;
  bool fixture = false;
  bool client_failed = false;
};

}  // namespace orvel_engine::worker::image_prefetch
