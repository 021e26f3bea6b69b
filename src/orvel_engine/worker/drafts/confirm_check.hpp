#pragma once

// The last step of a send check: looking for the accepted check message on
// both servers (the job), and the test that a copy found there really is the
// check message.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "orvel_engine/worker/jobs/done.hpp"
#include "orvel_engine/worker/sync/remote.hpp"
#include "orvel_source/changes.hpp"

namespace orvel_engine::worker {

namespace submission {
// Whether a change of `found` that describes the found message itself names
// `author` as its sender and, when given, `recipient` among its recipients
// (addresses compared ignoring ASCII case).
bool matched_author(const orvel_source::FoundMail& found, std::string_view author,
                    std::optional<std::string_view> recipient);
}  // namespace submission

namespace check {

// What the confirmation job is given; values only.
struct Confirming {
  std::shared_ptr<SourceOpener> opener;
  std::filesystem::path profile;
  std::uint64_t request = 0;
  std::int64_t check = 0;
  Remote sender;
  std::uint64_t sender_generation = 0;
  Remote receiver;
  std::uint64_t receiver_generation = 0;
  std::string mid;                          // recorded with the submission
  std::optional<std::string> remote_entry;  // the sent copy delivery recorded
  std::string sent_box;                     // the sender's
  std::string inbox;                        // the receiver's
};

// Opens both sources, takes the Message-ID the sender's server keeps for the
// sent copy when it keeps one, and looks for it in the receiver's inbox and
// the sender's Sent mailbox: Done::SendCheckFound. The first failure ends it.
boost::asio::awaitable<Done> confirm_job(Confirming c);

}  // namespace check
}  // namespace orvel_engine::worker
