#pragma once

// The delivery of one submission: the task that submits a held message over
// SMTP or through the Gmail API, looks for a message whose fate is uncertain and files an accepted
// message's sent copy, and the small rules it shares (the filing rule of an
// outgoing server, the outcome of a failed submission, the SMTP client of an
// IMAP account). The task runs on the task runtime with values read before
// it started; it touches neither the store nor the worker.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include "orvel_api/fault.hpp"
#include "orvel_core/result.hpp"
#include "orvel_core/secret.hpp"
#include "orvel_engine/worker/accounts/smtp_client.hpp"
#include "orvel_engine/worker/drafts/delivery_outcome.hpp"
#include "orvel_engine/worker/sync/remote.hpp"
#include "orvel_store/accounts/smtp_settings.hpp"
#include "orvel_store/sending/deliveries.hpp"

namespace orvel_engine::worker::submission {

// How the sent copy of an SMTP account reaches its Sent folder.
enum class AppendCopy : std::uint8_t { Unknown = 0, Append = 1, ServerFiles = 2 };

// The stored rule, except for the submission hosts of large providers that
// file sent mail themselves.
AppendCopy sent_filing(const orvel_store::submission::SmtpSettings& settings);

// The outcome of a submission that failed with `error`; `handed_over` says
// whether the message may already have reached the provider.
Delivery undelivered(const orvel_source::SourceError& error, bool handed_over);

// The SMTP client of an IMAP account, built by `connector`: the given
// password (or access token), else the stored one of the settings' own
// handle, else the IMAP password. Credentials when none can be had.
orvel_core::Result<std::unique_ptr<worker::smtp::SmtpClient>, orvel_api::fault::Fault> smtp(
    const worker::smtp::SmtpConnector& connector, const orvel_store::imap::ImapAccount& account, const orvel_store::submission::SmtpSettings& settings,
    const std::filesystem::path& profile, bool fixture, std::optional<orvel_core::SecretText> password,
    std::optional<boost::asio::ip::address> pinned);

// Everything one delivery run works with, read on the owner before it starts.
struct DeliveryInputs {
  orvel_store::submission::Payload payload;
  std::optional<std::string> thread;  // none: the conversation can no longer carry it
  orvel_store::submission::Copies copies;
  std::optional<std::string> sent_box;
  Remote remote;
  std::optional<orvel_store::submission::SmtpSettings> smtp;
  // Builds the outgoing server's client; none: nothing goes out over SMTP.
  std::shared_ptr<const worker::smtp::SmtpConnector> connector;
  bool fixture = false;
  std::filesystem::path profile;
  std::shared_ptr<std::atomic<std::uint8_t>> phase;  // the send-off's, shared with the owner
  // Records in the store, before the message itself leaves (SMTP's DATA, a
  // Gmail upload), that it may have gone out: a run killed before that
  // leaves a message that is sent again, one killed after it a message whose
  // fate is uncertain. A failure withholds the message. None: nothing is recorded.
  std::function<boost::asio::awaitable<orvel_core::Result<void, orvel_api::fault::Fault>>()> handing;
  // A Gmail upload's progress (bytes confirmed, total), and the flag that
  // stops it before its next chunk.
  std::function<void(std::uint64_t, std::uint64_t)> progress;
  std::shared_ptr<std::atomic<bool>> cancel;
  // The waits before each look for a sent copy whose filing is still to be learned.
  std::vector<std::chrono::milliseconds> filing_waits{std::chrono::milliseconds(0), std::chrono::milliseconds(500),
                                                      std::chrono::milliseconds(1500),
                                                      std::chrono::milliseconds(3000)};
};

// The delivery run; its state as read selects what it does.
boost::asio::awaitable<orvel_core::Result<Delivery, orvel_api::fault::Fault>> deliver(DeliveryInputs in);

}  // namespace orvel_engine::worker::submission
