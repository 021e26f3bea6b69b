#pragma once

// Waiting on the inbox of an open session in IMAP IDLE until the server
// pushes news: the session's connection is held for the whole wait.

#include <boost/asio/awaitable.hpp>
#include <chrono>

#include "source_imap/imap.hpp"

namespace source_imap {

// How long one IDLE lasts before it is renewed on the same connection.
inline constexpr std::chrono::seconds kIdleWindow{600};

// Selects the inbox read-only and idles, window after window, until the
// server sends untagged data; then logs out and answers true. Unsupported
// without the IDLE capability or an inbox; a server that hangs up or stops
// answering ends it with the error IDLE gives.
boost::asio::awaitable<SourceResult<bool>> idle_inbox(Imap& imap, std::chrono::steady_clock::duration window);

// Whether a capability word list names IDLE (any letter case).
bool offers_idle(const wire::Capabilities& capabilities) noexcept;

}  // namespace source_imap
