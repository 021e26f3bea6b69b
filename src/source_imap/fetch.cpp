// Reading the header and structure of a set of messages of one folder into
// their changes. Messages are asked for 8 at a time, the batches of a call
// written to the server together; a batch that fails or
// leaves messages out is halved until the troublesome message stands alone,
// which is then asked for with fewer items and, failing that, recorded as
// unreadable, so one bad message never costs the page.

#include "source_imap/fetch.hpp"

#include "orvel_core/time.hpp"

#include <algorithm>
#include <any>
#include <array>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <string>
#include <variant>
#include <vector>

#include "orvel_source/reasons.hpp"
#include "orvel_source/unreadable.hpp"
#include "source_imap/common.hpp"
#include "source_imap/entry_id.hpp"
#include "source_imap/imap.hpp"
#include "source_imap/inventory_read.hpp"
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

// The batch commands of `uids`, in chunks of kHeaderBatch.
std::vector<std::string> batch_texts(std::span<const uint32_t> uids) {
  std::vector<std::string> texts;
  for (std::size_t at = 0; at < uids.size(); at += kHeaderBatch)
    texts.push_back(fetch_text(uids.subspan(at, std::min(kHeaderBatch, uids.size() - at)), kBatchItems));
  return texts;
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

// The UID of a message a batch reads: FETCH data with UID, FLAGS, the
// structure and the header.
std::optional<uint32_t> complete_uid(const wire::Data& data) {
  if (data.kind != wire::Data::Kind::Fetch) return std::nullopt;
  const std::optional<uint32_t> uid = fetch::uid_of(data);
  if (!uid || fetch::item(data, "FLAGS") == nullptr) return std::nullopt;
  if (fetch::item(data, "BODYSTRUCTURE") == nullptr || !fetch::has_header(data)) return std::nullopt;
  return uid;
}

// A message's changes as a batch reads them.
SourceResult<std::vector<os::Change>> batch_changes(const std::optional<std::string>& trusted,
                                                    std::string_view account, std::string_view folder,
                                                    uint32_t uidvalidity, const wire::Data& data) {
  auto changes = mime::header(trusted, account, folder, uidvalidity, data.items);
  if (changes) place_reasons(*changes);
  return changes;
}

// The changes of a reply's messages, made while the reply was read ahead,
// by the place of their data in the reply; for the folder and UIDVALIDITY
// they were made for.
struct Prepared {
  std::string folder;
  uint32_t uidvalidity = 0;
  std::vector<std::optional<SourceResult<std::vector<os::Change>>>> changes;
};

// What the early read makes of each reply sent ahead for `folder`: it owns
// copies of everything it uses.
wire::Wire::Look prepare(const Imap& imap, std::string_view folder, uint32_t uidvalidity) {
  return [trusted = imap.trusted_domain(), account = imap.account, folder = std::string(folder),
          uidvalidity](const wire::Reply& reply) -> std::any {
    Prepared out{folder, uidvalidity, {}};
    out.changes.resize(reply.data.size());
    for (std::size_t at = 0; at < reply.data.size(); ++at) {
      if (complete_uid(reply.data[at]))
        out.changes[at] = batch_changes(trusted, account, folder, uidvalidity, reply.data[at]);
    }
    return out;
  };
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
  std::vector<wire::Reply*> together;  // the replies read together, in order

  Pending<void> reconnect() {
    co_return co_await Imap::reconnect(imap, state.wire, record.name, uidvalidity);
  }

  SourceResult<std::vector<os::Change>> read(const wire::Data& data) const {
    return mime::header(imap.trusted_domain(), imap.account, folder, uidvalidity, data.items);
  }

  // The changes of the message at `at` of `reply`: those made while the
  // reply was read ahead, once; else read now.
  SourceResult<std::vector<os::Change>> take_changes(wire::Reply& reply, std::size_t at) const {
    auto* early = std::any_cast<Prepared>(&reply.derived);
    if (early != nullptr && early->folder == folder && early->uidvalidity == uidvalidity &&
        at < early->changes.size() && early->changes[at]) {
      SourceResult<std::vector<os::Change>> made = std::move(*early->changes[at]);
      early->changes[at].reset();
      return made;
    }
    return batch_changes(imap.trusted_domain(), imap.account, folder, uidvalidity, reply.data[at]);
  }

  // `given`: the reply of the batch's command when it went out together with
  // others; `replaced`: that reply failed and the connection was replaced
  // already. A server may run commands sent together at once and answer a
  // message of one batch inside another's reply, so such a batch looks at
  // every reply read together.
  Pending<void> batch(std::vector<std::vector<uint32_t>>& stack, std::vector<uint32_t> uids,
                      wire::Wire::Outcome* given = nullptr, bool replaced = false) {
    too_large = false;
    std::optional<wire::Wire::Outcome> asked;
    if (!given) {
      auto reply = co_await state.wire.query_inner(fetch_text(uids, kBatchItems), wire::ReplyMode::Inventory);
      asked.emplace(std::move(reply));
      given = &*asked;
    }
    wire::Wire::Outcome& reply = *given;
    if (reply) {
      detail = reply->problem ? std::optional<std::string>(*reply->problem) : std::nullopt;
      const auto take = [&](wire::Reply& r) -> orvel_core::Result<void, SourceError> {
        for (std::size_t at = 0; at < r.data.size(); ++at) {
          const std::optional<uint32_t> uid = complete_uid(r.data[at]);
          if (!uid || std::find(uids.begin(), uids.end(), *uid) == uids.end()) continue;
          auto changes = take_changes(r, at);
          if (!changes) return Err(std::move(changes).error());
          out.insert_or_assign(*uid, std::move(*changes));
        }
        return {};
      };
      if (asked) {
        if (auto taken = take(*reply); !taken) co_return taken;
      } else {
        for (wire::Reply* r : together) {
          if (auto taken = take(*r); !taken) co_return taken;
        }
      }
    } else {
      SourceError e = reply.error();
      if (!fetch::retryable(e)) co_return Err(std::move(e));
      too_large = std::holds_alternative<SourceError::Limit>(e.v);
      detail = detail_of(e);
      if (!replaced) {
        auto again = co_await reconnect();
        if (!again) co_return again;
      }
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

    std::string text(too_large ? os::reasons::kMessageTooLarge : os::reasons::kUnreadableMessage);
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
  HeaderRun run{imap, state, folder, record->second, uidvalidity, {}, false, std::nullopt, {}};
  const std::vector<std::string> texts = batch_texts(uids);
  // The batches' commands go out together, those sent ahead by the previous
  // page first; their replies are all read before any batch is looked at,
  // so that the halving of a batch finds the connection free.
  std::vector<std::optional<wire::Wire::Outcome>> sent(texts.size());
  std::vector<bool> replaced(texts.size(), false);
  std::vector<wire::Wire::Outcome> beyond;  // replies of later batches read with them
  const std::optional<InventoryRead> paced = co_await inventory_read();
  if (!paced) {
    std::size_t waiting = 0;
    while (waiting < texts.size() && waiting < state.wire.ahead.size() && state.wire.ahead[waiting] == texts[waiting])
      ++waiting;
    if (waiting < texts.size() && waiting < state.wire.ahead.size()) waiting = 0;
    if (waiting == 0 && !state.wire.ahead.empty()) {
      auto dropped = co_await state.wire.drop_ahead();
      if (!dropped) co_return Err(std::move(dropped).error());
    }
    // Replies waiting beyond this call's batches are read with them: the
    // server may have answered this call's messages inside them.
    std::size_t pending = !texts.empty() && waiting == texts.size() ? state.wire.ahead.size() : waiting;
    if (texts.size() > 1 && waiting < texts.size() && state.wire.ahead.size() == waiting) {
      const std::span<const std::string> rest(texts.begin() + static_cast<std::ptrdiff_t>(waiting), texts.end());
      auto wrote = co_await state.wire.send_ahead(rest);
      if (wrote) {
        pending = texts.size();
      } else {
        if (!fetch::retryable(wrote.error())) co_return Err(std::move(wrote).error());
        auto again = co_await run.reconnect();
        if (!again) co_return Err(std::move(again).error());
        pending = 0;
      }
    }
    for (std::size_t i = 0; i < pending; ++i) {
      auto reply = co_await state.wire.read_ahead(wire::ReplyMode::Inventory);
      if (i >= texts.size()) {
        if (reply || std::holds_alternative<SourceError::Refused>(reply.error().v)) {
          beyond.push_back(std::move(reply));
          continue;
        }
        SourceError e = std::move(reply).error();
        if (!fetch::retryable(e)) co_return Err(std::move(e));
        auto again = co_await run.reconnect();
        if (!again) co_return Err(std::move(again).error());
        break;
      }
      if (!reply) {
        SourceError e = std::move(reply).error();
        if (!fetch::retryable(e)) co_return Err(std::move(e));
        // The connection is out of step: the later replies are lost with it.
        auto again = co_await run.reconnect();
        if (!again) co_return Err(std::move(again).error());
        sent[i].emplace(Err(std::move(e)));
        replaced[i] = true;
        break;
      }
      sent[i].emplace(std::move(reply));
    }
    for (auto& reply : sent) {
      if (reply && *reply) run.together.push_back(&**reply);
    }
    for (auto& reply : beyond) {
      if (reply) run.together.push_back(&*reply);
    }
  }
  for (std::size_t at = 0, n = 0; at < uids.size(); at += kHeaderBatch, ++n) {
    const auto chunk = uids.subspan(at, std::min(kHeaderBatch, uids.size() - at));
    std::vector<std::vector<uint32_t>> stack;
    stack.emplace_back(chunk.begin(), chunk.end());
    bool first = true;
    while (!stack.empty()) {
      std::vector<uint32_t> batch = std::move(stack.back());
      stack.pop_back();
      wire::Wire::Outcome* given = first && sent[n] ? &*sent[n] : nullptr;
      auto done = co_await run.batch(stack, std::move(batch), given, first && replaced[n]);
      first = false;
      if (!done) co_return Err(std::move(done).error());
    }
  }
  co_return std::move(run.out);
}

Pending<void> Imap::fetch_ahead(const Imap& imap, State& state, std::string_view folder, uint32_t uidvalidity,
                                std::span<const uint32_t> uids) {
  const std::optional<InventoryRead> paced = co_await inventory_read();
  if (imap.gmail() || uids.empty() || !state.wire.ahead.empty() || paced)
    co_return orvel_core::Result<void, SourceError>();
  const std::vector<std::string> texts = batch_texts(uids);
  // A failed write leaves the connection to the next command, which fails
  // the same way and is handled there.
  auto sent = co_await state.wire.send_ahead(texts);
  // The replies are read and their messages' changes made as they come,
  // while this page is stored.
  if (sent) state.wire.read_early(co_await boost::asio::this_coro::executor, prepare(imap, folder, uidvalidity));
  co_return orvel_core::Result<void, SourceError>();
}

}  // namespace source_imap
