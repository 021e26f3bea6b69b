// Writes on a server with Gmail's extensions. A message lies in one folder
// per label there, so labels are changed with X-GM-LABELS and nothing is
// moved; each message is found anew by its Gmail id before every store.

#include <variant>

#include "source_imap/write/apply.hpp"
#include "source_imap/write/select.hpp"

namespace source_imap::write {

namespace os = orvel_source;
using orvel_core::Err;
using orvel_source::CollectionRole;

namespace {

bool ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// What one target asks of the server.
struct TargetWrite {
  uint64_t msgid = 0;
  std::vector<std::string> add, remove;
  std::optional<std::string_view> flag;  // Read and Star store a flag instead of labels
  bool flag_set = false;
};

// One store of the target: labels added ('+') or removed ('-'), or its flag.
Pending<void> gmail_step(const Imap& imap, State& state, const TargetWrite& w, char sign,
                         const std::vector<std::string>& labels) {
  auto at = co_await Imap::gmail_address(imap, state, w.msgid, std::nullopt);
  if (!at) co_return Err(std::move(at).error());
  auto selected = co_await open_for_write(state.wire, at->folder->name, at->uidvalidity);
  if (!selected) co_return Err(std::move(selected).error());
  if (w.flag) {
    if (!permanent(*selected, *w.flag)) co_return Err(SourceError(SourceError::Unsupported{}));
    std::string store = std::to_string(at->uid);
    store += w.flag_set ? " +FLAGS.SILENT (" : " -FLAGS.SILENT (";
    store += *w.flag;
    store += ")";
    auto stored = co_await state.wire.command(
        wire::CommandBody::plain(wire::CommandBody::Kind::Store, true, store));
    if (!stored) co_return Err(std::move(stored).error());
    co_return orvel_core::Result<void, SourceError>();
  }
  std::string text = "UID STORE " + std::to_string(at->uid) + " " + sign + "X-GM-LABELS (";
  for (std::size_t i = 0; i < labels.size(); ++i) {
    const auto word = label_word(labels[i]);
    if (!word) co_return Err(SourceError(SourceError::Protocol{}));
    if (i != 0) text += ' ';
    text += *word;
  }
  text += ")";
  auto stored = co_await state.wire.gmail_command(text);
  if (!stored) co_return Err(std::move(stored).error());
  co_return orvel_core::Result<void, SourceError>();
}

}  // namespace

std::optional<std::string> gmail_label(const Folder& folder) {
  if (folder.all_mail) return std::nullopt;
  switch (folder.role) {
    case CollectionRole::Inbox: return "\\Inbox";
    case CollectionRole::Trash: return "\\Trash";
    case CollectionRole::Drafts: return "\\Draft";
    case CollectionRole::Flagged: return "\\Starred";
    case CollectionRole::Junk: return "\\Spam";
    case CollectionRole::Sent: return "\\Sent";
    case CollectionRole::Important: return "\\Important";
    default: return folder.name;
  }
}

std::optional<std::string> label_word(std::string_view label) {
  for (const char c : label) {
    if (c < 32 || c > 126) return std::nullopt;
  }
  if (!label.empty() && label.front() == '\\') {
    bool letters = true;
    for (const char c : label.substr(1)) letters = letters && ascii_letter(c);
    if (letters) return std::string(label);
  }
  std::string out = "\"";
  for (const char c : label) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

Pending<os::ApplyReport> gmail_apply(Imap& imap, os::BoundOperation operation) {
  auto state = co_await imap.lock_state();
  os::ApplyReport out;
  out.reserve(operation.targets.size());
  for (const os::Target& target : operation.targets) {
    TargetWrite w;
    const auto msgid = imap.gmail_id(target.id);
    if (!msgid) co_return Err(SourceError(SourceError::Unsupported{}));
    w.msgid = *msgid;
    for (const os::MembershipChange& change : operation.changes) {
      if (change.entry != target.id) continue;
      const auto found = imap.folders.find(change.box);
      if (found == imap.folders.end()) co_return Err(SourceError(SourceError::Gone{}));
      auto label = gmail_label(found->second);
      if (!label) continue;
      (change.desired ? w.add : w.remove).push_back(std::move(*label));
    }
    const os::Action& action = operation.action;
    if (const auto* read = std::get_if<os::Action::Read>(&action.v)) {
      w.flag = "\\Seen";
      w.flag_set = read->value;
    } else if (const auto* star = std::get_if<os::Action::Star>(&action.v)) {
      w.flag = "\\Flagged";
      w.flag_set = star->value;
    } else if (!std::holds_alternative<os::Action::AddLabel>(action.v) &&
               !std::holds_alternative<os::Action::RemoveLabel>(action.v)) {
      co_return Err(SourceError(SourceError::Unsupported{}));
    }
    if (!w.add.empty() || w.flag) {
      auto added = co_await gmail_step(imap, *state, w, '+', w.add);
      if (!added) co_return Err(std::move(added).error());
    }
    if (!w.remove.empty()) {
      auto removed = co_await gmail_step(imap, *state, w, '-', w.remove);
      if (!removed) co_return Err(std::move(removed).error());
    }
    out.push_back(os::TargetResult{target.id, std::nullopt, os::Outcome::Applied});
  }
  co_return out;
}

}  // namespace source_imap::write
