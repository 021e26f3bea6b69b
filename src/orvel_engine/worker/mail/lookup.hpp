#pragma once

// Reading particular messages of a Gmail account back from the provider, by
// a Message-ID and by entry ids, as fresh changes for the store. The reading
// itself belongs to the Gmail source; the owner holds it as a MessageLookUp
// (tests give their own).

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "orvel_core/result.hpp"
#include "orvel_engine/worker/jobs/done.hpp"
#include "orvel_engine/worker/sync/remote.hpp"
#include "orvel_source/changes.hpp"
#include "orvel_source/error.hpp"

namespace orvel_engine::worker::lookup {

// Confirms that the client still belongs to the account of `remote`, then
// reads back the messages found by `mid` and those named by `entries`: each
// one's RemoveEntry change followed by its changes; only the RemoveEntry for
// one that is gone. Runs on a task with moved-in values only.
using MessageLookUp =
    std::function<boost::asio::awaitable<orvel_core::Result<std::vector<orvel_source::Change>, orvel_source::SourceError>>(
        Remote remote, std::optional<std::string> mid, std::vector<std::string> entries)>;

// The look-up over a Gmail remote's shared client: Unsupported for any other.
boost::asio::awaitable<orvel_core::Result<std::vector<orvel_source::Change>, orvel_source::SourceError>> gmail_look_up(
    Remote remote, std::optional<std::string> mid, std::vector<std::string> entries);

// The owner's look-up. Owner thread only.
struct MessageLookups {
  MessageLookUp look_up = gmail_look_up;  // tests put their own here
};

// The look-up job: Done::LookedUp for `request` with the changes, or the
// source's failure as a fault.
boost::asio::awaitable<Done> look_up_job(MessageLookUp look_up, Remote remote, std::uint64_t request,
                                         std::optional<std::string> mid, std::vector<std::string> entries);

}  // namespace orvel_engine::worker::lookup
