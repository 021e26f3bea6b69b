#pragma once

// Accounts and sign-ins: what the owner keeps while accounts are set up and
// used beside their watches: IMAP settings already tried (kept with their
// password until added, discarded or expired), what a connection job found,
// and the Gmail API clients of the accounts. The handlers (account keys and
// configs, account states and troubles, discoveries, the account commands,
// step checks, the credential store) are in this folder. Owner thread only;
// a budget is shared with its client under its own lock.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "orvel_api/accounts_input.hpp"
#include "orvel_api/accounts_setup.hpp"
#include "orvel_api/fault.hpp"
#include "orvel_core/result.hpp"
#include "orvel_engine/worker/accounts/discover.hpp"
#include "orvel_engine/worker/accounts/google.hpp"
#include "orvel_engine/worker/accounts/smtp_client.hpp"
#include "orvel_source/records.hpp"
#include "orvel_store/accounts/smtp_settings.hpp"

namespace orvel_engine::worker {

// An outgoing server that signed in while settings were tried, with the
// size limit it announced.
struct SmtpFound {
  orvel_store::submission::SmtpSettings settings;
  std::optional<std::uint64_t> size;
};

// What a save of outgoing settings expects to replace: unchecked, whatever
// is stored; checked, exactly `stored` (none: no settings at all).
struct SmtpExpected {
  bool checked = false;
  std::optional<orvel_store::submission::SmtpSettings> stored;
};

// What connecting with IMAP settings found: the account as the server
// shows it and the server's capability words.
struct ImapDialed {
  orvel_source::Discovery discovery;
  std::string caps;
  std::optional<SmtpFound> smtp;  // none when no outgoing server was tried
};

// A connection job's settings and what the job found.
struct DialedImap {
  orvel_api::accounts::ImapInput input;
  std::optional<orvel_api::accounts::MailIdentity> identity;
  orvel_core::Result<ImapDialed, orvel_api::fault::Fault> found;
  std::string key;  // the new account's id
};

// IMAP settings tested while an account is set up, kept until `expiry` to
// be added or discarded.
struct Prepared {
  std::chrono::steady_clock::time_point expiry;
  orvel_api::accounts::ImapInput input;
  std::optional<ImapDialed> dialed;
  bool public_only = false;
};

// At most this many tested set-ups are kept, each this long.
inline constexpr std::size_t kPreparedLimit = 4;
inline constexpr std::chrono::seconds kPreparedLife{120};

class AccountSetup {
 public:
  using Instant = std::chrono::steady_clock::time_point;

  // Keeps tested IMAP settings open until `expiry`.
  void keep_prepared(orvel_api::accounts::TestedImap settings, Instant expiry, Prepared prepared = {}) {
    prepared.expiry = expiry;
    prepared_.insert_or_assign(std::move(settings), std::move(prepared));
  }
  // Takes the set-up kept under `key` out, live or not.
  std::optional<Prepared> take_prepared(const orvel_api::accounts::TestedImap& key) {
    auto it = prepared_.find(key);
    if (it == prepared_.end()) return std::nullopt;
    Prepared out = std::move(it->second);
    prepared_.erase(it);
    return out;
  }
  std::size_t prepared_count() const { return prepared_.size(); }
  // The first expiry of the settings kept; none when none is kept.
  std::optional<Instant> prepared_expiry() const {
    std::optional<Instant> out;
    for (const auto& [key, prepared] : prepared_)
      if (!out || prepared.expiry < *out) out = prepared.expiry;
    return out;
  }
  // Closes the settings whose time is up at `now`.
  void expire_prepared(Instant now) {
    std::erase_if(prepared_, [&](const auto& entry) { return entry.second.expiry <= now; });
  }

  // Gmail API accounts by id.
  const std::map<std::string, google::Cached, std::less<>>& clients() const { return clients_; }
  // Caches the account's Gmail API client, replacing any before it.
  void keep_client(std::string account, google::Cached cached);
  // Drops the account's cached Gmail API client: the client is retired and
  // its vault stops answering. Nothing without one.
  void retire_google(std::string_view account);

  // The HTTP client new Gmail API clients use; none: each makes its own
  // (tests stand in for it).
  std::shared_ptr<source_gmail::http::HttpClient> gmail_http;
  // Builds outgoing-server clients; none until the mail provider gives one.
  std::shared_ptr<const smtp::SmtpConnector> smtp;
  smtp::SentCheck sent_check;  // with the IMAP provider
  // Finds the servers of an address; none until the mail server discovery
  // gives one.
  std::shared_ptr<Discoverer> discoverer;
  // Whether the program has a Google client of its own: it may be offered,
  // and "builtin:google" names it (tests set it).
  bool google_built_in = false;

 private:
  std::map<orvel_api::accounts::TestedImap, Prepared> prepared_;
  std::map<std::string, google::Cached, std::less<>> clients_;
};

}  // namespace orvel_engine::worker
