// Move witnesses and the recovery of a move whose answer was lost. Nothing
// is written to the server; the witness lives with the caller's write job.

#include "source_imap/moves.hpp"

#include <algorithm>
#include <limits>
#include <map>
#include <set>
#include <tuple>
#include <unordered_map>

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

namespace {

// The decision once the source and the arrivals have been read: whether the
// message is still in its source with its identity, how many arrivals carry
// that identity, and the entry id of the first of them.
os::MoveFate decided(bool still_there, std::size_t matches, std::string moved, bool into_all_mail,
                     bool from_all_mail) {
  if (!still_there) {
    if (matches == 1) return os::MoveFate::Moved{std::move(moved)};
    return os::MoveFate::Undetermined{};
  }
  // Still in its source: a copy in all-mail is only the same message seen
  // through another folder; out of all-mail a move leaves the message there.
  if (matches == 0 || into_all_mail) return os::MoveFate::Unmoved{};
  if (matches == 1 && from_all_mail) return os::MoveFate::Moved{std::move(moved)};
  return os::MoveFate::Undetermined{};
}

// The destination's arrivals that a search names, with the destination
// examined: none when there are too many to look at; an empty list when
// none is at or above `lowest`.
boost::asio::awaitable<SourceResult<std::optional<moves::Evidence>>> arrivals(wire::Wire& wire,
                                                                              const std::string& search,
                                                                              uint32_t lowest) {
  auto candidates = co_await wire.search_uids(search);
  if (!candidates) co_return Err(std::move(candidates).error());
  if (candidates->size() > moves::kMaxCandidates) co_return std::optional<moves::Evidence>();
  // "n:*" also names the highest UID when every UID is below n.
  std::erase_if(*candidates, [&](uint32_t u) { return u < lowest; });
  if (candidates->empty()) co_return std::optional<moves::Evidence>(moves::Evidence{});
  auto found = co_await moves::evidence(wire, uid_set(*candidates));
  if (!found) co_return Err(std::move(found).error());
  co_return std::optional<moves::Evidence>(std::move(*found));
}

// How many arrivals carry each identity, and the UID of the first in the
// server's order.
std::unordered_map<std::string, std::pair<std::size_t, uint32_t>> by_identity(const moves::Evidence& found) {
  std::unordered_map<std::string, std::pair<std::size_t, uint32_t>> out;
  for (const auto& [uid, id] : found) {
    ++out.try_emplace(id, 0, uid).first->second.first;
  }
  return out;
}

// The search that finds a message's arrival in `to` and the lowest UID it
// accepts; none when the witness cannot name it.
std::optional<std::pair<std::string, uint32_t>> arrival_search(const Folder& to, const moves::Witness& seen) {
  // The all-mail folder keeps its copy's old UID, so it is found by Message-ID.
  if (to.all_mail) {
    const std::optional<std::string> mid = moves::searchable_message_id(seen.identity);
    if (!mid) return std::nullopt;
    return std::pair<std::string, uint32_t>("UID SEARCH HEADER Message-ID \"" + *mid + "\"", 0);
  }
  return std::pair<std::string, uint32_t>("UID SEARCH UID " + std::to_string(seen.uidnext) + ":*", seen.uidnext);
}

}  // namespace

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

  const auto search = arrival_search(to, *seen);
  if (!search) co_return os::MoveFate::Undetermined{};
  auto found = co_await arrivals(state->wire, search->first, search->second);
  if (!found) co_return Err(std::move(found).error());
  if (!*found) co_return os::MoveFate::Undetermined{};
  if ((*found)->empty()) {
    if (still_there) co_return os::MoveFate::Unmoved{};
    co_return os::MoveFate::Undetermined{};
  }
  std::size_t matches = 0;
  uint32_t first = 0;
  for (const auto& [at, id] : **found) {
    if (id != seen->identity) continue;
    if (matches++ == 0) first = at;
  }
  co_return decided(still_there, matches, entry_id(dest, seen->uidvalidity, first), to.all_mail, source->all_mail);
}

// The moves of a batch answered together: each source folder examined and
// read once for all its messages, the destination examined once, and one
// search and one fetch for every UIDNEXT the witnesses name, whose arrivals
// are matched to the messages here. Each answer is the one recover_move
// gives for that move alone.
Pending<std::vector<os::Source::LocatedMove>> Imap::recover_moves(std::span<const os::WitnessedMove> moves,
                                                                  std::string_view dest) {
  using Answer = os::Source::LocatedMove;
  std::vector<std::optional<Answer>> answers(moves.size());
  const auto finished = [&]() {
    std::vector<Answer> out;
    out.reserve(answers.size());
    for (auto& a : answers) out.push_back(a ? std::move(*a) : Answer(os::MoveFate::Undetermined{}));
    return out;
  };
  if (moves.empty()) co_return finished();
  const auto target = folders.find(std::string(dest));
  if (target == folders.end()) co_return Err(SourceError(SourceError::Gone{}));
  const Folder& to = target->second;

  struct Open {
    std::size_t at = 0;
    const Folder* source = nullptr;
    uint32_t uidvalidity = 0;
    uint32_t uid = 0;
    moves::Witness seen;
    bool still_there = false;
  };
  std::vector<Open> open;
  for (std::size_t i = 0; i < moves.size(); ++i) {
    auto located = locate(moves[i].entry);
    if (!located) {
      answers[i] = Answer(Err(std::move(located).error()));
      continue;
    }
    std::optional<moves::Witness> seen = moves::read_witness(moves[i].witness);
    if (!seen) {
      answers[i] = Answer(Err(SourceError(SourceError::Protocol{})));
      continue;
    }
    if (seen->identity.empty()) {
      answers[i] = Answer(os::MoveFate::Undetermined{});
      continue;
    }
    const auto [source, uidvalidity, uid] = *located;
    open.push_back(Open{i, source, uidvalidity, uid, std::move(*seen), false});
  }
  if (open.empty()) co_return finished();
  const auto decide = [&](Open& o, os::MoveFate fate) { answers[o.at] = Answer(std::move(fate)); };

  auto state = co_await lock_state();
  // Each source folder under each UIDVALIDITY, in the order first named.
  std::vector<std::pair<std::string, uint32_t>> sources;
  for (const Open& o : open) {
    const std::pair<std::string, uint32_t> key(o.source->name, o.uidvalidity);
    if (std::find(sources.begin(), sources.end(), key) == sources.end()) sources.push_back(key);
  }
  for (const auto& [name, uidvalidity] : sources) {
    auto examined = co_await state->wire.examine(name);
    if (!examined) co_return Err(std::move(examined).error());
    std::vector<uint32_t> uids;
    for (Open& o : open) {
      if (o.source->name != name || o.uidvalidity != uidvalidity) continue;
      if (examined->first != uidvalidity)
        decide(o, os::MoveFate::Undetermined{});
      else
        uids.push_back(o.uid);
    }
    if (uids.empty()) continue;
    std::sort(uids.begin(), uids.end());
    uids.erase(std::unique(uids.begin(), uids.end()), uids.end());
    auto at_source = co_await moves::evidence(state->wire, uid_set(uids));
    if (!at_source) co_return Err(std::move(at_source).error());
    std::set<std::pair<uint32_t, std::string_view>> there;
    for (const auto& [uid, id] : *at_source) there.emplace(uid, id);
    for (Open& o : open) {
      if (o.source->name != name || o.uidvalidity != uidvalidity || answers[o.at]) continue;
      o.still_there = there.contains({o.uid, o.seen.identity});
    }
  }
  std::erase_if(open, [&](const Open& o) { return answers[o.at].has_value(); });
  if (open.empty()) co_return finished();

  auto arrived = co_await state->wire.examine(to.name);
  if (!arrived) co_return Err(std::move(arrived).error());
  // The moves that share a search share its answer: the same UIDNEXT, or
  // in all-mail the same Message-ID.
  std::map<std::pair<std::string, uint32_t>, std::vector<Open*>> searches;
  for (Open& o : open) {
    if (arrived->first != o.seen.uidvalidity) {
      decide(o, os::MoveFate::Undetermined{});
      continue;
    }
    auto search = arrival_search(to, o.seen);
    if (!search) {
      decide(o, os::MoveFate::Undetermined{});
      continue;
    }
    searches[std::move(*search)].push_back(&o);
  }
  for (auto& [search, sharing] : searches) {
    auto found = co_await arrivals(state->wire, search.first, search.second);
    if (!found) co_return Err(std::move(found).error());
    if (!*found) {
      for (Open* o : sharing) decide(*o, os::MoveFate::Undetermined{});
      continue;
    }
    if ((*found)->empty()) {
      for (Open* o : sharing)
        decide(*o, o->still_there ? os::MoveFate(os::MoveFate::Unmoved{}) : os::MoveFate(os::MoveFate::Undetermined{}));
      continue;
    }
    const auto counted = by_identity(**found);
    for (Open* o : sharing) {
      const auto hit = counted.find(o->seen.identity);
      const std::size_t matches = hit == counted.end() ? 0 : hit->second.first;
      const uint32_t first = hit == counted.end() ? 0 : hit->second.second;
      decide(*o, decided(o->still_there, matches, entry_id(dest, o->seen.uidvalidity, first), to.all_mail,
                         o->source->all_mail));
    }
  }
  co_return finished();
}

}  // namespace source_imap
