#include "source_imap/imap.hpp"

#include "orvel_source/domain.hpp"
#include "orvel_text/ascii.hpp"
#include "source_imap/entry_id.hpp"

namespace source_imap {

namespace asio = boost::asio;
using orvel_core::Err;
namespace os = orvel_source;

void Imap::Lookups::add(std::string_view folder, std::string location, bool unread, bool starred,
                        std::optional<std::string_view> entry) {
  if (entry) {
    located.insert_or_assign(location, std::string(*entry));
    const std::size_t colon = entry->rfind(':');
    if (colon != std::string_view::npos) {
      if (const auto msgid = decimal_u64(entry->substr(colon + 1))) gmail_ids.insert(*msgid);
    }
  }
  if (!box_ || *box_id_ != folder) {
    auto it = known.try_emplace(std::string(folder)).first;
    box_id_ = &it->first;
    box_ = &it->second;
  }
  box_->insert_or_assign(box_->end(), std::move(location), std::pair(unread, starred));
}

Imap::Lookups Imap::lookups(std::vector<StoredLocation> stored) {
  Lookups out;
  for (StoredLocation& row : stored) {
    out.add(row.folder, std::move(row.location), row.unread, row.starred,
            row.entry ? std::optional<std::string_view>(*row.entry) : std::nullopt);
  }
  return out;
}

std::unique_ptr<Imap> Imap::assemble(Opened opened, std::vector<StoredLocation> stored) {
  return std::unique_ptr<Imap>(new Imap(std::move(opened), lookups(std::move(stored))));
}

namespace {
bool fixture_on_loopback(const Config& c) { return c.test_profile && loopback(c.host); }
}  // namespace

Imap::Imap(Opened opened, Lookups lookups)
    : account(opened.config.account),
      host(opened.config.host),
      user(opened.config.user),
      capabilities(std::move(opened.capabilities)),
      config(opened.config),
      secret(std::move(opened.secret)),
      folders(std::move(opened.folders)),
      known(std::move(lookups.known)),
      located(std::move(lookups.located)),
      writable(opened.config.writable || fixture_on_loopback(opened.config)),
      loopback_fixture(fixture_on_loopback(opened.config)),
      qresync(opened.qresync),
      light(opened.light),
      state_(std::move(opened.wire)) {
  state_.gmail_ids = std::move(lookups.gmail_ids);
}

const std::optional<std::string>& Imap::trusted_domain() const {
  std::call_once(trusted_once_, [this] { trusted_domain_ = os::domain::registrable(host); });
  return trusted_domain_;
}

SourceResult<std::tuple<const Folder*, uint32_t, uint32_t>> Imap::locate(std::string_view entry) const {
  const auto parts = split_entry_id(entry);
  if (!parts) return Err(SourceError(SourceError::Gone{}));
  const auto found = folders.find(parts->folder);
  if (found == folders.end()) return Err(SourceError(SourceError::Gone{}));
  return std::tuple<const Folder*, uint32_t, uint32_t>(&found->second, parts->uidvalidity, parts->uid);
}

bool gmail_server(const wire::Capabilities& capabilities) noexcept {
  for (const std::string& c : capabilities) {
    if (orvel_text::ascii_iequals(c, "X-GM-EXT-1")) return true;
  }
  return false;
}

bool Imap::gmail() const noexcept { return gmail_server(capabilities); }

std::optional<uint64_t> Imap::gmail_id(std::string_view entry) const noexcept { return gmail_msgid(account, entry); }

asio::awaitable<Imap::StateGuard> Imap::lock_state() {
  // The semaphore is never closed, so the wait always ends with a permit.
  auto permit = co_await lock_.acquire();
  co_return StateGuard(std::move(*permit), &state_);
}

std::optional<Imap::StateGuard> Imap::try_lock_state() {
  auto permit = lock_.try_acquire();
  if (!permit) return std::nullopt;
  return StateGuard(std::move(*permit), &state_);
}

// ---- The binding: each operation's body gets the record and the arguments;
// nothing runs, locks or is checked until the caller awaits it.

Pending<os::Discovery> Imap::discover() { return discovery(); }

Pending<os::ChangePage> Imap::pull(os::PullRequest request) { return pull_entry(std::move(request)); }

Pending<os::PartWrite> Imap::hydrate(os::PartRequest request, os::PartSink& sink) {
  return hydrate_part(std::move(request), sink);
}

Pending<std::optional<os::FoundMail>> Imap::find_mail(std::string_view mid, std::string_view box) {
  return find_by_message_id(mid, box);
}

Pending<std::vector<os::PlaceCount>> Imap::place_counts(std::span<const std::string> boxes) {
  return folder_place_counts(boxes);
}

Pending<os::MailHeaders> Imap::compose_headers(std::string_view entry) { return reply_headers(entry); }

Pending<os::DraftCopy> Imap::save_draft(std::span<const std::byte> message, std::optional<std::string_view>,
                                        const os::DraftCopy* replaces) {
  return save_draft_copy(message, replaces);
}

Pending<os::DraftCheck> Imap::check_draft(const os::DraftCopy& copy, std::string_view mid,
                                          std::optional<std::string_view> revision) {
  return check_draft_copy(copy, mid, revision);
}

Pending<std::optional<os::DraftCopy>> Imap::find_draft(std::string_view mid,
                                                       std::optional<std::string_view> revision) {
  return find_draft_copy(mid, revision);
}

Pending<std::optional<os::DraftCopy>> Imap::draft_of(std::string_view entry) { return draft_identity(entry); }

Pending<std::vector<os::Change>> Imap::reread(std::string_view entry) { return reread_message(entry); }

Pending<std::optional<std::string>> Imap::one_click_check(std::string_view entry) {
  return one_click_signature(entry);
}

Pending<std::optional<os::SentCopy>> Imap::sent_elsewhere(std::span<const std::string> copies,
                                                          std::span<const std::string> message_ids,
                                                          std::span<const os::SentLook> looks,
                                                          std::optional<std::string_view> sent_folder) {
  return sent_check(copies, message_ids, looks, sent_folder);
}

Pending<void> Imap::delete_draft(std::string_view server) { return remove_draft(server); }

Pending<os::PartWrite> Imap::fetch_part(os::PartRequest request, os::PartSink& sink) {
  return part_fetch(std::move(request), sink);
}

Pending<std::vector<std::byte>> Imap::raw_message(std::string_view entry, uint64_t limit) {
  return raw_read(entry, limit);
}

Pending<std::vector<os::WritableFolder>> Imap::write_folders() { return writable_folders(); }

Pending<std::string> Imap::move_witness(std::string_view entry, std::string_view dest) {
  return witness(entry, dest);
}

Pending<std::vector<std::string>> Imap::move_witnesses(std::span<const std::string> entries,
                                                       std::string_view dest) {
  return witnesses(entries, dest);
}

Pending<os::MoveFate> Imap::locate_move(std::string_view entry, std::string_view dest,
                                        std::string_view witness_text) {
  return recover_move(entry, dest, witness_text);
}

Pending<std::vector<os::Source::LocatedMove>> Imap::locate_moves(std::span<const os::WitnessedMove> moves,
                                                             std::string_view dest) {
  return recover_moves(moves, dest);
}

Pending<os::ApplyReport> Imap::apply(os::BoundOperation operation) { return apply_bound(std::move(operation)); }

Pending<std::optional<std::vector<os::Change>>> Imap::probe(os::ProbeRequest request) {
  request.options.reset();  // the probe does not read it
  return probe_targets(std::move(request.targets));
}

Pending<os::SearchPage> Imap::search(os::RemoteQuery query) {
  // The IMAP search reads neither the typed text, nor a page token, nor
  // whether spam and trash may match.
  query.text = std::string();
  query.page_token.reset();
  query.spam_and_trash = false;
  return server_search(std::move(query));
}

Pending<void> Imap::close() { return end_session(); }

}  // namespace source_imap
