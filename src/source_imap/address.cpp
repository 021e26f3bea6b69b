// Turning entry ids into server locations and back. A Gmail entry id names
// the message by X-GM-MSGID only, so its folder and UID are searched for.

#include <string>
#include <vector>

#include "source_imap/address.hpp"

#include "source_imap/entry_id.hpp"
#include "source_imap/imap.hpp"

namespace source_imap {

using orvel_core::Err;
using orvel_source::CollectionRole;

namespace {

// The folders to search, in order: the all-mail folders first, then the
// others, each by ascending folder id (the map's order).
std::vector<std::pair<const std::string*, const Folder*>> address_candidates(
    const Folders& folders, std::optional<CollectionRole> role) {
  bool any_all_mail = false;
  for (const auto& [id, f] : folders) any_all_mail = any_all_mail || f.all_mail;
  const auto searched = [&](const Folder& f) {
    if (role) return f.role == *role;
    // Gmail keeps trash and junk out of the all-mail folder.
    return f.all_mail || !any_all_mail || f.role == CollectionRole::Trash ||
           f.role == CollectionRole::Junk;
  };
  std::vector<std::pair<const std::string*, const Folder*>> out;
  for (const bool pass_all_mail : {true, false}) {
    for (const auto& [id, f] : folders) {
      if (f.all_mail == pass_all_mail && searched(f)) out.emplace_back(&id, &f);
    }
  }
  return out;
}

}  // namespace

Pending<Location> Imap::gmail_address(const Imap& imap, State& state, uint64_t msgid,
                                      std::optional<CollectionRole> role) {
  const std::string search = "UID SEARCH X-GM-MSGID " + std::to_string(msgid);
  for (const auto& [id, folder] : address_candidates(imap.folders, role)) {
    auto examined = co_await state.wire.examine(folder->name);
    if (!examined) co_return Err(std::move(examined).error());
    auto reply = co_await state.wire.gmail_command(search);
    if (!reply) co_return Err(std::move(reply).error());
    auto uids = std::move(*reply).uids();
    if (!uids) co_return Err(std::move(uids).error());
    if (uids->empty()) continue;
    if (uids->size() > 1) co_return Err(SourceError(SourceError::Protocol{}));
    co_return Location{*id, folder, examined->first, uids->front()};
  }
  co_return Err(SourceError(SourceError::Gone{}));
}

Pending<Location> Imap::resolve(const Imap& imap, State& state, std::string_view entry) {
  if (imap.gmail()) {
    if (const auto msgid = imap.gmail_id(entry))
      co_return co_await gmail_address(imap, state, *msgid, std::nullopt);
  }
  auto located = imap.locate(entry);
  if (!located) co_return Err(std::move(located).error());
  const auto parts = split_entry_id(entry);
  if (!parts) co_return Err(SourceError(SourceError::Gone{}));
  const auto [folder, uidvalidity, uid] = *located;
  co_return Location{std::string(parts->folder), folder, uidvalidity, uid};
}

Pending<Location> examined_entry(const Imap& imap, State& state, std::string_view entry) {
  auto where = co_await Imap::resolve(imap, state, entry);
  if (!where) co_return Err(std::move(where).error());
  auto examined = co_await state.wire.examine(where->folder->name);
  if (!examined) co_return Err(std::move(examined).error());
  if (examined->first != where->uidvalidity) co_return Err(SourceError(SourceError::InvalidCheckpoint{}));
  co_return std::move(*where);
}

Pending<std::tuple<const Folder*, uint32_t, uint32_t>> Imap::draft_address(const Imap& imap,
                                                                           State& state,
                                                                           std::string_view entry) {
  if (imap.gmail()) {
    if (const auto msgid = imap.gmail_id(entry)) {
      auto found = co_await gmail_address(imap, state, *msgid, CollectionRole::Drafts);
      if (!found) co_return Err(std::move(found).error());
      co_return std::tuple<const Folder*, uint32_t, uint32_t>(found->folder, found->uidvalidity,
                                                              found->uid);
    }
  }
  co_return imap.locate(entry);
}

Pending<orvel_source::DraftCopy> Imap::copy_identity(const Imap& imap, State& state,
                                                     std::string_view folder, uint32_t uidvalidity,
                                                     uint32_t uid) {
  if (!imap.gmail()) {
    const std::string id = entry_id(folder, uidvalidity, uid);
    co_return orvel_source::DraftCopy{id, id};
  }
  // Callers pass the folder they just wrote to; any other id names no
  // message of this account.
  const auto found = imap.folders.find(std::string(folder));
  if (found == imap.folders.end()) co_return Err(SourceError(SourceError::Gone{}));
  auto examined = co_await state.wire.examine(found->second.name);
  if (!examined) co_return Err(std::move(examined).error());
  if (examined->first != uidvalidity) co_return Err(SourceError(SourceError::InvalidCheckpoint{}));
  const uint32_t one[] = {uid};
  auto rows = co_await state.wire.gmail_messages(one);
  if (!rows) co_return Err(std::move(rows).error());
  for (const wire::GmailMessage& row : *rows) {
    if (row.uid != uid) continue;
    const std::string id = gmail_entry_id(imap.account, row.msgid);
    co_return orvel_source::DraftCopy{id, id};
  }
  co_return Err(SourceError(SourceError::Uncertain{}));
}

}  // namespace source_imap
