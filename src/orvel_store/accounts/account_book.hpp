#pragma once

// The accounts' role: the stored IMAP and Google accounts and what the person
// changes of them, their lookups and directory facts, the step check and the
// provider counts kept for settling, the Google clients and Microsoft app
// registrations, the adoption of file-configured accounts, a fresh discovery,
// what an IMAP session is told the profile holds, and the outgoing server and
// settings writes of an IMAP account. An AccountBook is a view over one
// Store's connection (Store::account_book()); it holds no state of its own and
// lives no longer than the store. Reads run on any store, the writes on the
// owner's writable store.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "orvel_store/accounts/account_keys.hpp"
#include "orvel_store/accounts/account_reads.hpp"
#include "orvel_store/accounts/provider_counts.hpp"
#include "orvel_store/accounts/smtp_settings.hpp"
#include "orvel_store/google_clients.hpp"
#include "orvel_store/store.hpp"

namespace orvel_source {
struct Discovery;
struct ReplicaEntry;
}  // namespace orvel_source
namespace orvel_api::mail {
struct IdentityFact;
}

namespace orvel_store::owner_services {
// One mailbox as the owner compares it: (id, name, role).
using MailboxTexts = std::array<std::string, 3>;
}  // namespace orvel_store::owner_services

namespace orvel_store::accounts {

class AccountBook {
 public:
  // `store` reaches the operations of the store's other roles.
  AccountBook(Store& store, Connection& conn) noexcept : store_(store), conn_(conn) {}

  // ---- Microsoft app registrations ----
  // The id of the registration for (app, tenant), recorded at `at_ms` with a
  // generated unique name when there was none.
  Result<std::string> ms_registration_for(std::string_view app, std::string_view tenant,
                                          std::int64_t at_ms);
  // Renaming and removing one by id; a missing id changes nothing. Removing
  // gives the names of the accounts still using it (nothing deleted), or none.
  Result<void> rename_ms_registration(std::string_view id, std::string_view name);
  Result<std::optional<std::vector<std::string>>> remove_ms_registration(std::string_view id);
  // Replaces the OAuth description of an account that has one; a password
  // account, or an id without an IMAP row, is left as it is.
  Result<void> set_imap_oauth(std::string_view account, std::string_view oauth);

  // ---- stored accounts (account_keys.cpp); reads only, any store ----
  // Every stored IMAP account, by account id. Works on any profile that has
  // imap_accounts, whatever later columns and tables it lacks; an IMAP row
  // without its accounts row is not listed.
  Result<std::vector<imap::ImapAccount>> imap_accounts();
  // Every stored Google account, by account id; none without the table.
  Result<std::vector<google::GoogleAccount>> google_accounts();
  // Whether a synthetic (demonstration) account has exactly this id.
  Result<bool> synthetic_key(std::string_view id);
  // The id of the account copied from a peer that `key` names: by id first,
  // else by a name exactly one account has. None on a profile that never held
  // a copy.
  Result<std::optional<std::string>> peer_account_id(std::string_view key);

  // ---- saving a new IMAP account (imap_account_writes.cpp); writable store ----
  // Notes the record's credential handle as pending before its secret is
  // written; fails when the handle is already reserved.
  Result<void> reserve_credential(const imap::ImapAccount& account);
  // Registers the account (its accounts and imap_accounts rows, the
  // discovery's collections) and consumes its credential reservation, in one
  // transaction; an account with this id fails it.
  Result<void> add_imap(const imap::ImapAccount& account, const orvel_source::Discovery& discovery);
  // Marks the account as set up to receive mail only.
  Result<void> set_receive_only(std::string_view account);

  // ---- account lookups of the read-only account commands (account_lookups.cpp); any store ----
  // Whether the IMAP account is marked as needing sign-in; false without the table.
  Result<bool> imap_signin_needed(std::string_view account);
  // The account's collection whose id or name is `key` ("inbox" also by
  // role), its id first; "unknown mailbox" when none is.
  Result<std::string> folder(std::string_view account, std::string_view key);
  // The sum of the scope's conversation tallies; 0 without the read model.
  Result<std::uint64_t> scope_count(std::string_view scope);

  // ---- the person's changes to whole accounts (account_edits.cpp); writable store ----
  // Renames a Google or IMAP account; refuses "account name unavailable" (a
  // name that is untrimmed, empty, over 256 bytes, with a control character,
  // or another account's name or id ignoring case) and "unknown account".
  Result<void> rename_account(std::string_view account, std::string_view name);
  // The identity name and address an IMAP account sends as; refuses
  // "unknown IMAP account".
  Result<void> set_imap_identity(std::string_view account, std::string_view name, std::string_view address);
  // Records the outcome of a check that the account may send as `address`.
  Result<void> note_identity_check(std::string_view account, std::string_view address, std::int64_t at_ms,
                                   bool passed, const std::optional<std::string>& why);
  // Removes the account with its mail, mailboxes and checkpoints, in one
  // transaction; an IMAP account's outgoing secret is queued for deletion.
  // Refuse "not an IMAP account" and "unknown Google account". The caller
  // deletes the account's own secret first.
  Result<void> remove_imap(std::string_view account);
  Result<void> remove_google(std::string_view account);
  // Deletes the pending-credential row of `handle`; no row is no error.
  Result<void> forget_reservation(std::string_view handle);
  // The credential handle and host of the account's outgoing password;
  // none when it keeps none.
  Result<std::optional<std::pair<std::string, std::string>>> smtp_credential(std::string_view account);
  // The step check (step_checks.cpp): a mailbox's local (total, unread)
  // counted in conversations or in messages, as a provider counts it; (0, 0)
  // for an empty or unknown mailbox.
  Result<std::pair<std::uint64_t, std::uint64_t>> local_count(std::string_view account, std::string_view box,
                                                              bool conversations);
  // Replaces the account's stored step check with its differing rows
  // (place, provider total and unread, local total and unread, conversations).
  Result<void> set_step_check(std::string_view account, std::int64_t at_ms, bool ok,
                              const std::vector<StepRow>& rows);
  // The id of the account's one mailbox with `role`; "unique mailbox role
  // required" when it has none or several.
  Result<std::string> collection_role(std::string_view account, std::string_view role);

  // ---- account facts of the directory (account_reads.cpp, google_client_reads.cpp,
  // ms_registrations.cpp); reads only, no transaction, any store ----
  // (account, last sync time) in the order SQLite returns them.
  Result<std::vector<std::pair<std::string, std::int64_t>>> sync_times();
  // The account's last check time; none when it has none.
  Result<std::optional<std::int64_t>> last_check(std::string_view account);
  // Every hand-assigned mailbox role as (account, mailbox); none without the table.
  Result<std::vector<std::pair<std::string, std::string>>> assigned_roles();
  // The account's unfinished write jobs.
  Result<std::uint64_t> pending_changes(std::string_view account);
  // The account's messages waiting for the message repair, from the tallies.
  Result<std::uint64_t> repair_pending(std::string_view account);
  // The messages stored here and the server's estimate, when one was stored.
  Result<StoredInventory> inventory(std::string_view account);
  // Whether the account can send now; the no-row error without an accounts row.
  Result<bool> transport_ready(std::string_view account);
  // The account's send limits; none when no size limit is known.
  Result<std::optional<SendLimits>> send_limits(std::string_view account);
  // The account's folders, those with a sync stream and those fully synced;
  // the snooze folder counts only with `all` or once it has a stream.
  Result<ImapInventory> imap_inventory(std::string_view account, bool all);
  // The account's sending identities, the chosen default From first.
  Result<std::vector<orvel_source::SendAs>> identities(std::string_view account);
  // The identities' last checks, then (Gmail) the addresses gone from the account.
  Result<std::vector<orvel_api::mail::IdentityFact>> identity_facts(std::string_view account);
  // Whether the facts list `address` (ignoring ASCII case) as gone from the account.
  Result<bool> identity_gone(std::string_view account, std::string_view address);
  // The identity a message goes out from (from_choice.cpp): the one whose
  // address is `from` when it is verified; without `from`, the first verified
  // identity a recipient names, else the default one when verified. Its name
  // is filled from the account when it has none. Refuses "from gone" for an
  // address gone from the account, "from not verified" otherwise.
  Result<orvel_source::SendAs> select_from(std::string_view account, const std::optional<std::string>& from,
                                           const std::vector<std::string>& recipients);
  // The name of the Microsoft app the account signs in through; none when none.
  Result<std::optional<std::string>> ms_registration_of(std::string_view account);
  // The account's last step check; none without one (or without the table).
  Result<std::optional<StoredStepCheck>> step_check(std::string_view account);
  // The stored Google client whose id is `key`, or whose name is it ignoring ASCII case.
  Result<std::optional<google_clients::StoredClient>> google_client(std::string_view key);
  // The addresses of the Google accounts that sign in with the stored
  // client `id`, accounts without an address left out; in no set order.
  Result<std::vector<std::string>> client_addresses(std::string_view id);
  // The name of the stored Google client the account signs in with.
  Result<std::optional<std::string>> client_name_of(std::string_view account);
  // Whether the account signs in with the built-in Google client.
  Result<bool> on_built_in_client(std::string_view account);
  // The names of the accounts that sign in with the stored client `id`, by name.
  Result<std::vector<std::string>> client_accounts(std::string_view id);
  Result<std::optional<google_clients::Adoption>> adoption(std::string_view account);
  Result<std::optional<google_clients::RevokeOffer>> revoke_offer(std::string_view account);
  // The IMAP account's server host; none without an IMAP row.
  Result<std::optional<std::string>> imap_host(std::string_view account);

  // ---- Gmail accounts (google_accounts.cpp); writable store ----
  // Saves a signed-in account in one transaction: a new one (no `previous`
  // handle) gets its rows, an existing one its new client and handle, which
  // must still hold `previous` ("account changed during sign-in"); then its
  // write grant, send-as aliases, collections and label catalog. The new
  // handle's reservation is consumed and lends its host to the previous
  // handle when that one is queued for deletion.
  Result<void> save_google(const google::GoogleAccount& account, const orvel_source::Discovery& discovery,
                           const std::optional<std::string>& previous,
                           const std::vector<orvel_source::SendAs>& aliases, std::int64_t now_ms);
  // Marks the account as needing sign-in, with the code of `reason`.
  Result<void> require_google_signin(std::string_view account, const std::optional<std::string>& reason);
  // Moves the account's cooldown end to `until_s` unless it already ends later.
  Result<void> google_cooldown(std::string_view account, std::uint64_t until_s);
  // Whether the account's writes are switched on; an SQL error for no account.
  Result<bool> google_writes_enabled(std::string_view account);
  // Switches the account's write grant off and ends its unfinished writes.
  Result<void> disable_google_writes(std::string_view account);

  // ---- the person's Google clients (google_client_writes.cpp) ----
  // Every stored client with its accounts' names, by added_ms then id.
  Result<std::vector<google_clients::StoredClient>> google_clients();
  // Whether exactly one row took the new name.
  Result<bool> rename_google_client(std::string_view id, std::string_view name);
  // Deletes the client unless an account signs in with it; gives the names
  // of those accounts (nothing deleted), or none once deleted.
  Result<std::vector<std::string>> remove_google_client(std::string_view id);
  Result<void> forget_revoke_offer(std::string_view account);
  // The Workspace domain the client is internal to: a domain, or "*" while
  // it is not known.
  Result<void> set_client_domain(std::string_view id, std::string_view domain);
  // The client's OAuth identifier, written only while it has none.
  Result<void> set_client_id(std::string_view id, std::string_view client_id);
  // ---- adding a checked Google client (google_client_adds.cpp); writable store ----
  // Records `handle` at `host` as a secret that no row refers to yet.
  Result<void> reserve_handle(std::string_view handle, std::string_view host, bool fixture);
  // Inserts the client; when one with the same project and hint is stored
  // already nothing is written and its name is given.
  Result<std::optional<std::string>> add_google_client(const google_clients::StoredClient& client);
  // ---- moving a file-configured account onto a stored client (google_adoption.cpp); writable store ----
  // The attempt with `client` from `file` is under way: state "trying", one more try.
  Result<void> adoption_trying(std::string_view account, std::string_view file, std::string_view client,
                               std::int64_t now_ms);
  // The attempt is held for `reason`; a try more unless it was trying.
  Result<void> adoption_held(std::string_view account, std::string_view file, std::string_view reason,
                             std::int64_t now_ms);
  // Points the account from `file` at "client:" and `client` and marks the
  // adoption done, in one transaction; false (nothing changed) when its
  // configuration path is no longer `file`.
  Result<bool> adoption_done(std::string_view account, std::string_view file, std::string_view client,
                             std::int64_t now_ms);
  // Whether another account adopts or adopted `client`, or any signs in with it.
  Result<bool> client_needed(std::string_view account, std::string_view client);
  Result<void> forget_client_row(std::string_view id);
  // Every Microsoft app registration with its IMAP accounts' names, by name
  // without regard to ASCII case.
  Result<std::vector<google_clients::MsRegistration>> ms_registrations();
  // The first of those whose id is `key`, or whose name is it ignoring ASCII case.
  Result<std::optional<google_clients::MsRegistration>> ms_registration(std::string_view key);
  // The names of the accounts signing in through the own registration
  // (app, tenant), by name; none without the oauth column.
  Result<std::vector<std::string>> ms_registration_accounts(std::string_view app, std::string_view tenant);

  // ---- provider counts kept for settling (provider_counts.cpp); the local
  // counts they are compared with are the step check's (step_checks.cpp) ----
  // The kept provider counts of the account, in the database's order.
  Result<std::vector<ProviderCount>> provider_counts(std::string_view account);
  // Drops one kept provider count; none there is no failure.
  Result<void> forget_provider_count(std::string_view account, std::string_view place);

  // ---- a fresh discovery of an account (discovery_store.cpp); owner's writable store ----
  // The account's own mailboxes in id order.
  Result<std::vector<owner_services::MailboxTexts>> account_mailboxes(std::string_view account);
  // Forgets the account's folder collections (ids beginning with the account
  // id and ":box:") that are not in `keep`, with their messages, locations,
  // memberships and sync checkpoint; the number forgotten. Each folder is its
  // own step: a failure leaves the folders before it forgotten. Messages that
  // belong to a longer-named folder under the forgotten one stay.
  Result<std::int64_t> forget_folders(std::string_view account,
                                      const std::vector<std::string>& keep);
  // Stores `caps` as the IMAP account's server capabilities; whether the stored
  // text changed (false for an unknown account).
  Result<bool> update_caps(std::string_view account, std::string_view caps);
  // google::replace_aliases in a transaction of its own, published.
  Result<void> save_aliases(std::string_view account,
                            const std::vector<orvel_source::SendAs>& aliases, std::int64_t now_ms);

  // ---- what an IMAP session is told the profile holds (known.cpp); any store ----
  // (place, id, unread, starred, entry): a mailbox and a message in it, or
  // on Gmail's server also a folder, a location text and its entry.
  using KnownRow = std::tuple<std::string, std::string, bool, bool, std::optional<std::string>>;
  // The account's message memberships (sent copies left out), for Gmail's
  // server without its label entries but with every stored location; copies
  // from another computer in that computer's order. An unknown account is
  // taken for one not on Gmail.
  Result<std::vector<KnownRow>> known(std::string_view account);
  // What the profile holds of an IMAP account's inbox after its last sync:
  // the inbox's checkpoint and continuation texts and how many messages
  // `known` lists in it. None without an inbox collection.
  struct HeldInbox {
    std::optional<std::string> checkpoint;
    std::optional<std::string> continuation;
    std::uint64_t count = 0;
  };
  Result<std::optional<HeldInbox>> held_inbox(std::string_view account);
  // What the profile holds of a Gmail account's messages, for its source to
  // compare with the server: every message (sent copies kept apart left out)
  // ascending by entry id, copies from another computer in that computer's
  // order.
  Result<std::vector<orvel_source::ReplicaEntry>> google_known(std::string_view account);
  // The same for the given entry ids that are stored, in the given order.
  Result<std::vector<orvel_source::ReplicaEntry>> google_subset(std::string_view account,
                                                                const std::vector<std::string>& entries);
  // How many of the account's conversations the inboxes list shows, counted up to 20.
  Result<std::int64_t> visible_inbox_count(std::string_view account);
  // Whether label changes of the account still wait for the server's echo.
  Result<bool> any_label_due(std::string_view account);

  // ---- an IMAP account's outgoing server (smtp_settings.cpp); writes on the owner's store ----
  // The account's stored outgoing settings; none without a row.
  Result<std::optional<submission::SmtpSettings>> smtp(std::string_view account);
  // Stores the settings in a transaction of its own, published; the handle
  // of `previous` (the settings stored before, if any) becomes a candidate
  // for removal and the new one stops being one.
  Result<void> set_smtp(std::string_view account, const submission::SmtpSettings& settings,
                        const std::optional<submission::SmtpSettings>& previous);
  // Replaces the account's announced size limit (none: not announced).
  Result<void> set_smtp_size(std::string_view account, std::optional<std::uint64_t> size, std::int64_t at_ms);
  // Sets or clears the mark that the account's outgoing server may only be
  // reached at public addresses.
  Result<void> set_smtp_public(std::string_view account, bool on);

  // ---- imap_settings_store.cpp: what an IMAP account's settings commands write ----
  // Enables the account's write-back with the archive and trash chosen among
  // its writable `folders`; Invalid "destinations coincide" or "folder not
  // writable".
  Result<void> set_write_folders(std::string_view account, const std::optional<std::string>& archive,
                                 const std::optional<std::string>& trash,
                                 const std::vector<orvel_source::WritableFolder>& folders);
  // Puts the account's writes and submissions in flight into doubt.
  Result<void> interrupt_writes(std::string_view account);
  // Marks (or clears) that the IMAP account's user must sign in again.
  Result<void> set_imap_signin_needed(std::string_view account, bool needed);
  // Drops the account's outgoing settings that sign in with its IMAP password.
  Result<void> reset_linked_submission(std::string_view account);

 private:
  Store& store_;
  Connection& conn_;
};

}  // namespace orvel_store::accounts
