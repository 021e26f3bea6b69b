// The operations of the IMAP source whose work is not built yet. Each answers
// Unsupported (close: succeeds) without locking the session or sending
// anything; as a body is built it moves to its own file.

#include "source_imap/imap.hpp"

namespace source_imap {

namespace os = orvel_source;
using orvel_core::Err;

namespace {
SourceError not_yet() { return SourceError::Unsupported{}; }
}  // namespace

Pending<os::PartWrite> Imap::hydrate_part(os::PartRequest, os::PartSink&) { co_return Err(not_yet()); }

Pending<std::optional<os::FoundMail>> Imap::find_by_message_id(std::string_view, std::string_view) {
  co_return Err(not_yet());
}

Pending<os::MailHeaders> Imap::reply_headers(std::string_view) { co_return Err(not_yet()); }

Pending<std::optional<std::string>> Imap::one_click_signature(std::string_view) { co_return Err(not_yet()); }

Pending<std::optional<os::SentCopy>> Imap::sent_check(std::span<const std::string>, std::span<const std::string>,
                                                      std::span<const os::SentLook>,
                                                      std::optional<std::string_view>) {
  co_return Err(not_yet());
}

Pending<os::PartWrite> Imap::part_fetch(os::PartRequest, os::PartSink&) { co_return Err(not_yet()); }

Pending<std::vector<std::byte>> Imap::raw_read(std::string_view, uint64_t) { co_return Err(not_yet()); }

Pending<std::optional<std::vector<os::Change>>> Imap::probe_targets(std::vector<os::Target>) {
  co_return Err(not_yet());
}

// The write bodies live with the IMAP writes.
Pending<os::DraftCopy> Imap::save_draft_copy(std::span<const std::byte>, const os::DraftCopy*) {
  co_return Err(not_yet());
}

Pending<os::DraftCheck> Imap::check_draft_copy(const os::DraftCopy&, std::string_view,
                                               std::optional<std::string_view>) {
  co_return Err(not_yet());
}

Pending<std::optional<os::DraftCopy>> Imap::find_draft_copy(std::string_view, std::optional<std::string_view>) {
  co_return Err(not_yet());
}

Pending<void> Imap::remove_draft(std::string_view) { co_return Err(not_yet()); }

Pending<std::vector<os::WritableFolder>> Imap::writable_folders() { co_return Err(not_yet()); }

Pending<std::string> Imap::witness(std::string_view, std::string_view) { co_return Err(not_yet()); }

Pending<std::vector<std::string>> Imap::witnesses(std::span<const std::string>, std::string_view) {
  co_return Err(not_yet());
}

Pending<os::MoveFate> Imap::recover_move(std::string_view, std::string_view, std::string_view) {
  co_return Err(not_yet());
}

}  // namespace source_imap
