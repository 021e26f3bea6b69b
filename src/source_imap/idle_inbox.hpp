#pragma once

// Waiting on the inbox of an open session in IMAP IDLE until the server
// pushes news: the session's connection is held for the whole wait.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <optional>

#include "source_imap/imap.hpp"

namespace source_imap {

// How long one IDLE lasts before it is renewed on the same connection.
inline constexpr std::chrono::seconds kIdleWindow{600};

// Selects the inbox read-only and idles, window after window, until the
// server sends untagged data; then logs out and answers true. IDLE only
// tells of changes after it starts, so with `held`, what the profile holds
// of the inbox, an inbox that the selection shows already moved on (see
// moved_on) is news at once, without idling. Unsupported without the IDLE
// capability or an inbox; a server that hangs up or stops answering ends it
// with the error IDLE gives.
boost::asio::awaitable<SourceResult<bool>> idle_inbox(Imap& imap, std::chrono::steady_clock::duration window,
                                                      std::optional<wire::MailboxState> held = std::nullopt);

// Whether the inbox as selected now differs from what the profile holds of
// it: another UIDVALIDITY, another message count, or another HIGHESTMODSEQ
// where both know one.
bool moved_on(const wire::MailboxState& held, const wire::MailboxState& now) noexcept;

// Whether a capability word list names IDLE (any letter case).
bool offers_idle(const wire::Capabilities& capabilities) noexcept;

}  // namespace source_imap
