// Reading messages on a server with Gmail's extensions. One message shows in
// several folders there, so it is named by Gmail's own ids and placed by its
// labels; its headers are read only the first time the session meets it.

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "orvel_text/ascii.hpp"
#include "source_imap/common.hpp"
#include "source_imap/entry_id.hpp"
#include "source_imap/imap.hpp"

namespace source_imap {

namespace os = orvel_source;
using orvel_core::Err;
using os::CollectionRole;

namespace {

constexpr std::size_t kGmailChunk = 64;

// The label a folder stands for: a system label for the special folders,
// else its mailbox name.
std::string_view label_of(const Folder& folder) {
  switch (folder.role) {
    case CollectionRole::Inbox:
      return "\\Inbox";
    case CollectionRole::Trash:
      return "\\Trash";
    case CollectionRole::Drafts:
      return "\\Draft";
    case CollectionRole::Flagged:
      return "\\Starred";
    case CollectionRole::Junk:
      return "\\Spam";
    case CollectionRole::Sent:
      return "\\Sent";
    case CollectionRole::Important:
      return "\\Important";
    default:
      return folder.name;
  }
}

// A message in one of these is not only in the all-mail folder.
bool places_message(CollectionRole role) {
  return role == CollectionRole::Inbox || role == CollectionRole::Trash ||
         role == CollectionRole::Drafts || role == CollectionRole::Junk ||
         role == CollectionRole::Sent;
}

bool label_matches(std::string_view label, std::string_view wanted) {
  if (label == wanted) return true;
  return wanted.starts_with('\\') && orvel_text::ascii_iequals(label, wanted);
}

}  // namespace

std::vector<std::string> Imap::gmail_boxes(const Imap& imap, const wire::GmailMessage& message,
                                           std::string_view folder) {
  std::vector<std::string> boxes;
  const std::string* all_mail = nullptr;
  bool placed = false;
  for (const auto& [id, record] : imap.folders) {
    if (record.all_mail) {
      all_mail = &id;
      continue;
    }
    const std::string_view wanted = label_of(record);
    const bool match =
        id == folder || std::any_of(message.labels.begin(), message.labels.end(),
                                    [&](const std::string& l) { return label_matches(l, wanted); });
    if (!match) continue;
    boxes.push_back(id);
    placed = placed || places_message(record.role);
  }
  if (all_mail != nullptr && !placed) boxes.push_back(*all_mail);
  std::sort(boxes.begin(), boxes.end());
  boxes.erase(std::unique(boxes.begin(), boxes.end()), boxes.end());
  return boxes;
}

void Imap::mapped_headers(const Imap& imap, std::vector<os::Change>& changes,
                          const wire::GmailMessage& message, std::string_view folder) {
  const std::string entry = gmail_entry_id(imap.account, message.msgid);
  const std::string conversation = gmail_conversation_id(imap.account, message.thrid);
  // Gmail's thread id groups the conversation; the header thread keys do not.
  std::erase_if(changes,
                [](const os::Change& c) { return std::holds_alternative<os::Change::Link>(c.v); });
  for (os::Change& c : changes) {
    if (auto* e = std::get_if<os::Change::Entry>(&c.v)) {
      e->value.id = entry;
      e->value.conversation = conversation;
      e->value.boxes = gmail_boxes(imap, message, folder);
    } else if (auto* h = std::get_if<os::Change::Headers>(&c.v)) {
      h->entry = entry;
    } else if (auto* p = std::get_if<os::Change::Problem>(&c.v)) {
      p->entry = entry;
    } else if (auto* t = std::get_if<os::Change::Conversation>(&c.v)) {
      t->value.id = conversation;
    }
  }
}

Pending<Imap::MessageChanges> Imap::gmail_fetch(const Imap& imap, State& state,
                                                std::string_view folder, uint32_t uidvalidity,
                                                std::span<const uint32_t> uids, bool force) {
  MessageChanges out;
  for (std::size_t at = 0; at < uids.size(); at += kGmailChunk) {
    const auto chunk = uids.subspan(at, std::min(kGmailChunk, uids.size() - at));
    auto rows = co_await state.wire.gmail_messages(chunk);
    if (!rows) co_return Err(std::move(rows).error());
    std::map<uint32_t, wire::GmailMessage> by_uid;
    for (wire::GmailMessage& row : *rows) {
      if (std::find(chunk.begin(), chunk.end(), row.uid) == chunk.end()) continue;
      by_uid.insert_or_assign(row.uid, std::move(row));
    }

    std::vector<uint32_t> missing;
    for (const uint32_t uid : chunk) {
      if (!by_uid.contains(uid)) missing.push_back(uid);
    }
    if (!missing.empty()) {
      auto reply = co_await state.wire.query_inner("UID SEARCH UID " + uid_set(missing),
                                                   wire::ReplyMode::Inventory);
      if (!reply) co_return Err(std::move(reply).error());
      auto found = std::move(*reply).uids();
      if (!found) co_return Err(std::move(found).error());
      // A message Gmail gave no row for, though it is there.
      if (!found->empty()) co_return Err(SourceError(SourceError::Protocol{}));
    }

    const bool every = force || state.gmail_ids.empty();
    std::vector<uint32_t> header_uids;
    for (const auto& [uid, row] : by_uid) {
      if (every || !state.gmail_ids.contains(row.msgid)) header_uids.push_back(uid);
    }
    MessageChanges headers;
    if (!header_uids.empty()) {
      auto read = co_await fetch_headers(imap, state, folder, uidvalidity, header_uids);
      if (!read) co_return Err(std::move(read).error());
      headers = std::move(*read);
    }

    for (const auto& [uid, row] : by_uid) {
      std::vector<os::Change> changes;
      if (auto h = headers.find(uid); h != headers.end()) {
        changes = std::move(h->second);
        mapped_headers(imap, changes, row, folder);
      } else if (std::binary_search(header_uids.begin(), header_uids.end(), uid)) {
        continue;  // left the folder while its header was read
      }
      const std::string entry = gmail_entry_id(imap.account, row.msgid);
      changes.emplace_back(
          os::Change::Place{entry, gmail_boxes(imap, row, folder), row.unread, row.flagged});
      changes.emplace_back(
          os::Change::Location{entry_id(folder, uidvalidity, uid), entry, std::string(folder)});
      out.insert_or_assign(uid, std::move(changes));
    }
  }
  co_return std::move(out);
}

}  // namespace source_imap
