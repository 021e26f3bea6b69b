// Reading the header and structure of a set of messages of one folder into
// their changes. Messages are asked for 8 at a time; a batch that fails or
// leaves messages out is halved until the troublesome message stands alone,
// which is then asked for with fewer items and, failing that, recorded as
// unreadable, so one bad message never costs the page.

#include "source_imap/fetch.hpp"

#include "orvel_core/time.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <string>
#include <variant>
#include <vector>

#include "orvel_source/unreadable.hpp"
#include "source_imap/common.hpp"
#include "source_imap/entry_id.hpp"
#include "source_imap/imap.hpp"
#include "source_imap/mime/header.hpp"
#include "source_imap/steps.hpp"

namespace source_imap {

namespace os = orvel_source;
using orvel_core::Err;

namespace fetch {

bool retryable(const SourceError& error) {
  return os::unreadable(error).has_value() ||
         std::holds_alternative<SourceError::Offline>(error.v) ||
         std::holds_alternative<SourceError::Refused>(error.v);
}

const wire::FetchItem* item(const wire::Data& data, std::string_view name) {
  for (const wire::FetchItem& i : data.items) {
    if (i.name == name) return &i;
  }
  return nullptr;
}

std::optional<uint32_t> uid_of(const wire::Data& data) {
  const wire::FetchItem* uid = item(data, "UID");
  if (uid == nullptr) return std::nullopt;
  return decimal_u32(uid->value.text);
}

bool has_header(const wire::Data& data) {
  return std::any_of(data.items.begin(), data.items.end(), [](const wire::FetchItem& i) {
    return i.name == "BODY[HEADER]" && (!i.origin || *i.origin == 0) &&
           i.value.kind != wire::Value::Kind::Nil;
  });
}

}  // namespace fetch

namespace {

constexpr std::size_t kHeaderBatch = 8;
constexpr std::string_view kBatchItems =
    "UID FLAGS INTERNALDATE RFC822.SIZE BODYSTRUCTURE BODY.PEEK[HEADER]<0.262145>";
constexpr std::array<std::string_view, 2> kRetryItems = {
    "UID FLAGS INTERNALDATE BODY.PEEK[HEADER]<0.262145>", "UID FLAGS"};

std::string fetch_text(std::span<const uint32_t> uids, std::string_view items) {
  std::string text = "UID FETCH " + uid_set(uids) + " (";
  text += items;
  text += ')';
  return text;
}

// The header reader's own reasons get the place where they were found.
void place_reasons(std::vector<os::Change>& changes) {
  struct Placed {
    std::string_view reason, place;
  };
  static constexpr std::array<Placed, 3> kPlaces = {{
      {mime::kUnreadableStructure, "IMAP FETCH BODYSTRUCTURE: media type"},
      {mime::kUnreadableHeader, "IMAP FETCH HEADER: header fields"},
      {mime::kHeaderTooLarge, "IMAP FETCH HEADER: prefix limit"},
  }};
  for (os::Change& c : changes) {
    auto* problem = std::get_if<os::Change::Problem>(&c.v);
    if (problem == nullptr) continue;
    for (const Placed& p : kPlaces) {
      if (problem->reason == p.reason) {
        problem->reason += " at ";
        problem->reason += p.place;
        break;
      }
    }
  }
}

// What a failed batch says about its trouble.
std::optional<std::string> detail_of(const SourceError& error) {
  if (const auto* p = std::get_if<SourceError::Provider>(&error.v)) return p->value.reason.str();
  if (std::holds_alternative<SourceError::Offline>(error.v)) return "incomplete response";
  if (std::holds_alternative<SourceError::Protocol>(error.v)) return "unexpected response";
  if (std::holds_alternative<SourceError::Refused>(error.v)) return "command refused";
  return std::nullopt;
}

// One call's working state.
struct HeaderRun {
  const Imap& imap;
  State& state;
  std::string_view folder;
  const Folder& record;
  uint32_t uidvalidity;
  Imap::MessageChanges out;
  bool too_large = false;
  std::optional<std::string> detail;

  Pending<void> reconnect() {
    co_return co_await Imap::reconnect(imap, state.wire, record.name, uidvalidity);
  }

  SourceResult<std::vector<os::Change>> read(const wire::Data& data) const {
    return mime::header(imap.trusted_domain, imap.account, folder, uidvalidity, data.items);
  }

  Pending<void> batch(std::vector<std::vector<uint32_t>>& stack, std::vector<uint32_t> uids) {
    too_large = false;
    auto reply =
        co_await state.wire.query_inner(fetch_text(uids, kBatchItems), wire::ReplyMode::Inventory);
    if (reply) {
      detail = reply->problem ? std::optional<std::string>(*reply->problem) : std::nullopt;
      for (const wire::Data& data : reply->data) {
        if (data.kind != wire::Data::Kind::Fetch) continue;
        const std::optional<uint32_t> uid = fetch::uid_of(data);
        if (!uid || fetch::item(data, "FLAGS") == nullptr) continue;
        if (std::find(uids.begin(), uids.end(), *uid) == uids.end()) continue;
        if (fetch::item(data, "BODYSTRUCTURE") == nullptr || !fetch::has_header(data)) continue;
        auto changes = read(data);
        if (!changes) co_return Err(std::move(changes).error());
        place_reasons(*changes);
        out.insert_or_assign(*uid, std::move(*changes));
      }
    } else {
      SourceError e = std::move(reply).error();
      if (!fetch::retryable(e)) co_return Err(std::move(e));
      too_large = std::holds_alternative<SourceError::Limit>(e.v);
      detail = detail_of(e);
      auto again = co_await reconnect();
      if (!again) co_return again;
    }

    std::vector<uint32_t> missing;
    for (const uint32_t uid : uids) {
      if (!out.contains(uid)) missing.push_back(uid);
    }
    if (missing.empty()) co_return orvel_core::Result<void, SourceError>();
    if (uids.size() >= 2) {
      const std::size_t first = (missing.size() + 1) / 2;
      if (missing.size() > first)
        stack.emplace_back(missing.begin() + static_cast<std::ptrdiff_t>(first), missing.end());
      missing.resize(first);
      stack.push_back(std::move(missing));
      co_return orvel_core::Result<void, SourceError>();
    }
    co_return co_await single(uids.front());
  }

  Pending<void> single(uint32_t uid) {
    co_await stage("IMAP FETCH single-message retry");
    const std::vector<uint32_t> one(1, uid);
    std::optional<std::vector<os::Change>> changes;
    for (const std::string_view items : kRetryItems) {
      auto reply =
          co_await state.wire.query_inner(fetch_text(one, items), wire::ReplyMode::Inventory);
      if (!reply) {
        SourceError e = std::move(reply).error();
        if (!fetch::retryable(e)) co_return Err(std::move(e));
        auto again = co_await reconnect();
        if (!again) co_return again;
        continue;
      }
      if (!detail && reply->problem) detail = std::string(*reply->problem);
      const bool header_needed = items != kRetryItems.back();
      for (const wire::Data& data : reply->data) {
        if (data.kind != wire::Data::Kind::Fetch || fetch::uid_of(data) != uid) continue;
        if (fetch::item(data, "FLAGS") == nullptr || (header_needed && !fetch::has_header(data)))
          continue;
        auto read_now = read(data);
        if (!read_now) co_return Err(std::move(read_now).error());
        changes = std::move(*read_now);
        break;
      }
      if (changes) break;
    }

    if (!changes) {
      auto found = co_await state.wire.query_inner("UID SEARCH UID " + std::to_string(uid),
                                                   wire::ReplyMode::Inventory);
      SourceResult<std::vector<uint32_t>> uids =
          found ? std::move(*found).uids()
                : SourceResult<std::vector<uint32_t>>(Err(std::move(found).error()));
      if (uids) {
        if (uids->empty()) co_return orvel_core::Result<void, SourceError>();  // expunged meanwhile
      } else {
        SourceError e = std::move(uids).error();
        if (!os::unreadable(e) && !std::holds_alternative<SourceError::Refused>(e.v))
          co_return Err(std::move(e));
        auto again = co_await reconnect();
        if (!again) co_return again;
      }
    }

    std::string text = too_large ? "messageTooLarge" : "unreadableMessage";
    text += " at IMAP FETCH metadata: ";
    text += detail      ? *detail
            : too_large ? "response limit"
            : changes   ? "metadata"
                        : "UID or payload missing";
    const std::string entry = entry_id(folder, uidvalidity, uid);
    if (changes) {
      std::erase_if(*changes, [](const os::Change& c) {
        return std::holds_alternative<os::Change::Problem>(c.v);
      });
      changes->push_back(os::Change::Problem{entry, std::move(text)});
    } else {
      changes =
          os::unreadable_entry(entry, entry + ":t", orvel_core::time::now_ms(), {std::string(folder)}, text);
    }
    out.insert_or_assign(uid, std::move(*changes));
    co_return orvel_core::Result<void, SourceError>();
  }
};

}  // namespace

Pending<Imap::MessageChanges> Imap::fetch_headers(const Imap& imap, State& state,
                                                  std::string_view folder, uint32_t uidvalidity,
                                                  std::span<const uint32_t> uids) {
  const auto record = imap.folders.find(std::string(folder));
  if (record == imap.folders.end()) co_return Err(SourceError(SourceError::Gone{}));
  HeaderRun run{imap, state, folder, record->second, uidvalidity, {}, false, std::nullopt};
  for (std::size_t at = 0; at < uids.size(); at += kHeaderBatch) {
    const auto chunk = uids.subspan(at, std::min(kHeaderBatch, uids.size() - at));
    std::vector<std::vector<uint32_t>> stack;
    stack.emplace_back(chunk.begin(), chunk.end());
    while (!stack.empty()) {
      std::vector<uint32_t> batch = std::move(stack.back());
      stack.pop_back();
      auto done = co_await run.batch(stack, std::move(batch));
      if (!done) co_return Err(std::move(done).error());
    }
  }
  co_return std::move(run.out);
}

}  // namespace source_imap
