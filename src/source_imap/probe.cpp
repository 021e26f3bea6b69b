// The present state of a few named messages, read from the server under one
// session lock: whether each still exists, its flags and its boxes.

#include <string>

#include "orvel_text/ascii.hpp"
#include "source_imap/entry_id.hpp"
#include "source_imap/imap.hpp"

namespace source_imap {

namespace os = orvel_source;
using orvel_core::Err;

Pending<std::optional<std::vector<os::Change>>> Imap::probe_targets(
    std::vector<os::Target> targets) {
  using Answer = std::optional<std::vector<os::Change>>;
  auto state = co_await lock_state();
  std::vector<os::Change> places;
  for (const os::Target& target : targets) {
    const std::optional<uint64_t> msgid = gmail() ? gmail_id(target.id) : std::nullopt;
    if (msgid) {
      auto found = co_await gmail_address(*this, *state, *msgid, std::nullopt);
      if (!found) {
        if (std::holds_alternative<SourceError::Gone>(found.error().v)) co_return Answer();
        co_return Err(std::move(found).error());
      }
      const uint32_t one[] = {found->uid};
      auto rows = co_await state->wire.gmail_messages(one);
      if (!rows) co_return Err(std::move(rows).error());
      const wire::GmailMessage* row = nullptr;
      for (const wire::GmailMessage& r : *rows) {
        if (r.uid == found->uid && r.msgid == *msgid) {
          row = &r;
          break;
        }
      }
      if (row == nullptr) co_return Err(SourceError(SourceError::Uncertain{}));
      places.emplace_back(os::Change::Place{gmail_entry_id(account, *msgid),
                                            gmail_boxes(*this, *row, found->folder_id), row->unread,
                                            row->flagged});
      continue;
    }
    auto located = locate(target.id);
    if (!located) co_return Err(std::move(located).error());
    const auto [folder, uidvalidity, uid] = *located;
    auto examined = co_await state->wire.examine(folder->name);
    if (!examined) co_return Err(std::move(examined).error());
    if (examined->first != uidvalidity)
      co_return Err(SourceError(SourceError::InvalidCheckpoint{}));
    auto reply = co_await state->wire.query_inner(
        "UID FETCH " + std::to_string(uid) + " (UID FLAGS)", wire::ReplyMode::Plain);
    if (!reply) co_return Err(std::move(reply).error());
    const wire::Value* flags = nullptr;
    for (const wire::Data& d : reply->data) {
      if (d.kind != wire::Data::Kind::Fetch) continue;
      const wire::FetchItem* uid_item = nullptr;
      const wire::FetchItem* flags_item = nullptr;
      for (const wire::FetchItem& item : d.items) {
        if (item.name == "UID" && uid_item == nullptr) uid_item = &item;
        if (item.name == "FLAGS" && flags_item == nullptr) flags_item = &item;
      }
      if (uid_item == nullptr || flags_item == nullptr || decimal_u32(uid_item->value.text) != uid)
        continue;
      flags = &flags_item->value;
      break;
    }
    if (flags == nullptr) co_return Answer();
    const auto has = [&](std::string_view name) {
      for (const wire::Value& f : flags->items)
        if (orvel_text::ascii_iequals(f.text, name)) return true;
      return false;
    };
    const auto parts = split_entry_id(target.id);
    places.emplace_back(os::Change::Place{
        target.id, {std::string(parts->folder)}, !has("\\Seen"), has("\\Flagged")});
  }
  co_return Answer(std::move(places));
}

}  // namespace source_imap
