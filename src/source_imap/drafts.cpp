// Draft copies on an IMAP server: saved with APPEND (UIDPLUS names the new
// message), found again by search, checked against the Sent folder, and
// deleted by UID alone so other messages marked deleted stay.

#include "source_imap/drafts.hpp"

#include <algorithm>
#include <vector>

#include "source_imap/imap.hpp"
#include "source_imap/wire/decimal.hpp"
#include "source_imap/write/select.hpp"

namespace source_imap {

namespace os = orvel_source;
using orvel_core::Err;

namespace drafts {

namespace {

bool marker_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

// The first folder of `role` in folder-id order.
const std::pair<const std::string, Folder>* first_of(const Folders& folders, os::CollectionRole role) {
  for (const auto& entry : folders) {
    if (entry.second.role == role) return &entry;
  }
  return nullptr;
}

// UIDVALIDITY and UID of the tagged answer's APPENDUID code.
std::optional<std::pair<uint32_t, uint32_t>> append_uid(const wire::Reply& reply) {
  for (auto c = reply.codes.rbegin(); c != reply.codes.rend(); ++c) {
    if (c->name != "APPENDUID") continue;
    std::string_view rest = c->text;
    const std::size_t first = rest.find(' ');
    const std::size_t second = first == std::string_view::npos ? first : rest.find(' ', first + 1);
    if (second == std::string_view::npos) return std::nullopt;
    const auto validity = wire::read_decimal<uint32_t>(rest.substr(first + 1, second - first - 1));
    const auto uid = wire::read_decimal<uint32_t>(rest.substr(second + 1));
    if (!validity || !uid) return std::nullopt;
    return std::pair<uint32_t, uint32_t>(*validity, *uid);
  }
  return std::nullopt;
}

}  // namespace

std::string_view bare_message_id(std::string_view mid) noexcept {
  while (!mid.empty() && (mid.front() == '<' || mid.front() == '>')) mid.remove_prefix(1);
  while (!mid.empty() && (mid.back() == '<' || mid.back() == '>')) mid.remove_suffix(1);
  return mid;
}

std::optional<std::string> message_id_search(std::string_view mid) {
  const std::string_view bare = bare_message_id(mid);
  if (bare.empty() || bare.find_first_of("\r\n\"\\") != std::string_view::npos) return std::nullopt;
  std::string text = "UID SEARCH HEADER Message-ID \"<";
  text += bare;
  text += ">\"";
  return text;
}

std::optional<std::string> copy_search(std::string_view mid, std::optional<std::string_view> revision) {
  if (revision && !revision->empty() && std::all_of(revision->begin(), revision->end(), marker_char)) {
    std::string text = "UID SEARCH HEADER X-Orvel-Draft-Revision \"";
    text += *revision;
    text += '"';
    return text;
  }
  return message_id_search(mid);
}

}  // namespace drafts

Pending<os::DraftCopy> Imap::save_draft_copy(std::span<const std::byte> message, const os::DraftCopy* replaces) {
  const auto* box = drafts::first_of(folders, os::CollectionRole::Drafts);
  if (!writable || !write::announced(capabilities, "UIDPLUS") || !box) co_return Err(SourceError(SourceError::Unsupported{}));
  if (auto allowed = check_append(message.size()); !allowed) co_return Err(std::move(allowed).error());
  const std::string_view bytes(reinterpret_cast<const char*>(message.data()), message.size());
  std::optional<wire::CommandBody> append = wire::CommandBody::append(box->second.name, "\\Seen \\Draft", bytes);
  if (!append) co_return Err(SourceError(SourceError::Protocol{}));

  std::optional<std::pair<uint32_t, uint32_t>> stored;
  {
    auto state = co_await lock_state();
    auto reply = co_await state->wire.command(std::move(*append));
    if (!reply) co_return Err(std::move(reply).error());
    stored = drafts::append_uid(*reply);
  }
  // Stored or not, the server did not say where.
  if (!stored) co_return Err(SourceError(SourceError::Uncertain{}));

  std::optional<SourceResult<os::DraftCopy>> named;
  {
    auto state = co_await lock_state();
    named.emplace(co_await copy_identity(*this, *state, box->first, stored->first, stored->second));
  }
  SourceResult<os::DraftCopy>& copy = *named;
  if (!copy) co_return Err(std::move(copy).error());

  if (replaces && replaces->server != copy->server) {
    auto removed = co_await remove_draft(replaces->server);
    // The new copy stays either way; a search by revision finds it again.
    if (!removed && !std::holds_alternative<SourceError::Gone>(removed.error().v))
      co_return Err(std::move(removed).error());
  }
  co_return std::move(*copy);
}

Pending<std::optional<os::DraftCopy>> Imap::find_draft_copy(std::string_view mid,
                                                            std::optional<std::string_view> revision) {
  const std::optional<std::string> search = drafts::copy_search(mid, revision);
  if (!search) co_return std::optional<os::DraftCopy>();
  const auto* box = drafts::first_of(folders, os::CollectionRole::Drafts);
  if (!box) co_return Err(SourceError(SourceError::Unsupported{}));

  auto state = co_await lock_state();
  auto examined = co_await state->wire.examine(box->second.name);
  if (!examined) co_return Err(std::move(examined).error());
  auto uids = co_await state->wire.search_uids(*search);
  if (!uids) co_return Err(std::move(uids).error());
  if (uids->empty()) co_return std::optional<os::DraftCopy>();
  // The newest copy has the highest UID.
  const uint32_t newest = *std::max_element(uids->begin(), uids->end());
  auto copy = co_await copy_identity(*this, *state, box->first, examined->first, newest);
  if (!copy) co_return Err(std::move(copy).error());
  co_return std::optional<os::DraftCopy>(std::move(*copy));
}

Pending<os::DraftCheck> Imap::check_draft_copy(const os::DraftCopy& copy, std::string_view mid,
                                               std::optional<std::string_view>) {
  auto state = co_await lock_state();
  auto where = co_await draft_address(*this, *state, copy.server);
  if (!where && !std::holds_alternative<SourceError::Gone>(where.error().v)) co_return Err(std::move(where).error());
  if (where) {
    const auto [folder, uidvalidity, uid] = *where;
    auto examined = co_await state->wire.examine(folder->name);
    if (!examined) co_return Err(std::move(examined).error());
    if (examined->first == uidvalidity) {
      auto found = co_await state->wire.search_uids("UID SEARCH UID " + std::to_string(uid));
      if (!found) co_return Err(std::move(found).error());
      if (std::find(found->begin(), found->end(), uid) != found->end()) co_return os::DraftCheck::Same{};
    }
  }
  // The copy is gone: perhaps it was sent from another program.
  const std::optional<std::string> search = drafts::message_id_search(mid);
  const auto* sent = drafts::first_of(folders, os::CollectionRole::Sent);
  if (!search || !sent) co_return os::DraftCheck::Deleted{};
  auto examined = co_await state->wire.examine(sent->second.name);
  if (!examined) co_return Err(std::move(examined).error());
  auto found = co_await state->wire.search_uids(*search);
  if (!found) co_return Err(std::move(found).error());
  if (found->empty()) co_return os::DraftCheck::Deleted{};
  co_return os::DraftCheck::SentElsewhere{};
}

Pending<void> Imap::remove_draft(std::string_view server) {
  if (!writable || !write::announced(capabilities, "UIDPLUS")) co_return Err(SourceError(SourceError::Unsupported{}));
  auto state = co_await lock_state();
  auto where = co_await draft_address(*this, *state, server);
  if (!where) co_return Err(std::move(where).error());
  const auto [folder, uidvalidity, uid] = *where;
  auto reply = co_await write::select(state->wire, folder->name);
  if (!reply) co_return Err(std::move(reply).error());
  const std::optional<uint64_t> validity = write::first_uidvalidity(*reply);
  if (!validity) co_return Err(SourceError(SourceError::Protocol{}));
  if (*validity != uidvalidity) co_return Err(SourceError(SourceError::Gone{}));
  if (!write::writable(*reply) || !write::permanent(*reply, "\\Deleted")) co_return Err(SourceError(SourceError::Unsupported{}));
  // UID 0 names no message; no set can be formed of it.
  if (uid == 0) co_return Err(SourceError(SourceError::Protocol{}));
  const std::string set = std::to_string(uid);
  auto marked = co_await state->wire.command(
      wire::CommandBody::plain(wire::CommandBody::Kind::Store, true, set + " +FLAGS.SILENT (\\Deleted)"));
  if (!marked) co_return Err(std::move(marked).error());
  auto expunged = co_await state->wire.command(wire::CommandBody::plain(wire::CommandBody::Kind::Expunge, true, set));
  if (!expunged) co_return Err(std::move(expunged).error());
  co_return orvel_core::Result<void, SourceError>();
}

}  // namespace source_imap
