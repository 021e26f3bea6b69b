// The recent window and the full inventory of a folder pass.

#include "source_imap/inventory.hpp"

#include "orvel_core/time.hpp"

#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "orvel_source/unreadable.hpp"
#include "source_imap/common.hpp"
#include "source_imap/entry_id.hpp"
#include "source_imap/steps.hpp"

namespace source_imap {

namespace os = orvel_source;
using orvel_core::Err;

namespace {

constexpr int64_t kRecentMs = 1814400000;  // 21 days

bool names_reason(const SourceError& e) { return os::unreadable(e).has_value(); }

// The UIDs of a reply's FETCH responses.
std::vector<uint32_t> fetched_uids(const wire::Reply& reply) {
  std::vector<uint32_t> uids;
  for (const wire::Data& data : reply.data) {
    if (data.kind != wire::Data::Kind::Fetch) continue;
    for (const wire::FetchItem& item : data.items) {
      if (item.name != "UID") continue;
      if (const auto uid = decimal_u32(item.value.text)) uids.push_back(*uid);
      break;
    }
  }
  return uids;
}

}  // namespace

Pending<std::optional<Plan>> recent_plan(const Imap& imap, State& state, std::string_view folder,
                                         uint32_t uidvalidity, uint32_t exists) {
  using Out = std::optional<Plan>;
  const auto known = imap.known.find(std::string(folder));
  if (exists <= kInventoryWindow || state.window || (known != imap.known.end() && !known->second.empty()))
    co_return Out();
  const std::string day = imap_day(orvel_core::time::now_ms() - kRecentMs);
  co_await stage("IMAP SEARCH recent");
  auto reply = co_await state.wire.query_inner("UID SEARCH SINCE " + day, wire::ReplyMode::Inventory);
  orvel_core::Result<std::vector<uint32_t>, SourceError> found =
      reply ? std::move(*reply).uids() : Err(std::move(reply).error());
  if (!found) {
    if (!names_reason(found.error()) && !std::holds_alternative<SourceError::Refused>(found.error().v))
      co_return Err(std::move(found).error());
    auto replaced =
        co_await Imap::reconnect(imap, state.wire, imap.folders.at(std::string(folder)).name, uidvalidity);
    if (!replaced) co_return Err(std::move(replaced).error());
    co_return Out();
  }
  std::vector<uint32_t> uids = std::move(*found);
  std::sort(uids.begin(), uids.end());
  uids.erase(std::unique(uids.begin(), uids.end()), uids.end());
  if (uids.empty() || uids.size() >= exists) co_return Out();
  Plan plan;
  plan.folder = std::string(folder);
  plan.uidvalidity = uidvalidity;
  plan.top = uids.back();
  state.window.emplace(std::string(folder), uidvalidity, uids);
  auto ordered = co_await Imap::arrival_order(imap, state.wire, folder, uidvalidity, uids);
  if (!ordered) co_return Err(std::move(ordered).error());
  plan.fetch.assign(uids.begin(), uids.end());
  co_return Out(std::move(plan));
}

Pending<Plan> inventory_plan(const Imap& imap, State& state, std::string_view folder, uint32_t uidvalidity,
                             uint32_t exists) {
  const Folder& record = imap.folders.at(std::string(folder));
  std::set<uint32_t> inventory;
  std::optional<os::ProviderFailure> problem;
  const auto record_problem = [&](std::string_view item) {
    if (problem) return;
    SourceError e = reply_problem("IMAP SEARCH inventory", item);
    if (auto* p = std::get_if<SourceError::Provider>(&e.v)) problem = std::move(p->value);
  };

  for (uint64_t first = 1; first <= exists; first += kInventoryWindow) {
    const auto chunk_end = static_cast<uint32_t>(std::min<uint64_t>(exists, first + kInventoryWindow - 1));
    auto lo = static_cast<uint32_t>(first);
    uint32_t size = kInventoryWindow;
    uint32_t hi = std::min(chunk_end, lo + size - 1);
    uint32_t attempts = 0;
    bool by_position = false;
    // A window read in full: on to the next one, twice as large.
    const auto advance = [&]() {
      if (hi == chunk_end) return false;
      lo = hi + 1;
      size = std::min(kInventoryWindow, size * 2);
      hi = std::min(chunk_end, lo + size - 1);
      return true;
    };
    // A window that could not be read: half of it, or the one position again.
    const auto narrow = [&]() {
      if (lo < hi) {
        size = (hi - lo) - (hi - lo) / 2;
        hi = std::min(chunk_end, lo + size - 1);
      }
    };
    for (;;) {
      if (attempts >= kInventoryCommands) {
        // The server keeps failing this chunk: what was not read stays out
        // of the inventory, which then cannot remove anything.
        record_problem("UID");
        break;
      }
      if (!by_position) {
        co_await stage("IMAP SEARCH inventory", os::download::Counts{lo - 1, exists});
        if (attempts >= kInventorySearches) {
          hi = chunk_end;
          by_position = true;
          continue;
        }
        ++attempts;
        const std::string text = lo == 1 && hi == exists
                                     ? std::string("UID SEARCH ALL")
                                     : "UID SEARCH " + std::to_string(lo) + ":" + std::to_string(hi) + " ALL";
        auto reply = co_await state.wire.query_inner(text, wire::ReplyMode::Inventory);
        orvel_core::Result<std::vector<uint32_t>, SourceError> uids =
            reply ? std::move(*reply).uids() : Err(std::move(reply).error());
        if (uids) {
          if (uids->size() != hi - lo + 1) record_problem("UID");
          inventory.insert(uids->begin(), uids->end());
          if (!advance()) break;
          continue;
        }
        if (!names_reason(uids.error())) co_return Err(std::move(uids).error());
        auto replaced = co_await Imap::reconnect(imap, state.wire, record.name, uidvalidity);
        if (!replaced) co_return Err(std::move(replaced).error());
        if (lo < hi) {
          narrow();
        } else {
          by_position = true;
        }
        continue;
      }
      // Read by position.
      ++attempts;
      co_await stage("IMAP FETCH position", os::download::Counts{lo - 1, exists});
      auto reply = co_await state.wire.query_inner(
          "FETCH " + std::to_string(lo) + ":" + std::to_string(hi) + " (UID FLAGS)", wire::ReplyMode::Plain);
      if (reply) {
        const std::vector<uint32_t> uids = fetched_uids(*reply);
        if (uids.size() == hi - lo + 1) {
          inventory.insert(uids.begin(), uids.end());
          if (!advance()) break;
          // Back to searching while the chunk has searches left.
          by_position = attempts >= kInventorySearches;
          if (by_position) hi = chunk_end;
          continue;
        }
      } else {
        if (!names_reason(reply.error())) co_return Err(std::move(reply).error());
        auto replaced = co_await Imap::reconnect(imap, state.wire, record.name, uidvalidity);
        if (!replaced) co_return Err(std::move(replaced).error());
      }
      narrow();
    }
  }
  if (inventory.size() != exists) record_problem("UID count");

  Plan plan;
  plan.folder = std::string(folder);
  plan.uidvalidity = uidvalidity;
  plan.top = inventory.empty() ? 0 : *inventory.rbegin();
  const bool gmail = imap.gmail();
  const auto known = imap.known.find(std::string(folder));
  if (known != imap.known.end()) {
    for (const auto& [location, flags] : known->second) {
      auto located = imap.locate(location);
      if (!located) co_return Err(std::move(located).error());
      const auto [at, v, uid] = *located;
      if (v == uidvalidity && inventory.contains(uid)) {
        if (!gmail || imap.located.contains(location)) inventory.erase(uid);
        continue;
      }
      if (!problem) plan.prepared.push_back(os::Change::RemoveEntry{location});
    }
  }
  std::vector<uint32_t> queue(inventory.begin(), inventory.end());
  if (auto window = std::exchange(state.window, std::nullopt)) {
    const auto& [wfolder, wv, wuids] = *window;
    if (wfolder == folder && wv == uidvalidity) {
      std::erase_if(queue, [&](uint32_t uid) { return std::binary_search(wuids.begin(), wuids.end(), uid); });
    }
  }
  if (queue.size() > kUnorderedPlan) {
    auto ordered = co_await Imap::arrival_order(imap, state.wire, folder, uidvalidity, queue);
    if (!ordered) co_return Err(std::move(ordered).error());
  }
  plan.fetch.assign(queue.begin(), queue.end());
  plan.problem = std::move(problem);
  co_return plan;
}

}  // namespace source_imap
