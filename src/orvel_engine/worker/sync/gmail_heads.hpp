#pragma once

// The Gmail side of a head result: its page taken into the account's
// history streams, what new mail sets going, and the check recorded.
// Owner thread.

#include <boost/asio/awaitable.hpp>
#include <string>

#include "orvel_api/answer/notice.hpp"
#include "orvel_api/fault.hpp"
#include "orvel_core/result.hpp"
#include "orvel_source/changes.hpp"

namespace orvel_engine::worker {

class Worker;

// The delta the check's waiters are answered with, or the fault that ends
// it. `page` is rewritten where the check must not move the stored position.
boost::asio::awaitable<orvel_core::Result<orvel_api::answer::Delta, orvel_api::fault::Fault>> take_gmail_head(
    Worker& w, const std::string& account, orvel_source::ChangePage& page, bool peek);

}  // namespace orvel_engine::worker
