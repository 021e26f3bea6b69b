// The server search of one folder: an IMAP UID SEARCH, or Gmail's raw search
// in the All Mail folder, answering the entry ids of the newest matches.

#include "source_imap/search.hpp"

#include <algorithm>
#include <array>
#include <span>
#include <string>
#include <vector>

#include "source_imap/entry_id.hpp"
#include "source_imap/imap.hpp"

namespace source_imap {

namespace os = orvel_source;
using orvel_core::Err;

namespace {

constexpr uint64_t kLimitCeiling = 1000;
constexpr std::size_t kGmailIdChunk = 64;
constexpr std::string_view kGmailExclusion = "-in:inbox -in:spam -in:trash -in:sent -in:drafts";
constexpr int64_t kMsPerDay = 86400000;
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

struct CivilDate {
  int64_t year;
  unsigned month;  // 1..12
  unsigned day;    // 1..31
};

// The proleptic Gregorian date of a day counted from 1970-01-01.
CivilDate civil_from_days(int64_t z) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return CivilDate{m <= 2 ? y + 1 : y, m, d};
}

// Appends one key per term; false when a term cannot be quoted.
bool add_terms(std::vector<std::string>& keys, std::string_view name,
               const std::vector<std::string>& terms) {
  for (const std::string& term : terms) {
    auto quoted = search_quoted(term);
    if (!quoted) return false;
    keys.push_back(std::string(name) + " " + *quoted);
  }
  return true;
}

}  // namespace

std::optional<std::string> search_quoted(std::string_view term) {
  if (term.empty()) return std::nullopt;
  std::string out = "\"";
  for (const char c : term) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x80 || byte < 0x20 || byte == 0x7F) return std::nullopt;
    if (c == '\\' || c == '"') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

std::string search_date(int64_t instant_ms) {
  int64_t day = instant_ms / kMsPerDay;
  if (instant_ms % kMsPerDay < 0) --day;
  const CivilDate date = civil_from_days(day);
  return std::to_string(date.day) + "-" + std::string(kMonths[date.month - 1]) + "-" +
         std::to_string(date.year);
}

std::optional<std::string> search_keys(const os::RemoteQuery& query) {
  std::vector<std::string> keys;
  if (!add_terms(keys, "TEXT", query.words) || !add_terms(keys, "FROM", query.from) ||
      !add_terms(keys, "TO", query.to) || !add_terms(keys, "SUBJECT", query.subject)) {
    return std::nullopt;
  }
  if (query.before) keys.push_back("BEFORE " + search_date(*query.before));
  if (query.after) keys.push_back("SINCE " + search_date(*query.after));
  if (query.unread) keys.push_back(*query.unread ? "UNSEEN" : "SEEN");
  if (query.starred) keys.push_back(*query.starred ? "FLAGGED" : "UNFLAGGED");
  if (keys.empty()) return "ALL";
  std::string joined = keys.front();
  for (std::size_t i = 1; i < keys.size(); ++i) joined += " " + keys[i];
  return joined;
}

Pending<os::SearchPage> Imap::server_search(os::RemoteQuery query) {
  if (!query.folder) co_return Err(SourceError(SourceError::Unsupported{}));
  const auto found = folders.find(*query.folder);
  if (found == folders.end()) co_return Err(SourceError(SourceError::Gone{}));
  const Folder& folder = found->second;
  const std::optional<std::string> keys = search_keys(query);
  if (!keys) co_return Err(SourceError(SourceError::Unsupported{}));

  auto state = co_await lock_state();
  auto examined = co_await state->wire.examine(folder.name);
  if (!examined) co_return Err(std::move(examined.error()));
  const uint32_t uidvalidity = examined->first;

  std::vector<uint32_t> uids;
  if (folder.all_mail && query.box_only) {
    auto reply = co_await state->wire.gmail_command("UID SEARCH X-GM-RAW \"" +
                                                    std::string(kGmailExclusion) + "\" " + *keys);
    if (!reply) co_return Err(std::move(reply.error()));
    auto found_uids = std::move(*reply).uids();
    if (!found_uids) co_return Err(std::move(found_uids.error()));
    uids = std::move(*found_uids);
  } else {
    auto found_uids = co_await state->wire.search_uids("UID SEARCH " + *keys);
    if (!found_uids) co_return Err(std::move(found_uids.error()));
    uids = std::move(*found_uids);
  }
  // The selected folder is no longer the one a kept plan was made in.
  state->plan.reset();

  std::sort(uids.begin(), uids.end());
  const uint64_t limit = query.limit == 0 ? 1 : std::min(query.limit, kLimitCeiling);
  const std::size_t kept_count = static_cast<std::size_t>(std::min<uint64_t>(limit, uids.size()));
  std::vector<uint32_t> kept(uids.rbegin(),
                             uids.rbegin() + static_cast<std::ptrdiff_t>(kept_count));

  os::SearchPage page;
  page.complete = uids.size() <= limit;
  if (gmail()) {
    for (std::size_t at = 0; at < kept.size(); at += kGmailIdChunk) {
      const std::span<const uint32_t> chunk =
          std::span<const uint32_t>(kept).subspan(at, std::min(kGmailIdChunk, kept.size() - at));
      auto rows = co_await state->wire.gmail_messages(chunk);
      if (!rows) co_return Err(std::move(rows.error()));
      for (const wire::GmailMessage& row : *rows) {
        if (std::find(chunk.begin(), chunk.end(), row.uid) != chunk.end()) {
          page.ids.push_back(gmail_entry_id(account, row.msgid));
        }
      }
    }
  } else {
    for (const uint32_t uid : kept) page.ids.push_back(entry_id(*query.folder, uidvalidity, uid));
  }
  co_return page;
}

}  // namespace source_imap
