// Where a write batch goes, and the write of one message's flag.

#include <variant>

#include "source_imap/entry_id.hpp"
#include "source_imap/write/apply.hpp"
#include "source_imap/write/copyuid.hpp"
#include "source_imap/write/select.hpp"

namespace source_imap {

namespace os = orvel_source;
using orvel_core::Err;

namespace {

// The flag a Read or Star action stores and the state it wants.
struct WantedFlag {
  std::string_view flag;
  bool set = false;
};

std::optional<WantedFlag> wanted_flag(const os::Action& action) {
  if (const auto* read = std::get_if<os::Action::Read>(&action.v)) return WantedFlag{"\\Seen", read->value};
  if (const auto* star = std::get_if<os::Action::Star>(&action.v)) return WantedFlag{"\\Flagged", star->value};
  return std::nullopt;
}

// The MODSEQ of the first FETCH response naming `uid` with one.
std::optional<uint64_t> modseq_of(const wire::Reply& reply, uint32_t uid) {
  for (const wire::Data& d : reply.data) {
    if (d.kind != wire::Data::Kind::Fetch) continue;
    std::optional<uint32_t> seen_uid;
    std::optional<uint64_t> modseq;
    for (const wire::FetchItem& item : d.items) {
      if (item.name == "UID") seen_uid = decimal_u32(item.value.text);
      if (item.name == "MODSEQ" && item.value.items.size() == 1) modseq = decimal_u64(item.value.items[0].text);
    }
    if (seen_uid == uid && modseq) return modseq;
  }
  return std::nullopt;
}

// The server's MODIFIED code names `uid`: the conditional store was not made.
bool modified(const wire::Reply& reply, uint32_t uid) {
  for (const wire::Code& code : reply.codes) {
    if (code.name != "MODIFIED") continue;
    const std::size_t space = code.text.find(' ');
    if (space == std::string::npos) continue;
    const auto set = write::uid_ranges(std::string_view(code.text).substr(space + 1));
    if (!set) continue;
    for (const auto& [low, high] : *set) {
      if (low <= uid && uid <= high) return true;
    }
  }
  return false;
}

}  // namespace

Pending<os::ApplyReport> Imap::apply_bound(os::BoundOperation operation) {
  if (!writable) co_return Err(SourceError(SourceError::Unsupported{}));
  if (gmail()) co_return co_await write::gmail_apply(*this, std::move(operation));
  const bool move = std::holds_alternative<os::Action::Move>(operation.action.v);
  if (operation.targets.size() > 1 || move) co_return co_await write::apply_set(*this, std::move(operation));
  if (operation.targets.empty()) co_return Err(SourceError(SourceError::Unsupported{}));

  const os::Target& target = operation.targets.front();
  auto located = locate(target.id);
  if (!located) co_return Err(std::move(located).error());
  const auto [folder, uidvalidity, uid] = *located;

  auto state = co_await lock_state();
  wire::Wire& wire = state->wire;
  auto selected = co_await write::open_for_write(wire, folder->name, uidvalidity);
  if (!selected) co_return Err(std::move(selected).error());
  const auto wanted = wanted_flag(operation.action);
  if (!wanted || !write::permanent(*selected, wanted->flag)) co_return Err(SourceError(SourceError::Unsupported{}));

  std::string store = std::to_string(uid);
  if (write::announced(capabilities, "CONDSTORE")) {
    auto read = co_await wire.query_inner("UID FETCH " + std::to_string(uid) + " (UID MODSEQ)", wire::ReplyMode::Plain);
    if (!read) co_return Err(std::move(read).error());
    const auto modseq = modseq_of(*read, uid);
    if (!modseq) co_return Err(SourceError(SourceError::Unsupported{}));
    store += " (UNCHANGEDSINCE " + std::to_string(*modseq) + ")";
  }
  store += wanted->set ? " +FLAGS.SILENT (" : " -FLAGS.SILENT (";
  store += wanted->flag;
  store += ")";
  auto stored = co_await wire.command(wire::CommandBody::plain(wire::CommandBody::Kind::Store, true, store));
  if (!stored) co_return Err(std::move(stored).error());
  // A message changed since its MODSEQ was read was left as it was.
  const os::Outcome outcome = modified(*stored, uid) ? os::Outcome::Conflict : os::Outcome::Applied;
  co_return os::ApplyReport{os::TargetResult{target.id, std::nullopt, outcome}};
}

}  // namespace source_imap
