// The order in which a folder's messages arrived, the inventory searches of
// the folder pass, and reading a list of UIDs with the server's reader.
// UIDs alone do not give the arrival order: a message copied or restored
// into a folder gets a new, higher UID although it arrived long ago.

#include <algorithm>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "orvel_source/unreadable.hpp"
#include "source_imap/common.hpp"
#include "source_imap/fetch.hpp"
#include "source_imap/imap.hpp"
#include "source_imap/mime/header_text.hpp"
#include "source_imap/steps.hpp"

namespace source_imap {

namespace os = orvel_source;
using orvel_core::Err;

namespace {

constexpr std::size_t kDateChunk = 512;

int64_t floor_seconds(int64_t ms) {
  return ms / 1000 - (ms % 1000 < 0 ? 1 : 0);
}

}  // namespace

Pending<void> Imap::arrival_order(const Imap& imap, wire::Wire& wire, std::string_view folder,
                                  uint32_t uidvalidity, std::vector<uint32_t>& uids) {
  std::map<uint32_t, int64_t> dates;
  const uint64_t total = uids.size();
  uint64_t done = 0;
  for (std::size_t at = 0; at < uids.size(); at += kDateChunk) {
    std::vector<std::vector<uint32_t>> stack;
    stack.emplace_back(
        uids.begin() + static_cast<std::ptrdiff_t>(at),
        uids.begin() + static_cast<std::ptrdiff_t>(std::min(at + kDateChunk, uids.size())));
    while (!stack.empty()) {
      std::vector<uint32_t> piece = std::move(stack.back());
      stack.pop_back();
      co_await stage("IMAP FETCH dates", os::download::Counts{done, total});
      auto reply = co_await wire.query_inner("UID FETCH " + uid_set(piece) + " (UID INTERNALDATE)",
                                             wire::ReplyMode::Inventory);
      if (reply) {
        for (const wire::Data& data : reply->data) {
          if (data.kind != wire::Data::Kind::Fetch) continue;
          const std::optional<uint32_t> uid = fetch::uid_of(data);
          const wire::FetchItem* date = fetch::item(data, "INTERNALDATE");
          if (!uid || date == nullptr) continue;
          if (const std::optional<int64_t> ms = mime::internal_date_ms(date->value.text))
            dates.insert_or_assign(*uid, floor_seconds(*ms));
        }
        done += piece.size();
        continue;
      }
      SourceError e = std::move(reply).error();
      if (!fetch::retryable(e)) co_return Err(std::move(e));
      const auto record = imap.folders.find(std::string(folder));
      if (record == imap.folders.end()) co_return Err(SourceError(SourceError::Gone{}));
      auto again = co_await reconnect(imap, wire, record->second.name, uidvalidity);
      if (!again) co_return again;
      if (piece.size() == 1) {
        ++done;  // given up: it sorts after every dated message
        continue;
      }
      const std::size_t half = piece.size() / 2;
      stack.emplace_back(piece.begin() + static_cast<std::ptrdiff_t>(half), piece.end());
      piece.resize(half);
      stack.push_back(std::move(piece));
    }
  }
  // Newest first; undated last; equal dates by the higher UID.
  const auto key = [&](uint32_t uid) {
    const auto d = dates.find(uid);
    return d == dates.end() ? std::make_tuple(false, int64_t{0}, uid)
                            : std::make_tuple(true, d->second, uid);
  };
  std::stable_sort(uids.begin(), uids.end(),
                   [&](uint32_t a, uint32_t b) { return key(a) > key(b); });
  co_return orvel_core::Result<void, SourceError>();
}

Pending<std::vector<uint32_t>> Imap::search_inventory_once(const Imap& imap, wire::Wire& wire,
                                                           std::string_view mailbox,
                                                           std::string_view text,
                                                           uint32_t uidvalidity) {
  const auto ask = [&]() -> Pending<std::vector<uint32_t>> {
    auto reply = co_await wire.query_inner(text, wire::ReplyMode::Inventory);
    if (!reply) co_return Err(std::move(reply).error());
    co_return std::move(*reply).uids();
  };
  auto first = co_await ask();
  if (first || !os::unreadable(first.error())) co_return std::move(first);
  auto again = co_await reconnect(imap, wire, mailbox, uidvalidity);
  if (!again) co_return Err(std::move(again).error());
  co_return co_await ask();
}

Pending<Imap::MessageChanges> Imap::read_uids(const Imap& imap, State& state,
                                              std::string_view folder,
                                              std::span<const uint32_t> uids,
                                              uint32_t uidvalidity) {
  if (imap.gmail()) co_return co_await gmail_fetch(imap, state, folder, uidvalidity, uids, false);
  co_return co_await fetch_headers(imap, state, folder, uidvalidity, uids);
}

}  // namespace source_imap
