// Move witnesses and the recovery of a move whose answer was lost. Nothing
// is written to the server; the witness lives with the caller's write job.

#include "source_imap/moves.hpp"

#include <algorithm>
#include <limits>
#include <map>
#include <tuple>

#include "orvel_mail/base64.hpp"
#include "source_imap/common.hpp"
#include "source_imap/entry_id.hpp"
#include "source_imap/mime/header_text.hpp"
#include "source_imap/write/select.hpp"

namespace source_imap {

namespace os = orvel_source;
using orvel_core::Err;

namespace moves {

namespace {

constexpr std::size_t kEnvelopeMessageId = 9;

const wire::FetchItem* first_item(std::span<const wire::FetchItem> items, std::string_view name) {
  for (const wire::FetchItem& item : items) {
    if (item.name == name) return &item;
  }
  return nullptr;
}

// The first code `name` whose number fits 32 bits; a code whose number
// does not read is passed over.
std::optional<uint32_t> first_code(const wire::Reply& reply, std::string_view name) {
  for (const wire::Code& c : reply.codes) {
    if (c.name != name) continue;
    const std::optional<uint64_t> n = c.number();
    if (n && *n <= std::numeric_limits<uint32_t>::max()) return static_cast<uint32_t>(*n);
  }
  return std::nullopt;
}

// The destination's UIDVALIDITY and UIDNEXT from its SELECT: it must take
// the move with sticky UIDs and say where new arrivals start.
boost::asio::awaitable<SourceResult<std::pair<uint32_t, uint32_t>>> open_destination(wire::Wire& wire,
                                                                                      const Folder& dest) {
  auto reply = co_await write::select(wire, dest.name);
  if (!reply) co_return Err(std::move(reply).error());
  if (!write::writable(*reply)) co_return Err(SourceError(SourceError::Unsupported{}));
  const std::optional<uint32_t> uidnext = first_code(*reply, "UIDNEXT");
  if (!uidnext) co_return Err(SourceError(SourceError::Unsupported{}));
  const std::optional<uint32_t> uidvalidity = first_code(*reply, "UIDVALIDITY");
  if (!uidvalidity) co_return Err(SourceError(SourceError::Protocol{}));
  co_return std::pair<uint32_t, uint32_t>(*uidvalidity, *uidnext);
}

std::string witness_text(std::pair<uint32_t, uint32_t> dest, std::string_view identity) {
  std::string text = std::to_string(dest.first);
  text += ':';
  text += std::to_string(dest.second);
  text += ':';
  text += identity;
  return text;
}

}  // namespace

std::optional<std::pair<uint32_t, std::string>> identity(std::span<const wire::FetchItem> items) {
  const wire::FetchItem* uid = first_item(items, "UID");
  const wire::FetchItem* size = first_item(items, "RFC822.SIZE");
  const wire::FetchItem* date = first_item(items, "INTERNALDATE");
  if (!uid || !size || !date) return std::nullopt;
  const std::optional<uint32_t> uid_number = decimal_u32(uid->value.text);
  const std::optional<uint64_t> size_number = decimal_u64(size->value.text);
  const std::optional<int64_t> ms = mime::internal_date_ms(date->value.text);
  if (!uid_number || !size_number || !ms) return std::nullopt;
  const wire::Value* mid = nullptr;
  for (const wire::FetchItem& item : items) {
    if (item.name != "ENVELOPE" || item.value.items.size() <= kEnvelopeMessageId) continue;
    const wire::Value& v = item.value.items[kEnvelopeMessageId];
    if (v.kind == wire::Value::Kind::Nil) continue;
    mid = &v;
    break;
  }
  if (!mid || mid->text.empty() || mid->text.size() > kMaxMessageId) return std::nullopt;
  std::string text = std::to_string(*size_number);
  text += ':';
  text += std::to_string(*ms / 1000);
  text += ':';
  text += b64(mid->text);
  return std::pair<uint32_t, std::string>(*uid_number, std::move(text));
}

boost::asio::awaitable<SourceResult<Evidence>> evidence(wire::Wire& wire, std::string_view uids) {
  std::string text = "UID FETCH ";
  text += uids;
  text += " (UID RFC822.SIZE INTERNALDATE ENVELOPE)";
  auto reply = co_await wire.query_inner(text, wire::ReplyMode::Plain);
  if (!reply) co_return Err(std::move(reply).error());
  Evidence out;
  for (const wire::Data& d : reply->data) {
    if (d.kind != wire::Data::Kind::Fetch) continue;
    if (auto found = identity(d.items)) out.push_back(std::move(*found));
  }
  co_return out;
}

std::optional<Witness> read_witness(std::string_view text) {
  const std::size_t first = text.find(':');
  if (first == std::string_view::npos) return std::nullopt;
  const std::size_t second = text.find(':', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  const std::optional<uint32_t> uidvalidity = decimal_u32(text.substr(0, first));
  const std::optional<uint32_t> uidnext = decimal_u32(text.substr(first + 1, second - first - 1));
  if (!uidvalidity || !uidnext) return std::nullopt;
  return Witness{*uidvalidity, *uidnext, std::string(text.substr(second + 1))};
}

std::optional<std::string> searchable_message_id(std::string_view identity) {
  std::string_view encoded = identity.substr(identity.rfind(':') + 1);
  std::string standard(encoded);
  for (char& c : standard) {
    if (c == '+' || c == '/') return std::nullopt;  // not of the URL-safe alphabet
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  std::string mid;
  if (!orvel_mail::base64::decode(standard, false, mid)) return std::nullopt;
  for (const char c : mid) {
    const auto b = static_cast<unsigned char>(c);
    if (b >= 0x80 || c == '\r' || c == '\n' || c == '"' || c == '\\') return std::nullopt;
  }
  return mid;
}

}  // namespace moves

Pending<std::string> Imap::witness(std::string_view entry, std::string_view dest) {
  auto located = locate(entry);
  if (!located) co_return Err(std::move(located).error());
  const auto [source, uidvalidity, uid] = *located;
  const auto target = folders.find(std::string(dest));
  if (target == folders.end()) co_return Err(SourceError(SourceError::Gone{}));

  auto state = co_await lock_state();
  auto examined = co_await state->wire.examine(source->name);
  if (!examined) co_return Err(std::move(examined).error());
  if (examined->first != uidvalidity) co_return Err(SourceError(SourceError::InvalidCheckpoint{}));
  auto found = co_await moves::evidence(state->wire, std::to_string(uid));
  if (!found) co_return Err(std::move(found).error());
  std::string identity;
  for (const auto& [at, id] : *found) {
    if (at != uid) continue;
    identity = id;
    break;
  }
  auto opened = co_await moves::open_destination(state->wire, target->second);
  if (!opened) co_return Err(std::move(opened).error());
  co_return moves::witness_text(*opened, identity);
}

Pending<std::vector<std::string>> Imap::witnesses(std::span<const std::string> entries, std::string_view dest) {
  if (entries.empty()) co_return std::vector<std::string>{};
  std::vector<std::tuple<const Folder*, uint32_t, uint32_t>> places;
  for (const std::string& entry : entries) {
    auto located = locate(entry);
    if (!located) co_return Err(std::move(located).error());
    places.push_back(*located);
  }
  // One EXAMINE and one FETCH serve the batch, so it must be of one folder.
  const auto [source, uidvalidity, first_uid] = places.front();
  std::vector<uint32_t> uids;
  for (const auto& [folder, validity, uid] : places) {
    if (folder->name != source->name || validity != uidvalidity) co_return Err(SourceError(SourceError::Unsupported{}));
    uids.push_back(uid);
  }
  const auto target = folders.find(std::string(dest));
  if (target == folders.end()) co_return Err(SourceError(SourceError::Gone{}));

  auto state = co_await lock_state();
  auto examined = co_await state->wire.examine(source->name);
  if (!examined) co_return Err(std::move(examined).error());
  if (examined->first != uidvalidity) co_return Err(SourceError(SourceError::InvalidCheckpoint{}));
  auto found = co_await moves::evidence(state->wire, uid_set(uids));
  if (!found) co_return Err(std::move(found).error());
  // A UID the server answered twice keeps its later identity.
  std::map<uint32_t, std::string> by_uid;
  for (auto& [at, id] : *found) by_uid[at] = std::move(id);
  auto opened = co_await moves::open_destination(state->wire, target->second);
  if (!opened) co_return Err(std::move(opened).error());
  std::vector<std::string> out;
  out.reserve(uids.size());
  for (const uint32_t uid : uids) {
    const auto id = by_uid.find(uid);
    out.push_back(moves::witness_text(*opened, id == by_uid.end() ? std::string_view() : id->second));
  }
  co_return out;
}

Pending<os::MoveFate> Imap::recover_move(std::string_view entry, std::string_view dest,
                                         std::string_view witness_text) {
  auto located = locate(entry);
  if (!located) co_return Err(std::move(located).error());
  const auto [source, uidvalidity, uid] = *located;
  const auto target = folders.find(std::string(dest));
  if (target == folders.end()) co_return Err(SourceError(SourceError::Gone{}));
  const std::optional<moves::Witness> seen = moves::read_witness(witness_text);
  if (!seen) co_return Err(SourceError(SourceError::Protocol{}));
  if (seen->identity.empty()) co_return os::MoveFate::Undetermined{};

  auto state = co_await lock_state();
  auto examined = co_await state->wire.examine(source->name);
  if (!examined) co_return Err(std::move(examined).error());
  if (examined->first != uidvalidity) co_return os::MoveFate::Undetermined{};
  auto at_source = co_await moves::evidence(state->wire, std::to_string(uid));
  if (!at_source) co_return Err(std::move(at_source).error());
  const bool still_there = std::any_of(at_source->begin(), at_source->end(), [&](const auto& pair) {
    return pair.first == uid && pair.second == seen->identity;
  });

  const Folder& to = target->second;
  auto arrived = co_await state->wire.examine(to.name);
  if (!arrived) co_return Err(std::move(arrived).error());
  if (arrived->first != seen->uidvalidity) co_return os::MoveFate::Undetermined{};

  // The all-mail folder keeps its copy's old UID, so it is found by Message-ID.
  std::string search;
  uint32_t lowest = 0;
  if (to.all_mail) {
    const std::optional<std::string> mid = moves::searchable_message_id(seen->identity);
    if (!mid) co_return os::MoveFate::Undetermined{};
    search = "UID SEARCH HEADER Message-ID \"" + *mid + "\"";
  } else {
    search = "UID SEARCH UID " + std::to_string(seen->uidnext) + ":*";
    lowest = seen->uidnext;
  }
  auto candidates = co_await state->wire.search_uids(search);
  if (!candidates) co_return Err(std::move(candidates).error());
  if (candidates->size() > moves::kMaxCandidates) co_return os::MoveFate::Undetermined{};
  // "n:*" also names the highest UID when every UID is below n.
  std::erase_if(*candidates, [&](uint32_t u) { return u < lowest; });
  if (candidates->empty()) {
    if (still_there) co_return os::MoveFate::Unmoved{};
    co_return os::MoveFate::Undetermined{};
  }
  auto at_dest = co_await moves::evidence(state->wire, uid_set(*candidates));
  if (!at_dest) co_return Err(std::move(at_dest).error());
  std::size_t matches = 0;
  uint32_t first = 0;
  for (const auto& [at, id] : *at_dest) {
    if (id != seen->identity) continue;
    if (matches++ == 0) first = at;
  }
  const os::MoveFate moved = os::MoveFate::Moved{entry_id(dest, seen->uidvalidity, first)};
  if (!still_there) {
    if (matches == 1) co_return moved;
    co_return os::MoveFate::Undetermined{};
  }
  // Still in its source: a copy in all-mail is only the same message seen
  // through another folder; out of all-mail a move leaves the message there.
  if (matches == 0 || to.all_mail) co_return os::MoveFate::Unmoved{};
  if (matches == 1 && source->all_mail) co_return moved;
  co_return os::MoveFate::Undetermined{};
}

}  // namespace source_imap
