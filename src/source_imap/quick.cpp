// The quick plan: a folder caught up at its last checkpoint brought up to
// date from the server's CONDSTORE/QRESYNC data without reading it whole.
// Every plan accounts exactly for the folder's EXISTS count; whenever the
// figures do not add up the answer is "cannot tell" and the pull reads the
// folder in full.

#include "source_imap/quick.hpp"

#include <algorithm>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "orvel_text/ascii.hpp"
#include "source_imap/entry_id.hpp"
#include "source_imap/imap.hpp"

namespace source_imap {

namespace asio = boost::asio;
namespace os = orvel_source;
using orvel_core::Err;

namespace {

// More new messages than this are left to the full read, which pages them.
constexpr uint64_t kMaxQuickNew = 50000;

struct Stored {
  std::string location;
  bool unread;
  bool starred;
};

struct Checkpoint {
  uint32_t uidvalidity;
  uint32_t top;
  uint64_t modseq;
};

std::optional<Checkpoint> read_checkpoint(std::string_view text) {
  const std::size_t first = text.find(':');
  if (first == std::string_view::npos) return std::nullopt;
  const std::size_t second = text.find(':', first + 1);
  if (second == std::string_view::npos || text.find(':', second + 1) != std::string_view::npos)
    return std::nullopt;
  const auto uidvalidity = decimal_u32(text.substr(0, first));
  const auto top = decimal_u32(text.substr(first + 1, second - first - 1));
  const auto modseq = decimal_u64(text.substr(second + 1));
  if (!uidvalidity || !top || !modseq) return std::nullopt;
  return Checkpoint{*uidvalidity, *top, *modseq};
}

bool has_flag(const wire::Value& flags, std::string_view flag) {
  return std::any_of(flags.items.begin(), flags.items.end(),
                     [&](const wire::Value& f) { return orvel_text::ascii_iequals(f.text, flag); });
}

// The UID and FLAGS items of a FETCH response, when it has both.
std::optional<std::pair<uint32_t, const wire::Value*>> uid_and_flags(const wire::Data& data) {
  std::optional<uint32_t> uid;
  const wire::Value* flags = nullptr;
  for (const wire::FetchItem& item : data.items) {
    if (item.name == "UID") uid = decimal_u32(item.value.text);
    if (item.name == "FLAGS" && item.value.kind == wire::Value::Kind::List) flags = &item.value;
  }
  if (!uid || !flags) return std::nullopt;
  return std::pair(*uid, flags);
}

// A number written as entry_id writes it: digits only, without a leading
// zero. Two such texts are the same number only when they are the same text.
bool plain_number(std::string_view text) noexcept {
  if (text.empty() || (text.size() > 1 && text.front() == '0')) return false;
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The number of distinct UIDs under `uidvalidity` among the locations of
// `known` that Imap::locate resolves: the size the stored map would have.
// Locations that share their text up to the UID and write the UID plainly
// name distinct UIDs exactly when they are distinct texts, which the map's
// keys are; so such a folder is counted as it is walked. Any other folder is
// counted through a sort of its UIDs. Whether a folder is the session's is
// looked up once for each run of locations in it.
std::size_t stored_count(const Imap& imap, const KnownFolder& known, uint32_t uidvalidity) {
  std::vector<uint32_t> uids;
  uids.reserve(known.size());
  std::optional<std::string_view> folder;  // the folder of the location last met
  bool listed = false;                     // that folder is the session's
  std::string_view head;                   // the text before the UID of the first location counted
  bool by_text = true;                     // every location counted shares `head` and writes its UID plainly
  for (const auto& [location, flags] : known) {
    const auto parts = split_entry_id(location);
    if (!parts || parts->uidvalidity != uidvalidity) continue;
    if (folder != parts->folder) {
      folder = parts->folder;
      listed = imap.folders.contains(parts->folder);
    }
    if (!listed) continue;
    const std::string_view text(location);
    const std::size_t last = text.rfind(':');
    if (uids.empty()) {
      head = text.substr(0, last);
    } else if (text.substr(0, last) != head) {
      by_text = false;
    }
    if (!plain_number(text.substr(last + 1))) by_text = false;
    uids.push_back(parts->uid);
  }
  if (by_text) return uids.size();
  std::sort(uids.begin(), uids.end());
  return static_cast<std::size_t>(std::unique(uids.begin(), uids.end()) - uids.begin());
}

bool cannot_read_changes(const SourceError& e) {
  return std::holds_alternative<SourceError::Limit>(e.v) ||
         std::holds_alternative<SourceError::Refused>(e.v);
}

}  // namespace

std::vector<std::pair<uint32_t, uint32_t>> quick_ranges(std::span<const uint32_t> uids,
                                                        uint32_t top) {
  std::vector<std::pair<uint32_t, uint32_t>> out;
  if (top == 0) return out;
  uint32_t start = 1;
  bool open = true;
  std::size_t count = 0;
  for (const uint32_t uid : uids) {
    if (uid > top) break;
    if (++count < kQuickRangeUids) continue;
    count = 0;
    if (open) out.emplace_back(start, uid);
    open = uid < top;
    start = uid + 1;
  }
  if (open) out.emplace_back(start, top);
  return out;
}

asio::awaitable<SourceResult<std::optional<Plan>>> Imap::quick_plan_once(
    const Imap& imap, wire::Wire& wire, std::string_view folder, std::string_view checkpoint,
    uint64_t highest_modseq, uint32_t uidvalidity, uint32_t exists) {
  const std::optional<Plan> cannot_tell;
  const std::optional<Checkpoint> at = read_checkpoint(checkpoint);
  if (!at || at->uidvalidity != uidvalidity) co_return cannot_tell;
  const bool gmail = imap.gmail();

  // On Gmail a stored message is re-read by its Gmail entry, which the store
  // must know for each stored location.
  const auto known = imap.known.find(std::string(folder));
  if (gmail && known != imap.known.end()) {
    for (const auto& [location, flags] : known->second) {
      if (!imap.located.contains(location)) co_return cannot_tell;
    }
  }

  Plan plan;
  plan.modseq = highest_modseq;
  plan.folder = std::string(folder);
  plan.uidvalidity = uidvalidity;
  plan.top = at->top;
  const bool modseq_moved = highest_modseq != at->modseq;

  // The stored messages under this UIDVALIDITY, one per UID. A folder with
  // nothing new needs only their number, so the map of them is built only
  // past that check.
  if (!modseq_moved) {
    const std::size_t distinct = known == imap.known.end() ? 0 : stored_count(imap, known->second, uidvalidity);
    if (exists == distinct) co_return std::optional<Plan>(std::move(plan));
  }

  std::map<uint32_t, Stored> stored;
  if (known != imap.known.end()) {
    for (const auto& [location, flags] : known->second) {
      const auto located = imap.locate(location);
      if (!located || std::get<1>(*located) != uidvalidity) continue;
      stored[std::get<2>(*located)] = Stored{location, flags.first, flags.second};
    }
  }
  if (exists > stored.size() && exists - stored.size() > kMaxQuickNew) co_return cannot_tell;

  std::vector<uint32_t> fresh;
  if (stored.size() < exists || (modseq_moved && (imap.qresync || gmail))) {
    const uint32_t from = at->top == UINT32_MAX ? UINT32_MAX : at->top + 1;
    auto found = co_await wire.search_uids("UID SEARCH UID " + std::to_string(from) + ":*");
    if (!found) {
      if (std::holds_alternative<SourceError::Limit>(found.error().v)) co_return cannot_tell;
      co_return Err(std::move(found.error()));
    }
    for (const uint32_t uid : *found) {
      if (uid > at->top) fresh.push_back(uid);
    }
  }
  // Without QRESYNC an expunge cannot be told apart from nothing.
  if (!imap.qresync && stored.size() + fresh.size() != exists) co_return cannot_tell;

  std::vector<uint32_t> reread;
  std::vector<std::pair<uint32_t, uint32_t>> gone_sets;
  if (modseq_moved && at->top != 0) {
    std::vector<uint32_t> uids;
    uids.reserve(stored.size());
    for (const auto& [uid, entry] : stored) uids.push_back(uid);
    for (const auto& [a, b] : quick_ranges(uids, at->top)) {
      std::string text = "UID FETCH " + std::to_string(a) + ":" + std::to_string(b) +
                         " (UID FLAGS) (CHANGEDSINCE " + std::to_string(at->modseq) +
                         (imap.qresync ? " VANISHED)" : ")");
      auto reply = co_await wire.query_inner(text, wire::ReplyMode::Plain);
      if (!reply) {
        if (cannot_read_changes(reply.error())) co_return cannot_tell;
        co_return Err(std::move(reply.error()));
      }
      if (reply->problem) co_return cannot_tell;
      for (const wire::Data& data : reply->data) {
        if (data.kind != wire::Data::Kind::Fetch) continue;
        const auto item = uid_and_flags(data);
        if (!item || item->first < a || item->first > b) continue;
        const auto entry = stored.find(item->first);
        if (entry == stored.end()) continue;
        if (gmail) {
          reread.push_back(item->first);
          continue;
        }
        const bool unread = !has_flag(*item->second, "\\Seen");
        const bool starred = has_flag(*item->second, "\\Flagged");
        if (unread != entry->second.unread || starred != entry->second.starred) {
          plan.prepared.push_back(os::Change::Flags{entry->second.location, unread, starred});
        }
      }
      for (const wire::Vanished& v : reply->vanished) {
        if (!v.earlier) continue;
        for (const auto& [first, last] : v.ranges) {
          const uint32_t x = first == wire::kStar ? at->top : first;
          const uint32_t y = last == wire::kStar ? at->top : last;
          gone_sets.emplace_back(std::min(x, y), std::max(x, y));
        }
      }
    }
  }

  std::vector<std::string> gone;
  for (const auto& [uid, entry] : stored) {
    const bool vanished = std::any_of(gone_sets.begin(), gone_sets.end(), [&](const auto& r) {
      return r.first <= uid && uid <= r.second;
    });
    if (vanished) gone.push_back(entry.location);
  }
  if (stored.size() - gone.size() + fresh.size() != exists) co_return cannot_tell;
  for (std::string& location : gone)
    plan.prepared.push_back(os::Change::RemoveEntry{std::move(location)});

  std::vector<uint32_t> queue = fresh;
  queue.insert(queue.end(), reread.begin(), reread.end());
  std::sort(queue.begin(), queue.end());
  queue.erase(std::unique(queue.begin(), queue.end()), queue.end());
  plan.fetch.assign(queue.rbegin(), queue.rend());
  if (!fresh.empty()) plan.top = std::max(plan.top, *std::max_element(fresh.begin(), fresh.end()));
  co_return std::optional<Plan>(std::move(plan));
}

}  // namespace source_imap
