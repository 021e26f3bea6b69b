// The flag pass: stored UIDs read again page by page, FLAGS first, the
// searches only for the UIDs the FETCH left unanswered.

#include "source_imap/flags_pass.hpp"

#include <algorithm>
#include <map>
#include <utility>

#include "orvel_source/unreadable.hpp"
#include "orvel_text/ascii.hpp"
#include "source_imap/common.hpp"
#include "source_imap/entry_id.hpp"
#include "source_imap/steps.hpp"

namespace source_imap {

namespace os = orvel_source;
using orvel_core::Err;

namespace {

bool has_flag(const wire::Value& flags, std::string_view flag) {
  return std::any_of(flags.items.begin(), flags.items.end(),
                     [&](const wire::Value& f) { return orvel_text::ascii_iequals(f.text, flag); });
}

// (unread, starred) by UID.
using Fetched = std::map<uint32_t, std::pair<bool, bool>>;

void take_flags(const wire::Reply& reply, const std::vector<uint32_t>& page, Fetched& fetched) {
  for (const wire::Data& data : reply.data) {
    if (data.kind != wire::Data::Kind::Fetch) continue;
    std::optional<uint32_t> uid;
    const wire::Value* flags = nullptr;
    for (const wire::FetchItem& item : data.items) {
      if (item.name == "UID") uid = decimal_u32(item.value.text);
      if (item.name == "FLAGS" && item.value.kind == wire::Value::Kind::List) flags = &item.value;
    }
    if (!uid || !flags || !std::binary_search(page.begin(), page.end(), *uid)) continue;
    fetched[*uid] = {!has_flag(*flags, "\\Seen"), has_flag(*flags, "\\Flagged")};
  }
}

}  // namespace

std::vector<uint32_t> stored_uids_of(const Imap& imap, std::string_view folder, uint32_t uidvalidity) {
  std::vector<uint32_t> uids;
  const auto known = imap.known.find(std::string(folder));
  if (known == imap.known.end()) return uids;
  for (const auto& [location, flags] : known->second) {
    const auto located = imap.locate(location);
    if (located && std::get<1>(*located) == uidvalidity) uids.push_back(std::get<2>(*located));
  }
  std::sort(uids.begin(), uids.end());
  return uids;
}

Pending<std::optional<FlagPage>> flag_page(const Imap& imap, State& state, std::string_view folder,
                                           uint32_t uidvalidity, const Cursor& cursor) {
  using Out = std::optional<FlagPage>;
  if (!state.stored_uids || state.stored_uids->folder != folder || state.stored_uids->uidvalidity != uidvalidity)
    state.stored_uids = State::StoredUids{std::string(folder), uidvalidity, stored_uids_of(imap, folder, uidvalidity)};
  const std::vector<uint32_t>& cached = state.stored_uids->uids;
  const std::size_t length = cached.size();
  const std::size_t start =
      static_cast<std::size_t>(std::upper_bound(cached.begin(), cached.end(), cursor.flag_after) - cached.begin());
  if (start == length) {
    state.stored_uids.reset();
    co_return Out();
  }
  const bool gmail = imap.gmail();
  const std::size_t end = std::min(length, start + (gmail ? kGmailFlagPageUids : kFlagPageUids));
  co_await stage("IMAP FETCH stored flags", os::download::Counts{start, length});
  const std::vector<uint32_t> page(cached.begin() + static_cast<std::ptrdiff_t>(start),
                                   cached.begin() + static_cast<std::ptrdiff_t>(end));

  FlagPage out;
  if (gmail) {
    auto read = co_await Imap::gmail_fetch(imap, state, folder, uidvalidity, page, false);
    if (!read) co_return Err(std::move(read).error());
    for (auto& [uid, changes] : *read) {
      for (os::Change& c : changes) out.changes.push_back(std::move(c));
    }
  } else {
    const Folder& record = imap.folders.at(std::string(folder));
    const std::string fetch = "UID FETCH " + uid_set(page) + " (UID FLAGS)";
    Fetched fetched;
    for (int attempt = 0; attempt < 2; ++attempt) {
      auto reply = co_await state.wire.query_inner(fetch, wire::ReplyMode::Plain);
      if (reply) {
        take_flags(*reply, page, fetched);
        break;
      }
      if (!os::unreadable(reply.error())) co_return Err(std::move(reply).error());
      auto replaced = co_await Imap::reconnect(imap, state.wire, record.name, uidvalidity);
      if (!replaced) co_return Err(std::move(replaced).error());
    }
    std::vector<uint32_t> missing;
    for (const uint32_t uid : page) {
      if (!fetched.contains(uid)) missing.push_back(uid);
    }
    if (!missing.empty()) {
      const std::string search = "UID SEARCH UID " + uid_set(missing);
      auto present = co_await Imap::search_inventory_once(imap, state.wire, record.name, search, uidvalidity);
      if (!present) co_return Err(std::move(present).error());
      if (!present->empty()) {
        auto unseen = co_await Imap::search_inventory_once(imap, state.wire, record.name, search + " UNSEEN", uidvalidity);
        if (!unseen) co_return Err(std::move(unseen).error());
        auto flagged = co_await Imap::search_inventory_once(imap, state.wire, record.name, search + " FLAGGED", uidvalidity);
        if (!flagged) co_return Err(std::move(flagged).error());
        const auto in = [](const std::vector<uint32_t>& set, uint32_t uid) {
          return std::find(set.begin(), set.end(), uid) != set.end();
        };
        for (const uint32_t uid : *present) fetched.emplace(uid, std::pair(in(*unseen, uid), in(*flagged, uid)));
      }
    }
    const auto known = imap.known.find(std::string(folder));
    for (const auto& [uid, flags] : fetched) {
      std::string location = entry_id(folder, uidvalidity, uid);
      if (known != imap.known.end()) {
        const auto stored = known->second.find(location);
        if (stored != known->second.end() && stored->second == flags) continue;
      }
      out.changes.push_back(os::Change::Flags{std::move(location), flags.first, flags.second});
    }
  }

  co_await stage("IMAP FETCH stored flags", os::download::Counts{end, length});
  uint32_t after = kFlagsDone;
  if (end < length) {
    after = page.back();
  } else {
    state.stored_uids.reset();
  }
  out.next = flag_text(cursor.uidvalidity, cursor.top, cursor.next, cursor.flag_modseq, after);
  co_return Out(std::move(out));
}

}  // namespace source_imap
