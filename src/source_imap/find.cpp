// Finding a message of one folder by its Message-ID, by the server's search
// or, when that gives no usable answer, by reading the Message-IDs of the
// newest messages. A message is found only when exactly one carries the id.

#include "source_imap/find.hpp"

#include <algorithm>
#include <optional>
#include <set>
#include <string>

#include "orvel_mail/compose.hpp"
#include "orvel_source/headers.hpp"
#include "orvel_source/reasons.hpp"
#include "orvel_text/ascii.hpp"
#include "source_imap/entry_id.hpp"
#include "source_imap/imap.hpp"
#include "source_imap/mime/header.hpp"

namespace source_imap {

namespace os = orvel_source;
using orvel_core::Err;

// Named, so that the file can share a compile batch with others.
namespace find_detail {

using wire::Data;
using wire::FetchItem;
using wire::Value;

constexpr std::size_t kCandidateLimit = 2;
constexpr uint32_t kScanWindow = 50;
constexpr std::string_view kExaminePlace = "IMAP EXAMINE";
constexpr std::string_view kSearchPlace = "IMAP SEARCH Message-ID";
constexpr std::string_view kFetchPlace = "IMAP FETCH Message-ID";

SourceError invalid(std::string_view place, os::Kept reason = os::reasons::kInvalidResponse) {
  return SourceError::Provider{os::client_failure_at(os::FailureKind::InvalidResponse, reason, place)};
}

bool is_protocol(const SourceError& e) {
  return std::holds_alternative<SourceError::Protocol>(e.v);
}

const FetchItem* first_item(const Data& d, std::string_view name) {
  for (const FetchItem& item : d.items)
    if (item.name == name) return &item;
  return nullptr;
}

std::optional<uint32_t> uid_of(const Data& d) {
  const FetchItem* uid = first_item(d, "UID");
  return uid ? decimal_u32(uid->value.text) : std::nullopt;
}

// The whole header section (a partial one from its start), not NIL.
bool has_header(const Data& d) {
  for (const FetchItem& item : d.items)
    if (item.name == "BODY[HEADER]" && item.value.kind != Value::Kind::Nil) return true;
  return false;
}

std::optional<std::string> bare(std::string_view mid) {
  return orvel_mail::bare_id(mid);
}

// What a look at the newest messages gives: the candidates, or none when it
// could not settle the question.
using Scan = SourceResult<std::optional<std::vector<uint32_t>>>;

boost::asio::awaitable<Scan> recent_message_ids(wire::Wire& wire, uint32_t exists,
                                                std::string_view wanted) {
  if (exists == 0) co_return std::optional<std::vector<uint32_t>>(std::vector<uint32_t>{});
  const uint32_t lo = exists > kScanWindow - 1 ? exists - (kScanWindow - 1) : 1;
  const uint32_t hi = exists;
  auto reply = co_await wire.query_inner("FETCH " + std::to_string(lo) + ":" + std::to_string(hi) +
                                             " (UID BODY.PEEK[HEADER.FIELDS (MESSAGE-ID)])",
                                         wire::ReplyMode::Plain);
  if (!reply) {
    const SourceError& e = reply.error();
    if (is_protocol(e) || std::holds_alternative<SourceError::Refused>(e.v))
      co_return std::optional<std::vector<uint32_t>>();
    co_return Err(std::move(reply).error());
  }
  if (reply->skipped != 0) co_return std::optional<std::vector<uint32_t>>();
  std::vector<bool> seen(hi - lo + 1, false);
  std::set<uint32_t> matches;
  for (const Data& d : reply->data) {
    // The mailbox changed under the scan: its numbers no longer add up.
    if (d.kind == Data::Kind::Exists || d.kind == Data::Kind::Expunge)
      co_return std::optional<std::vector<uint32_t>>();
    if (d.kind != Data::Kind::Fetch || d.number < lo || d.number > hi) continue;
    const std::optional<uint32_t> uid = uid_of(d);
    const FetchItem* field = nullptr;
    for (const FetchItem& item : d.items) {
      if (message_id_section(item.name) && item.value.kind != Value::Kind::Nil) {
        field = &item;
        break;
      }
    }
    if (!uid || field == nullptr) continue;
    seen[d.number - lo] = true;
    for (const auto& [name, value] : os::header_fields(field->value.text)) {
      if (!orvel_text::ascii_iequals(name, "Message-ID")) continue;
      const std::optional<std::string> id = bare(value);
      if (id && *id == wanted) matches.insert(*uid);
    }
  }
  const bool all_seen = std::all_of(seen.begin(), seen.end(), [](bool s) { return s; });
  if (!all_seen || (lo != 1 && matches.empty())) co_return std::optional<std::vector<uint32_t>>();
  co_return std::optional<std::vector<uint32_t>>(
      std::vector<uint32_t>(matches.begin(), matches.end()));
}

}  // namespace find_detail

bool message_id_section(std::string_view name) {
  constexpr std::string_view kOpen = "BODY[";
  if (name.size() < kOpen.size() + 1 ||
      !orvel_text::ascii_iequals(name.substr(0, kOpen.size()), kOpen) || name.back() != ']') {
    return false;
  }
  std::string_view section = name.substr(kOpen.size(), name.size() - kOpen.size() - 1);
  constexpr std::string_view kFields = "HEADER.FIELDS ";
  if (section.size() < kFields.size() ||
      !orvel_text::ascii_iequals(section.substr(0, kFields.size()), kFields))
    return false;
  section.remove_prefix(kFields.size());
  if (section.size() < 2 || section.front() != '(' || section.back() != ')') return false;
  section = section.substr(1, section.size() - 2);
  while (!section.empty() && section.front() == ' ') section.remove_prefix(1);
  while (!section.empty() && section.back() == ' ') section.remove_suffix(1);
  return orvel_text::ascii_iequals(section, "MESSAGE-ID");
}

boost::asio::awaitable<orvel_core::Result<std::vector<uint32_t>, SourceError>> message_id_uids(
    wire::Wire& wire, std::string_view bare_mid) {
  // The id goes between the quotes as it is: a bare id holds no quote,
  // backslash or control byte that could end the string or the command.
  if (bare_mid.find_first_of("\"\\\r\n") != std::string_view::npos)
    co_return Err(SourceError(SourceError::Protocol{}));
  std::string text = "UID SEARCH HEADER Message-ID \"";
  text += bare_mid;
  text += '"';
  auto reply = co_await wire.query_inner(text, wire::ReplyMode::MessageIdSearch);
  if (!reply) co_return Err(std::move(reply).error());
  bool any = false;
  std::set<uint32_t> uids;
  for (const wire::Data& d : reply->data) {
    if (d.kind != wire::Data::Kind::Search) continue;
    any = true;
    for (const uint32_t uid : d.uids) {
      uids.insert(uid);
      if (uids.size() > find_detail::kCandidateLimit)
        co_return Err(SourceError(SourceError::Uncertain{}));
    }
  }
  if (!any) co_return Err(find_detail::invalid(find_detail::kSearchPlace, "other"));
  co_return std::vector<uint32_t>(uids.begin(), uids.end());
}

Pending<std::optional<os::FoundMail>> Imap::find_by_message_id(std::string_view mid,
                                                               std::string_view box) {
  const auto found_folder = folders.find(std::string(box));
  if (found_folder == folders.end()) co_return Err(SourceError(SourceError::Gone{}));
  const std::string& folder_key = found_folder->first;
  const std::optional<std::string> wanted = find_detail::bare(mid);
  if (!wanted) co_return Err(SourceError(SourceError::Protocol{}));

  auto state = co_await lock_state();
  wire::Wire& w = state->wire;
  auto examined = co_await w.examine(found_folder->second.name);
  if (!examined) {
    if (find_detail::is_protocol(examined.error()))
      co_return Err(find_detail::invalid(find_detail::kExaminePlace));
    co_return Err(std::move(examined).error());
  }
  const auto [uidvalidity, exists] = *examined;

  std::vector<uint32_t> candidates;
  auto searched = co_await message_id_uids(w, *wanted);
  if (searched) {
    candidates = std::move(*searched);
  } else {
    SourceError e = std::move(searched).error();
    if (find_detail::is_protocol(e))
      co_return Err(find_detail::invalid(find_detail::kSearchPlace));
    if (!std::holds_alternative<SourceError::Provider>(e.v)) co_return Err(std::move(e));
    auto scanned = co_await find_detail::recent_message_ids(w, exists, *wanted);
    if (!scanned) co_return Err(std::move(scanned).error());
    if (!*scanned) co_return Err(std::move(e));
    candidates = std::move(**scanned);
  }
  if (candidates.size() > find_detail::kCandidateLimit)
    co_return Err(SourceError(SourceError::Uncertain{}));

  std::optional<os::FoundMail> found;
  for (const uint32_t uid : candidates) {
    auto reply = co_await w.query_inner("UID FETCH " + std::to_string(uid) +
                                            " (UID FLAGS INTERNALDATE RFC822.SIZE BODYSTRUCTURE "
                                            "BODY.PEEK[HEADER]<0.262145>)",
                                        wire::ReplyMode::Plain);
    if (!reply) {
      if (find_detail::is_protocol(reply.error()))
        co_return Err(find_detail::invalid(find_detail::kFetchPlace));
      co_return Err(std::move(reply).error());
    }
    bool counted = false;
    for (const wire::Data& d : reply->data) {
      if (d.kind != wire::Data::Kind::Fetch || find_detail::uid_of(d) != uid ||
          find_detail::first_item(d, "FLAGS") == nullptr || !find_detail::has_header(d))
        continue;
      counted = true;
      auto changes = mime::header(trusted_domain(), account, folder_key, uidvalidity, d.items);
      if (!changes) {
        if (find_detail::is_protocol(changes.error()))
          co_return Err(find_detail::invalid(find_detail::kFetchPlace));
        co_return Err(std::move(changes).error());
      }
      if (gmail()) {
        const uint32_t one[] = {uid};
        auto rows = co_await w.gmail_messages(one);
        if (!rows) co_return Err(std::move(rows).error());
        const wire::GmailMessage* row = nullptr;
        for (const wire::GmailMessage& r : *rows) {
          if (r.uid == uid) {
            row = &r;
            break;
          }
        }
        if (row == nullptr) co_return Err(SourceError(SourceError::Uncertain{}));
        mapped_headers(*this, *changes, *row, folder_key);
        changes->emplace_back(os::Change::Location{entry_id(folder_key, uidvalidity, uid),
                                                   gmail_entry_id(account, row->msgid),
                                                   folder_key});
      }
      bool carries = false;
      for (const os::Change& c : *changes) {
        const auto* h = std::get_if<os::Change::Headers>(&c.v);
        if (h == nullptr) continue;
        const std::optional<std::string> id = find_detail::bare(h->headers.mid);
        if (id && *id == *wanted) {
          carries = true;
          break;
        }
      }
      if (!carries) continue;
      if (found) co_return Err(SourceError(SourceError::Uncertain{}));
      const os::Entry* entry = nullptr;
      for (const os::Change& c : *changes) {
        if (const auto* e = std::get_if<os::Change::Entry>(&c.v)) {
          entry = &e->value;
          break;
        }
      }
      if (entry == nullptr) co_return Err(SourceError(SourceError::Protocol{}));
      std::string entry_text = entry->id;
      std::string conversation = entry->conversation;
      found = os::FoundMail{std::move(entry_text), std::move(conversation), std::move(*changes)};
    }
    if (!counted) co_return Err(find_detail::invalid(find_detail::kFetchPlace));
  }
  co_return found;
}

}  // namespace source_imap
