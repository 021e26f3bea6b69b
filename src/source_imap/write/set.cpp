// The write of one folder's messages at once: their flags read in one
// FETCH, then one STORE, MOVE or COPY for those that still need the change.

#include <map>
#include <set>
#include <tuple>
#include <variant>

#include "orvel_text/ascii.hpp"
#include "source_imap/common.hpp"
#include "source_imap/entry_id.hpp"
#include "source_imap/write/apply.hpp"
#include "source_imap/write/copyuid.hpp"
#include "source_imap/write/select.hpp"

namespace source_imap::write {

namespace os = orvel_source;
using orvel_core::Err;
using Kind = wire::CommandBody::Kind;

namespace {

struct Flags {
  bool unread = false;
  bool flagged = false;
};

bool set_has_flag(const wire::Value& flags, std::string_view flag) {
  for (const wire::Value& f : flags.items) {
    if (orvel_text::ascii_iequals(f.text, flag)) return true;
  }
  return false;
}

// UID to flags, from every FETCH response with both items.
std::map<uint32_t, Flags> fetched_flags(const wire::Reply& reply) {
  std::map<uint32_t, Flags> out;
  for (const wire::Data& d : reply.data) {
    if (d.kind != wire::Data::Kind::Fetch) continue;
    std::optional<uint32_t> uid;
    const wire::Value* flags = nullptr;
    for (const wire::FetchItem& item : d.items) {
      if (item.name == "UID") uid = decimal_u32(item.value.text);
      if (item.name == "FLAGS" && item.value.kind == wire::Value::Kind::List) flags = &item.value;
    }
    if (uid && flags) out[*uid] = Flags{!set_has_flag(*flags, "\\Seen"), set_has_flag(*flags, "\\Flagged")};
  }
  return out;
}

using Results = std::map<std::string, std::pair<os::Outcome, std::optional<std::string>>>;

struct Batch {
  const Folder* folder = nullptr;
  std::vector<uint32_t> pending;           // in target order
  std::map<uint32_t, std::string> ids;     // UID to target id
  Results results;
};

// The move of the pending messages; their results go into the batch.
Pending<void> move_pending(Imap& imap, wire::Wire& wire, const os::Action::Move& move, Batch& batch,
                           const std::string& set) {
  if (!announced(imap.capabilities, "UIDPLUS")) co_return Err(SourceError(SourceError::Unsupported{}));
  const auto from = imap.folders.find(move.from);
  if (from == imap.folders.end() || from->second.name != batch.folder->name)
    co_return Err(SourceError(SourceError::Unsupported{}));
  const auto to = imap.folders.find(move.to);
  if (to == imap.folders.end()) co_return Err(SourceError(SourceError::Gone{}));

  const bool move_available = announced(imap.capabilities, "MOVE");
  const bool into_trash_or_junk =
      to->second.role == os::CollectionRole::Trash || to->second.role == os::CollectionRole::Junk;
  // Copying out of Gmail's all-mail folder only adds a label; the message
  // stays in all mail, so nothing may be deleted there.
  bool use_move = false, delete_copies = false, unconfirmed_uncertain = false;
  if (batch.folder->all_mail) {
    use_move = move_available && into_trash_or_junk;
    unconfirmed_uncertain = !use_move;
  } else {
    use_move = move_available;
    delete_copies = !move_available;
  }

  auto body = wire::CommandBody::transfer(use_move ? Kind::Move : Kind::Copy, true, set, to->second.name);
  if (!body) co_return Err(SourceError(SourceError::Protocol{}));
  auto sent = co_await wire.command(std::move(*body));
  if (!sent) co_return Err(std::move(sent).error());

  std::vector<CopyUid> copies;
  for (const wire::Code& code : sent->codes) {
    if (auto c = copy_uid(code)) copies.push_back(std::move(*c));
  }
  const std::set<uint32_t> wanted(batch.pending.begin(), batch.pending.end());

  if (delete_copies) {
    std::set<uint32_t> confirmed;
    for (const CopyUid& c : copies) {
      for_each_wanted(c.source, wanted, [&](uint32_t uid, uint64_t) { confirmed.insert(uid); });
    }
    if (!confirmed.empty()) {
      const std::string deleted =
          uid_set(std::vector<uint32_t>(confirmed.begin(), confirmed.end()));
      if (!uid_ranges(deleted)) co_return Err(SourceError(SourceError::Protocol{}));
      auto stored = co_await wire.command(
          wire::CommandBody::plain(Kind::Store, true, deleted + " +FLAGS.SILENT (\\Deleted)"));
      if (!stored) co_return Err(std::move(stored).error());
      auto expunged = co_await wire.command(wire::CommandBody::plain(Kind::Expunge, true, deleted));
      if (!expunged) co_return Err(std::move(expunged).error());
    }
  }

  std::map<uint32_t, std::string> replacements;
  for (const CopyUid& c : copies) {
    const UidIndex dest(c.dest);
    for_each_wanted(c.source, wanted, [&](uint32_t uid, uint64_t position) {
      if (const auto landed = dest.at(position))
        replacements.insert_or_assign(uid, entry_id(move.to, c.uidvalidity, *landed));
    });
  }
  const os::Outcome unpaired = move_available || unconfirmed_uncertain ? os::Outcome::Uncertain
                                                                        : os::Outcome::CopiedUnconfirmed;
  for (const uint32_t uid : batch.pending) {
    const auto r = replacements.find(uid);
    if (r != replacements.end()) {
      batch.results.insert_or_assign(batch.ids[uid], std::pair(os::Outcome::Applied, r->second));
    } else {
      batch.results.insert_or_assign(batch.ids[uid], std::pair(unpaired, std::optional<std::string>()));
    }
  }
  co_return orvel_core::Result<void, SourceError>();
}

}  // namespace

Pending<os::ApplyReport> apply_set(Imap& imap, os::BoundOperation operation) {
  // Nothing to move is nothing to do.
  if (operation.targets.empty()) co_return os::ApplyReport{};

  std::vector<std::tuple<const Folder*, uint32_t, uint32_t>> places;
  for (const os::Target& target : operation.targets) {
    auto located = imap.locate(target.id);
    if (!located) co_return Err(std::move(located).error());
    places.push_back(*located);
  }
  const Folder* const folder = std::get<0>(places.front());
  const uint32_t uidvalidity = std::get<1>(places.front());
  std::vector<uint32_t> uids;
  for (const auto& [f, v, uid] : places) {
    if (f->name != folder->name || v != uidvalidity) co_return Err(SourceError(SourceError::Unsupported{}));
    uids.push_back(uid);
  }

  auto state = co_await imap.lock_state();
  wire::Wire& wire = state->wire;
  auto selected = co_await open_for_write(wire, folder->name, uidvalidity);
  if (!selected) co_return Err(std::move(selected).error());

  auto read = co_await wire.query_inner("UID FETCH " + uid_set(uids) + " (UID FLAGS)", wire::ReplyMode::Plain);
  if (!read) co_return Err(std::move(read).error());
  const std::map<uint32_t, Flags> flags = fetched_flags(*read);

  Batch batch;
  batch.folder = folder;
  const os::Action& action = operation.action;
  const auto* read_action = std::get_if<os::Action::Read>(&action.v);
  const auto* star_action = std::get_if<os::Action::Star>(&action.v);
  for (std::size_t i = 0; i < uids.size(); ++i) {
    const uint32_t uid = uids[i];
    const std::string& id = operation.targets[i].id;
    batch.ids.insert_or_assign(uid, id);
    const auto found = flags.find(uid);
    if (found == flags.end()) {
      batch.results.insert_or_assign(id, std::pair(os::Outcome::Gone, std::optional<std::string>()));
    } else if ((read_action && !found->second.unread == read_action->value) ||
               (star_action && found->second.flagged == star_action->value)) {
      batch.results.insert_or_assign(id, std::pair(os::Outcome::Satisfied, std::optional<std::string>()));
    } else {
      batch.pending.push_back(uid);
    }
  }

  if (!batch.pending.empty()) {
    const std::string set = uid_set(batch.pending);
    if (!uid_ranges(set)) co_return Err(SourceError(SourceError::Protocol{}));
    if (read_action || star_action) {
      const std::string_view flag = read_action ? "\\Seen" : "\\Flagged";
      const bool value = read_action ? read_action->value : star_action->value;
      if (!permanent(*selected, flag)) co_return Err(SourceError(SourceError::Unsupported{}));
      std::string store = set;
      store += value ? " +FLAGS.SILENT (" : " -FLAGS.SILENT (";
      store += flag;
      store += ")";
      auto stored = co_await wire.command(wire::CommandBody::plain(Kind::Store, true, store));
      if (!stored) co_return Err(std::move(stored).error());
      for (const uint32_t uid : batch.pending)
        batch.results.insert_or_assign(batch.ids[uid], std::pair(os::Outcome::Applied, std::optional<std::string>()));
    } else if (const auto* move = std::get_if<os::Action::Move>(&action.v)) {
      auto moved = co_await move_pending(imap, wire, *move, batch, set);
      if (!moved) co_return Err(std::move(moved).error());
    } else {
      co_return Err(SourceError(SourceError::Unsupported{}));
    }
  }

  os::ApplyReport out;
  out.reserve(operation.targets.size());
  for (const os::Target& target : operation.targets) {
    const auto r = batch.results.find(target.id);
    if (r == batch.results.end()) {
      out.push_back(os::TargetResult{target.id, std::nullopt, os::Outcome::Uncertain});
    } else {
      out.push_back(os::TargetResult{target.id, r->second.second, r->second.first});
    }
  }
  co_return out;
}

}  // namespace source_imap::write
