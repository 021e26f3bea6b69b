#pragma once

// One IDLE cycle with the wait for the server's acceptance and for the
// completion after DONE given; `Wire::idle` waits 30 seconds for each.

#include <boost/asio/awaitable.hpp>
#include <chrono>

#include "source_imap/wire/wire.hpp"

namespace source_imap::wire {

inline constexpr std::chrono::seconds kIdleAnswerWait{30};

boost::asio::awaitable<MailboxResult<bool>> idle_cycle(
    Wire& wire, std::chrono::steady_clock::duration period,
    std::chrono::steady_clock::duration answer_wait);

}  // namespace source_imap::wire
