#pragma once

// Opening an IMAP session for a stored account: the one way every job that
// works on an IMAP account reaches its server. The secret it signs in with
// is the stored password or, for an account signed in through Microsoft, a
// fresh access token (kept per process until shortly before it ends).
//
// The IMAP client and Microsoft's token endpoint are the providers': the
// owner holds them as `ImapProviders` (none until a provider gives them;
// tests give their own) and jobs take copies. Without one, a connection
// fails as for a server that cannot be reached. Secrets are wiped on every
// path and never appear in a fault or the engine log.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "orvel_api/fault.hpp"
#include "orvel_core/result.hpp"
#include "orvel_core/secret.hpp"
#include "orvel_engine/worker/sync/remote.hpp"
#include "orvel_source/error.hpp"
#include "orvel_source/source.hpp"
#include "orvel_store/accounts/account_book.hpp"
#include "orvel_store/accounts/account_keys.hpp"
#include "orvel_store/accounts/known_rows.hpp"
#include "orvel_store/store.hpp"
#include "source_gmail/microsoft.hpp"

namespace orvel_engine::worker {

// The settings of one IMAP connection.
struct ImapConfig {
  std::string account;
  std::string host;
  std::string username;
  std::vector<boost::asio::ip::tcp::endpoint> pinned;  // empty: resolve the host
  std::optional<std::string> test_ca;
  std::uint16_t port = 0;
  bool implicit_tls = false;  // else STARTTLS
  bool fixture = false;
  bool oauth = false;  // sign in with XOAUTH2 and an access token
  bool fixture_file = false;
  bool writable = false;  // the account has a write policy: its source may change mail on the server
};

// Reads a message's part list afresh from the server of an open session:
// the message resolved to its folder, the folder's UIDVALIDITY and its UID
// while the session's replica entries are held, the folder examined
// (InvalidCheckpoint when its UIDVALIDITY is no longer the resolved one),
// the UID's BODYSTRUCTURE fetched (Gone without one) and parsed into parts
// whose ids carry the MIME type and charset as their second and fourth
// ':'-separated fields.
class StructureReader {
 public:
  virtual ~StructureReader() = default;
  virtual boost::asio::awaitable<orvel_core::Result<std::vector<orvel_source::Part>, orvel_source::SourceError>>
  reread(std::string entry) = 0;
};

// An open session: the account's mail source (its `write_folders` lists the
// folders the account may write to), the server's capability words and the
// session's structure re-read (none: the session cannot re-read). The caller
// uses it and drops it, which closes the connection.
struct ImapOpened {
  std::unique_ptr<orvel_source::Source> source;
  std::vector<std::string> capabilities;
  std::shared_ptr<StructureReader> structure;
};

// What the profile holds of an account's inbox after its last sync run:
// the UIDVALIDITY and HIGHESTMODSEQ (none when not known) of its checkpoint
// and the number of messages stored in it.
struct InboxHeld {
  std::uint32_t uidvalidity = 0;
  std::uint32_t count = 0;
  std::optional<std::uint64_t> modseq;
  bool operator==(const InboxHeld&) const = default;
};

// What an open IMAP session does beyond the mail source interface, for the
// jobs that need it: the previews of the snippet warm-up, the snooze folder,
// IDLE on the inbox and the sent copy appended. It borrows the session's
// source, which must outlive it.
class ImapCalls {
 public:
  virtual ~ImapCalls() = default;
  // One preview text, or what kept it from being read, per (entry id, part
  // id), in the order given.
  virtual boost::asio::awaitable<std::vector<orvel_core::Result<std::string, orvel_source::SourceError>>> snippets(
      std::span<const std::pair<std::string, std::string>> wanted) = 0;
  // Makes the snooze folder when the account lacks it (Unsupported when the
  // session may not write); the session's folders stay as it read them.
  virtual orvel_source::Pending<void> ensure_snooze_folder() = 0;
  // Waits on the inbox, window after window, until the server has news;
  // an inbox that already differs from `held` is news at once. Unsupported
  // without IDLE or an inbox.
  virtual orvel_source::Pending<bool> idle_inbox(std::optional<InboxHeld> held) = 0;
  // Appends `message` to the folder with id `box`, seen, without a date:
  // Gone when the session lists no such folder, Limit above the server's
  // append limit.
  virtual orvel_source::Pending<void> append_seen(std::string_view box, std::string_view message) = 0;
};

// What the profile holds of an account in the form one IMAP client keeps
// it: filled row by row as the store reads it, so that the rows are never
// held twice, then spent on the one session it opens.
class KnownTable : public orvel_store::accounts::KnownSink {
 public:
  virtual ~KnownTable() = default;
  // Connects, signs in with the secret and reads the capabilities and
  // folders; the session is told what the table holds, which it takes.
  virtual boost::asio::awaitable<orvel_core::Result<ImapOpened, orvel_source::SourceError>> session(
      const ImapConfig& config, const orvel_core::SecretText& secret, bool quick) = 0;
  // Whether the rows are all in: awaited before the table is spent, false
  // when reading them failed.
  using Filled = std::function<boost::asio::awaitable<bool>()>;
  // As `session` (not quick) while the rows may still be coming: the table
  // is spent only once `filled` says they are all in, and without them the
  // session is dropped (Offline). By default `filled` is awaited first and
  // the session opened after.
  virtual boost::asio::awaitable<orvel_core::Result<ImapOpened, orvel_source::SourceError>> session_while(
      const ImapConfig& config, const orvel_core::SecretText& secret, Filled filled);
};

// A secret the provider facts probe signs in with, or why there is none.
using FactsSecret = orvel_core::Result<orvel_core::SecretText, std::string>;

// The outgoing server the provider facts probe asks besides the IMAP one;
// `pinned`: the one address to connect to instead of resolving `host`.
struct FactsSmtp {
  std::string host;
  std::string user;
  std::uint16_t port = 0;
  bool starttls = false;
  FactsSecret secret = orvel_core::Err(std::string());
  std::optional<boost::asio::ip::address> pinned;
};

// The report of the provider facts probe: (key, value) pairs in order.
using FactsReport = std::vector<std::pair<std::string, std::string>>;

// An IMAP client: the tables its sessions open from.
class ImapSessions {
 public:
  virtual ~ImapSessions() = default;
  // An empty table of this client's own.
  virtual std::shared_ptr<KnownTable> known_table() = 0;
  // Readies, on a blocking thread, what any session of this client needs
  // first, while the caller does other work; nothing by default.
  virtual void prepare() {}
  // The calls beyond the mail source of a source this client opened; none
  // for any other source (and by default).
  virtual std::unique_ptr<ImapCalls> calls(orvel_source::Source&) { return nullptr; }
  // The provider facts probe of an account's servers, on connections of its
  // own: how they greet, what they advertise and how they refuse a wrong
  // secret. It never fails: every outcome is a pair of the report, and
  // addresses in the values are masked (`own_domain` is the account's own
  // domain). An empty report by default.
  virtual boost::asio::awaitable<FactsReport> provider_facts(ImapConfig config, FactsSecret secret,
                                                             std::optional<FactsSmtp> smtp, std::string own_domain);
};

namespace microsoft {

// A Microsoft app registration as kept with the account, the token
// endpoint's grant and the form posted there are the sign-in module's own.
using source_gmail::microsoft::Client;
using source_gmail::microsoft::Form;
using source_gmail::microsoft::Grant;

// Posts a form to the token endpoint of the registration's tenant. A 429 or
// 503 answer is the provider failure "rateLimited" with its waiting time.
// The product's posts through source_gmail::microsoft::post_token
// (providers/ms_tokens.hpp); tests give their own.
class TokenEndpoint {
 public:
  virtual ~TokenEndpoint() = default;
  virtual boost::asio::awaitable<orvel_core::Result<Grant, orvel_source::SourceError>> post_token(
      const Client& client, const Form& form) = 0;
  // Posts a form and gives the answer as it came (see
  // source_gmail::microsoft::post_form); Offline by default.
  virtual boost::asio::awaitable<orvel_core::Result<source_gmail::microsoft::RawAnswer, orvel_source::SourceError>>
  post_form(const Client& client, const Form& form);
};

// How long a token with this lifetime is reused: a minute less than the
// lifetime, but at least 30 seconds.
std::chrono::seconds access_life(std::uint64_t expires_in);

// The process-wide access-token cache, by account id. Replacing an entry
// wipes the old token.
void keep_access(const std::string& account, const orvel_core::SecretText& token,
                 std::chrono::steady_clock::time_point expiry);
// When the account's cached token stops being used; none without one.
std::optional<std::chrono::steady_clock::time_point> access_expiry(std::string_view account);
// Forgets the account's cached token (a new sign-in replaced its grant).
void forget_access(std::string_view account);

// A valid access token for the account: the cached one while it lasts,
// else one the endpoint gives for the stored refresh token (a rotated
// refresh token is kept when the credential store may be written).
boost::asio::awaitable<orvel_core::Result<orvel_core::SecretText, orvel_api::fault::Fault>> ms_access(
    const orvel_store::imap::ImapAccount& account, std::filesystem::path profile, bool fixture,
    std::shared_ptr<TokenEndpoint> tokens);

// How the token endpoint of the registration in `oauth` refuses a refresh
// token no registration was ever given, as the last pairs of the provider
// facts ("token.endpoint" alone when it was not asked or not heard).
boost::asio::awaitable<std::vector<std::pair<std::string, std::string>>> token_facts(
    std::shared_ptr<TokenEndpoint> tokens, std::optional<std::string> oauth);

}  // namespace microsoft

// The account's stored secret (its password, or a Microsoft account's
// refresh token), read on a blocking thread; Credentials for any failure.
boost::asio::awaitable<orvel_core::Result<orvel_core::SecretText, orvel_api::fault::Fault>> stored_secret(
    const orvel_store::imap::ImapAccount& account, const std::filesystem::path& profile, bool fixture);

// A table of the providers' client holding `rows` (as the store reads
// them) in their order; none without a client.
std::shared_ptr<KnownTable> known_table(const ImapProviders& providers,
                                        const std::vector<orvel_store::accounts::AccountBook::KnownRow>& rows);

// The server's capability words as one text, a space between each two.
std::string capability_text(const std::vector<std::string>& words);

// The connection settings of a stored account; `oauth` says whether an
// access token signs in.
ImapConfig imap_config(const orvel_store::imap::ImapAccount& account,
                       std::vector<boost::asio::ip::tcp::endpoint> pinned, bool fixture, bool oauth);

// The calls beyond the mail source of a session's `source` (see ImapCalls);
// none without a source or a client that has them for it.
std::unique_ptr<ImapCalls> session_calls(const ImapProviders& providers, orvel_source::Source* source);

// Opens the account's IMAP session with its stored secret; a public-only
// account's server is resolved through the providers' resolver first. The
// session is told what `known` (a table of the providers' client) holds;
// without a table, and for a `quick` opening (the snippet warm-up and the
// reachability probe), it is told nothing.
boost::asio::awaitable<orvel_core::Result<ImapOpened, orvel_api::fault::Fault>> connect(
    const ImapProviders& providers, orvel_store::imap::ImapAccount account, std::filesystem::path profile,
    std::shared_ptr<KnownTable> known, bool fixture, bool quick);
// As `connect` (not quick) while `known` is still being filled: the
// connection opens at once and the table is spent once `filled` says its
// rows are all in.
boost::asio::awaitable<orvel_core::Result<ImapOpened, orvel_api::fault::Fault>> connect_while(
    const ImapProviders& providers, orvel_store::imap::ImapAccount account, std::filesystem::path profile,
    std::shared_ptr<KnownTable> known, KnownTable::Filled filled, bool fixture);

// What the profile holds of the account, for a session to know it by: read
// on a blocking thread from a store of its own, straight into a table of the
// providers' client (none without one).
boost::asio::awaitable<orvel_core::Result<std::shared_ptr<KnownTable>, orvel_api::fault::Fault>> load_known(
    const ImapProviders& providers, std::string account, std::filesystem::path profile);
// The same read into `table` (none: the rows are read and dropped); gives the table.
boost::asio::awaitable<orvel_core::Result<std::shared_ptr<KnownTable>, orvel_api::fault::Fault>> fill_known(
    std::shared_ptr<KnownTable> table, std::string account, std::filesystem::path profile);

}  // namespace orvel_engine::worker
