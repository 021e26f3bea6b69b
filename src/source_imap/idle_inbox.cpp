#include "source_imap/idle_inbox.hpp"

#include "source_imap/wire/idle.hpp"

namespace source_imap {

namespace asio = boost::asio;

bool offers_idle(const wire::Capabilities& capabilities) noexcept {
  for (const auto& word : capabilities) {
    if (word.size() != 4) continue;
    bool same = true;
    for (std::size_t i = 0; i < 4; ++i) {
      char c = word[i];
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      if (c != "IDLE"[i]) same = false;
    }
    if (same) return true;
  }
  return false;
}

bool moved_on(const wire::MailboxState& held, const wire::MailboxState& now) noexcept {
  if (held.uidvalidity != now.uidvalidity || held.exists != now.exists) return true;
  return held.highest_modseq && now.highest_modseq && *held.highest_modseq != *now.highest_modseq;
}

asio::awaitable<SourceResult<bool>> idle_inbox(Imap& imap, std::chrono::steady_clock::duration window,
                                               std::optional<wire::MailboxState> held) {
  const Folder* inbox = nullptr;
  for (const auto& [id, folder] : imap.folders) {
    if (folder.role != orvel_source::CollectionRole::Inbox) continue;
    inbox = &folder;
    break;
  }
  if (!offers_idle(imap.capabilities) || !inbox) co_return orvel_core::Err(SourceError{SourceError::Unsupported{}});
  auto state = co_await imap.lock_state();
  wire::Wire& wire = state->wire;
  auto examined = co_await wire.examine_state(inbox->name);
  if (!examined) co_return orvel_core::Err(examined.error());
  // What changed between the profile's last look and this selection is not
  // told by IDLE.
  const bool behind = held && moved_on(*held, *examined);
  while (!behind) {
    auto news = co_await wire.idle(window);
    if (!news) co_return orvel_core::Err(news.error());
    if (*news) break;
  }
  co_await wire.logout();
  co_return SourceResult<bool>(true);
}

}  // namespace source_imap
