#pragma once

// The owner's accounts role: the accounts being set up and signed in, their
// keys, configs, troubles and discoveries, the Google clients and their
// adoptions, the outgoing servers, and the account commands' arms. It sees
// the rest of the owner through Owner and what it asks of other features
// through Needs. Owner thread only.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "orvel_api/accounts.hpp"
#include "orvel_api/accounts_input.hpp"
#include "orvel_api/accounts_state.hpp"
#include "orvel_api/answer/answer.hpp"
#include "orvel_api/command/command.hpp"
#include "orvel_api/fault.hpp"
#include "orvel_core/result.hpp"
#include "orvel_core/secret.hpp"
#include "orvel_core/task/channel.hpp"
#include "orvel_core/task/spawn.hpp"
#include "orvel_engine/api.hpp"
#include "orvel_engine/worker/accounts/adoption.hpp"
#include "orvel_engine/worker/accounts/client_check.hpp"
#include "orvel_engine/worker/accounts/google_signin.hpp"
#include "orvel_engine/worker/accounts/setup.hpp"
#include "orvel_engine/worker/accounts/smtp_setup.hpp"
#include "orvel_engine/worker/jobs/done.hpp"
#include "orvel_engine/worker/push.hpp"
#include "orvel_engine/worker/role_needs.hpp"
#include "orvel_engine/worker/sync/remote.hpp"
#include "orvel_engine/worker/sync/runs.hpp"
#include "orvel_source/records.hpp"
#include "orvel_store/accounts/account_book.hpp"
#include "orvel_store/store.hpp"
#include "source_gmail/microsoft.hpp"

namespace orvel_engine::worker {

class Owner;
class Connectivity;
class MeshLink;

class Accounts {
 public:
  // What the accounts role asks of the owner's other features.
  class Needs : public RoleNeeds {
   public:
    // Ends the account's IMAP IDLE task, if it has one.
    virtual void stop_idle(const std::string& account) = 0;
    // Stops every read of the account.
    virtual void cancel_account_reads(const std::string& account) = 0;
    virtual void note_mailbox(const std::string& account) = 0;
    virtual void note_sign_in(std::string_view kind, const Outcome& outcome) = 0;
    virtual orvel_core::Result<void, Fault> require_mail_writes(const std::string& account) = 0;
    // Seeds the demonstration mailbox again.
    virtual boost::asio::awaitable<orvel_core::Result<void, Fault>> seed() = 0;
    virtual void start_network_monitor() = 0;
    // The send set-up is to be looked at again.
    virtual void send_setup_due() = 0;
    // The owner's push queue, for tasks that hand the owner a step.
    virtual orvel_core::task::Sender<Push>& push_sender() = 0;

   protected:
    ~Needs() = default;
  };

  Accounts(Owner& owner, Needs& needs);
  Accounts(const Accounts&) = delete;
  Accounts& operator=(const Accounts&) = delete;

  // What the timers and the other features read of the accounts' state.
  // The first expiry of the IMAP set-ups kept; none when none is kept.
  std::optional<Instant> prepared_expiry() const;
  void expire_prepared(Instant now);
  // Whether a Google sign-in is pending under `request`.
  bool signing_in(std::uint64_t request) const;
  // Whether the account is read through the Gmail API.
  bool gmail_api(std::string_view account) const;
  // The Gmail API clients, by account.
  const std::map<std::string, google::Cached, std::less<>>& gmail_clients() const;

  // The set-up state and its providers; tests stand in for them.
  AccountSetup& setup() { return account_setup; }
  ImapProviders& providers() { return imap_providers; }
  sending::Setup& outgoing() { return outgoing_setup; }
  google::SignIns& google_sign_ins() { return sign_ins; }
  google::ClientChecks& google_client_checks() { return client_checks; }
  google::Adoptions& google_adoptions() { return adoptions; }

  // ---- accounts.cpp, keys.cpp, discovery.cpp: watches, keys, configs, troubles, discoveries ----
  void track(const std::string& account);
  void publish_account(const std::string& account);
  void notify_account(const std::string& account);
  // A sync task's discovery of an account taken into the store.
  orvel_core::Result<void, Fault> take_discovery(Push::Discovered& discovered);
  // The id of a new account of `kind` ("google" or "imap") asked for as
  // `name`: the name itself when it is a plain key nobody else uses, else
  // kind ":" and the key or a new UUID. Invalid for an unusable name.
  orvel_core::Result<std::string, Fault> account_key(std::string_view kind, std::string_view name);
  // Whether `text` passes as one mail address.
  static bool mailbox_address(std::string_view text);
  // Invalid unless the sending identity has a usable name and address.
  static orvel_core::Result<void, Fault> identity(const orvel_api::accounts::MailIdentity& identity);
  // The stored IMAP account whose id or name is `account`; Invalid when none.
  orvel_core::Result<orvel_store::imap::ImapAccount, Fault> config(std::string_view account);
  // The stored Google account whose id or name is `account`, in id order.
  orvel_core::Result<std::optional<orvel_store::google::GoogleAccount>, Fault> google_config(std::string_view account);
  // The trouble an account's watch shows at `now_ms` (wall clock) and `now`
  // (monotonic) on `network`; none when it has no trouble.
  static std::optional<orvel_api::accounts::Trouble> trouble_of(const Watch& watch,
                                                                orvel_api::accounts::NetworkPath network,
                                                                std::int64_t now_ms, Instant now);
  // A failed Gmail job's fault for `account`: a refused grant marks the
  // account for sign-in, a rate limit cools it down; other faults change
  // nothing. Fails only when the store does. Its work comes with the keeping
  // of Google grants; until then it changes nothing.
  orvel_core::Result<void, Fault> grant_error(const std::string& account, const Fault& fault);
  // Start-up upkeep of the Google clients (clients.cpp): every account a
  // client file configures is moved onto a stored client, or held with a
  // reason; stored clients without an identifier get it from their text.
  void adopt_file_clients();
  void fill_client_ids();
  // The requests to Google's OAuth endpoints that checking a client, proving
  // an adopted grant and revoking an old grant make (client_requests.cpp).
  void connect_google_requests();
  // ---- client_commands.cpp, adoption.cpp, client_check.cpp: the Google clients ----
  orvel_core::Result<std::optional<orvel_api::answer::Answer>, Fault> google_client_command(
      std::uint64_t id, orvel_api::command::Command& command);
  static orvel_api::accounts::GoogleClient public_client(const orvel_store::google_clients::StoredClient& c);
  // The stored clients that may sign `address` in, internal ones first and
  // otherwise in store order; none when the store fails.
  std::vector<orvel_api::accounts::ClientFit> client_fits(std::string_view address);
  // The client reference a Google account moves to: Invalid for no Google
  // account, Stale for no such stored client.
  orvel_core::Result<std::string, Fault> move_target(std::string_view account, std::string_view client);
  void finish_revoke(Done::GrantRevoked& done);
  void finish_adopt_prompted(Done::AdoptPrompted& done);
  void finish_adoption(Done::AdoptionProved& done);
  void finish_client(Done::ClientChecked& done);
  // ---- google_signin.cpp, google_writes.cpp: Google sign-ins and Gmail write permission ----
  // The arms of AuthorizeGoogleModify, CancelGoogle, KeepSignIn, GoogleRedirect (sign-in) and of
  // DisableGoogleWrites, StarGoogleMessage, CompareGoogleStar, QuotaProbe (writes).
  orvel_core::Result<std::optional<orvel_api::answer::Answer>, Fault> google_sign_in_command(
      std::uint64_t id, orvel_api::command::Command& command);
  // Checks the input and starts a sign-in kept pending under `request`,
  // which its end answers (finish_google_sign_in).
  orvel_core::Result<void, Fault> google_auth(std::uint64_t request, orvel_api::accounts::GoogleInput input, bool add,
                                              bool save);
  void finish_google_sign_in(Done::GoogleSignIn& done);
  // A sign-in (add) or a test through the built-in client or a stored one
  // named by id or name; Stale when no stored client has that key.
  orvel_core::Result<void, Fault> google_client_auth(std::uint64_t request,
                                                     orvel_api::accounts::GoogleClientInput input, bool add);
  // Whether the stored client `config_path` names ("client:" and a key) may
  // sign `hint` in: Stale for a client that is gone, the provider failure
  // "internalClient" for an address outside its known Workspace domain.
  orvel_core::Result<void, Fault> client_refuses(std::string_view config_path, const std::optional<std::string>& hint);
  // ---- microsoft_signin.cpp: Microsoft sign-ins ----
  // Checks the input and starts a sign-in kept pending under `request`
  // (with the Google ones), which finish_ms answers.
  orvel_core::Result<void, Fault> ms_sign_in(std::uint64_t request, orvel_api::accounts::MicrosoftInput input);
  // The app registration the input signs in through.
  static orvel_core::Result<source_gmail::microsoft::Client, Fault> ms_client(
      bool fixture, const orvel_api::accounts::MicrosoftInput& input);
  // Stores what a finished sign-in proved and answers its request.
  void finish_ms(Done::MicrosoftSignIn& done);
  // ---- probe.cpp: the direct probe of a conversation ----
  // Checks the request and starts the probe, which answers `request`.
  orvel_core::Result<void, Fault> direct_probe(std::uint64_t request, const orvel_api::list::Key& conversation);
  void finish_probe(Done::Probed& done);
  // ---- account_commands.cpp, dial.cpp, setup_results.cpp, smtp_save.cpp, jobs/smtp_trial.cpp,
  // imap_settings_jobs.cpp, save_imap.cpp: the account commands and their set-up results ----
  enum class DialMode : std::uint8_t { Test = 0, Add = 1, Prepare = 2 };
  // The arm of an account command (adding, testing, removing and renaming
  // accounts; IMAP set-ups and settings; discovery, identities, diagnostics):
  // an answer now, or none when a job it started answers request `id`.
  orvel_core::Result<std::optional<orvel_api::answer::Answer>, Fault> account_command(
      std::uint64_t id, orvel_api::command::Command& command, bool public_only);
  void finish_imap_account(Done::ImapAccount& done);
  // Saves a refreshed send-as list: how many identities it holds.
  Outcome apply_send_as(Done::SendAs& done);
  // Registers the account as the snooze-folder job re-read it and keeps its
  // writable folders; the outcome goes to the snoozes that waited.
  Outcome apply_snooze_folders(Done::SnoozeFolders& done);
  // Checks a TestSmtp and starts its job, which answers `request`.
  orvel_core::Result<void, Fault> test_smtp(std::uint64_t request, orvel_api::command::TestSmtp command, bool remote);
  // A test job's end: the settings saved and the size stored, or its fault.
  Outcome apply_smtp_tested(Done::SmtpTested& done);
  // An automatic set-up attempt's end: the server stored, or the next
  // attempt scheduled.
  void smtp_set_up(Done::SmtpSetUp& done);
  void apply_imap_password(Done::ImapPassword& done);
  void apply_writable_folders(Done::WritableFolders& done);
  // Stores the account, its password (in the credential store) and its
  // mailboxes, then watches and announces it; Invalid for a name an IMAP or
  // Google account already uses.
  orvel_core::Result<void, Fault> save(orvel_api::accounts::ImapInput input, const orvel_source::Discovery& discovery,
                                       const std::string& capabilities, bool public_only);
  // ---- step_check.cpp ----
  // The step check: starts one, answering `asked` when it
  // ends; Stale while the account has writes queued.
  orvel_core::Result<void, Fault> check_step(const std::string& account, std::optional<std::uint64_t> asked);
  // Starts one with no request when the last is six hours old or absent.
  orvel_core::Result<void, Fault> check_step_due(const std::string& account);
  // The provider's counts (place, total, unread, conversations) compared
  // with the local ones and recorded; Stale for another generation.
  orvel_core::Result<orvel_api::accounts::StepCheck, Fault> finish_step(
      const std::string& account, std::uint64_t generation,
      const std::vector<std::tuple<std::string, std::uint64_t, std::uint64_t, bool>>& counts);
  orvel_core::Result<orvel_api::accounts::StepCheck, Fault> record_step(const std::string& account,
                                                                        const std::vector<api::StepRow>& rows);
  // A check job's counts recorded and answered (or logged without a request).
  void step_checked(Done::StepCheck& done);

 private:
  using Armed = orvel_core::Result<std::optional<orvel_api::answer::Answer>, Fault>;

  // Discover and DiscoverAccount: answered at once from the built-in table
  // while offline, else by a discovery job.
  orvel_core::Result<std::optional<orvel_api::answer::Answer>, Fault> discover_command(
      std::uint64_t id, orvel_api::command::Command& command, bool public_only);
  Outcome google_clients_list();
  Outcome sign_in_clients();
  // Whether no other client or Microsoft registration than `id` is known by `name`.
  orvel_core::Result<bool, Fault> client_name_free(std::string_view id, std::string_view name);
  Outcome rename_client(std::string_view key, std::string_view name);
  Outcome remove_client(std::string_view key);
  Outcome keep_old_grant(std::string_view account);
  // Starts revoking the account's old grant at Google; `id` is answered by finish_revoke.
  orvel_core::Result<void, Fault> revoke_old_grant(std::uint64_t id, std::string_view account);
  // AdoptClientNow of a file-configured account: reads its grant (a job)
  // and adopts; `request` is answered once the adoption is done or held.
  orvel_core::Result<void, Fault> adopt_now(std::uint64_t request, const orvel_store::google::GoogleAccount& google);
  // The stored client to adopt (found, made for the file, or resumed), or
  // the reason the adoption is held.
  orvel_core::Result<std::string, std::string> adopt_file_client(const orvel_store::google::GoogleAccount& google,
                                                                 const std::optional<orvel_core::SecretText>& grant);
  // Starts the proof that the grant works through `client`; held and
  // rolled back with the reason when it cannot start.
  void prove_adoption(const orvel_store::google::GoogleAccount& google, const std::string& client,
                      std::optional<orvel_core::SecretText> grant);
  void roll_back_adoption(const std::string& account, const std::string& file, const std::string& client,
                          std::string_view reason);
  // Answers the waiting AdoptClientNow of the account from its adoption row.
  void adoption_answered(const std::string& account);
  // Answers at once (a fault, or a source that is no client), or starts the
  // check job whose end (finish_client) answers `id`.
  orvel_core::Result<std::optional<orvel_api::answer::Answer>, Fault> begin_client(
      std::uint64_t id, std::optional<google::ClientAdd> add, orvel_api::accounts::ClientToCheck client,
      std::optional<std::string> api_base);
  Outcome add_checked_client(const google::ClientAdd& add, const google::Candidate& candidate, const std::string& host);
  orvel_core::Result<std::optional<orvel_api::answer::Answer>, Fault> google_write_command(
      std::uint64_t id, orvel_api::command::Command& command);
  // The answer of a finished sign-in: compared with what it started from,
  // then held, saved or only tested.
  Outcome google_sign_in_result(Done::GoogleSignIn& done, google::Pending& pending);
  // Learns a stored client's Workspace domain from a sign-in through it.
  void learn_client(std::string_view config_path, std::string_view account, const Outcome& outcome);
  // Saves a finished sign-in of a stored Google account: its new grant, client and write grant.
  orvel_core::Result<void, Fault> save_google(const orvel_api::accounts::GoogleInput& input,
                                              const orvel_source::Discovery& discovery,
                                              const std::vector<orvel_source::SendAs>& send_as,
                                              orvel_core::SecretText secret, bool flag, bool read_only);
  orvel_core::Result<void, Fault> disable_google_writes(std::string_view account);
  Outcome star_google_message(std::string_view account, std::string_view message);
  orvel_core::Result<void, Fault> compare_google_star(std::uint64_t id, std::string_view account,
                                                      std::string_view message);
  orvel_core::Result<void, Fault> quota_probe(std::uint64_t id, std::string_view account,
                                              std::uint32_t max_units_per_s);
  // Checks IMAP settings the person entered and starts the connection job,
  // whose end answers `id` (finish_imap_account).
  orvel_core::Result<void, Fault> dial(std::uint64_t id, orvel_api::accounts::ImapInput settings, DialMode mode,
                                       std::optional<orvel_api::accounts::MailIdentity> identity, bool public_only);
  // Stale unless the account is still watched with `generation`.
  orvel_core::Result<void, Fault> check_generation(std::string_view account, std::uint64_t generation) const;
  // Stores tested settings (and the password under their handle) when the
  // account still has `generation` and `expected` holds; Stale otherwise,
  // Full while its sends are on their way. The password is wiped either way.
  orvel_core::Result<void, Fault> save_smtp(const std::string& account, std::uint64_t generation, SmtpExpected expected,
                                            orvel_store::submission::SmtpSettings settings,
                                            std::optional<orvel_core::SecretText> password);
  // The outgoing server found while the account was added, with its size.
  orvel_core::Result<void, Fault> smtp_with_add(const std::string& account, bool public_only,
                                                std::optional<SmtpFound> found);
  orvel_core::Result<void, Fault> imap_password(std::uint64_t request, std::string_view account,
                                                orvel_core::SecretText password);
  orvel_core::Result<void, Fault> configure_writes(std::uint64_t request, std::string_view account,
                                                   std::optional<std::string> archive,
                                                   std::optional<std::string> trash);
  // Tears down everything held for the account, in a fixed order.
  Outcome remove_account(std::string_view account);
  // account_commands.cpp: the arms answered there.
  Armed test_or_add(std::uint64_t id, orvel_api::accounts::AccountInput& input, bool add, bool public_only);
  Outcome rename_one(orvel_api::command::RenameAccount& c);
  Outcome set_identity(orvel_api::command::SetImapIdentity& c);
  Outcome note_identity(orvel_api::command::NoteIdentityCheck& c);
  Armed refresh_identities(std::uint64_t request, const std::string& account);
  // Starts the facts probe of an IMAP account, answered when it ends.
  orvel_core::Result<void, Fault> provider_facts(std::uint64_t request, const std::string& account);
  Outcome add_prepared(const orvel_api::accounts::TestedImap& key);
  Outcome discard_prepared(const orvel_api::accounts::TestedImap& key);

  Owner& owner_;
  Needs& needs_;

  AccountSetup account_setup;
  ImapProviders imap_providers;  // the IMAP client and Microsoft's token endpoint
  sending::Setup outgoing_setup;
  google::SignIns sign_ins;
  google::ClientChecks client_checks;
  google::Adoptions adoptions;
};

}  // namespace orvel_engine::worker
