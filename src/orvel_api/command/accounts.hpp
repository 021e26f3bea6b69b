#pragma once

// The payloads of the engine's account and provider commands: IMAP and SMTP
// setup, discovery, Google sign-in, grants and client registrations, identity
// and mailbox-role settings, checks, and the agent server.
//
// Each payload is a plain record that names its kind (`tag`), so that it
// serves unchanged as an alternative of the command set: read from text, bytes
// or a parsed value by the record layer, in the object form or (from text
// only) the array form of its fields in declared order. No field has a
// default: an std::optional field takes null or absence as none, and in the
// array form every field has its element.
//
// Passwords and the pasted sign-in address are SecretText, wiped when the
// command ends. The readers check JSON types only; whether a named account,
// registration or sign-in exists is checked where the command is carried out.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "orvel_api/accounts_input.hpp"
#include "orvel_api/provider.hpp"
#include "orvel_core/json/describe.hpp"
#include "orvel_core/secret.hpp"

namespace orvel_api::command {

// ---- account naming, IMAP and SMTP setup ----

// Give a Google or IMAP account a new display name.
struct RenameAccount {
  static constexpr std::string_view tag = "RenameAccount";
  std::string account;
  std::string name;
  bool operator==(const RenameAccount&) const = default;
};
ORVEL_RECORD(RenameAccount, account, name)

// Test an IMAP account's outgoing server with these settings.
struct TestSmtp {
  static constexpr std::string_view tag = "TestSmtp";
  std::string account;
  std::string host;
  uint16_t port = 0;
  orvel_api::provider::Tls tls = orvel_api::provider::Tls::Implicit;
  std::optional<std::string> user;
  // Absent: the test uses no password of the request's, which keeps the
  // command to the person's own app.
  std::optional<orvel_core::SecretText> password;
  std::optional<std::string> sent;  // absent: the folder with the sent role
  bool append = false;              // the program appends sent copies itself
  bool operator==(const TestSmtp&) const = default;
};
ORVEL_RECORD(TestSmtp, account, host, port, tls, user, password, sent, append)

// Connect to the IMAP servers an input describes and hold the tested
// connection for a later add.
struct PrepareImap {
  static constexpr std::string_view tag = "PrepareImap";
  accounts::ImapInput connection;
  std::optional<accounts::MailIdentity> identity;
  bool operator==(const PrepareImap&) const = default;
};
ORVEL_RECORD(PrepareImap, connection, identity)

// Give an IMAP account a new password, tried from a background job.
struct SetImapPassword {
  static constexpr std::string_view tag = "SetImapPassword";
  std::string account;
  orvel_core::SecretText password;
  bool operator==(const SetImapPassword&) const = default;
};
ORVEL_RECORD(SetImapPassword, account, password)

// Choose the IMAP folders that archiving and trashing move mail into.
struct ConfigureImapWrites {
  static constexpr std::string_view tag = "ConfigureImapWrites";
  std::string account;
  std::optional<std::string> archive;
  std::optional<std::string> trash;
  bool operator==(const ConfigureImapWrites&) const = default;
};
ORVEL_RECORD(ConfigureImapWrites, account, archive, trash)

// Set the name and address an IMAP account sends as.
struct SetImapIdentity {
  static constexpr std::string_view tag = "SetImapIdentity";
  std::string account;
  accounts::MailIdentity identity;
  bool operator==(const SetImapIdentity&) const = default;
};
ORVEL_RECORD(SetImapIdentity, account, identity)

// Give one of an account's mailboxes a role; without a mailbox, remove the
// person's own choice for that role.
struct SetMailboxRole {
  static constexpr std::string_view tag = "SetMailboxRole";
  std::string account;
  std::string role;
  std::optional<std::string> mailbox;
  bool operator==(const SetMailboxRole&) const = default;
};
ORVEL_RECORD(SetMailboxRole, account, role, mailbox)

// ---- discovery ----

// The mail server settings that fit an address.
struct Discover {
  static constexpr std::string_view tag = "Discover";
  std::string address;
  bool operator==(const Discover&) const = default;
};
ORVEL_RECORD(Discover, address)

// As Discover, with the client registrations that fit the address.
struct DiscoverAccount {
  static constexpr std::string_view tag = "DiscoverAccount";
  std::string address;
  bool operator==(const DiscoverAccount&) const = default;
};
ORVEL_RECORD(DiscoverAccount, address)

// ---- identity, checks and the agent server ----

// The outcome of a check that an account may send as an address.
struct NoteIdentityCheck {
  static constexpr std::string_view tag = "NoteIdentityCheck";
  std::string account;
  std::string address;
  bool passed = false;
  std::optional<std::string> why;
  bool operator==(const NoteIdentityCheck&) const = default;
};
ORVEL_RECORD(NoteIdentityCheck, account, address, passed, why)

// Run the account's step check now.
struct CheckStep {
  static constexpr std::string_view tag = "CheckStep";
  std::string account;
  bool operator==(const CheckStep&) const = default;
};
ORVEL_RECORD(CheckStep, account)

// Diagnostic facts about an IMAP account's servers.
struct ProviderFacts {
  static constexpr std::string_view tag = "ProviderFacts";
  std::string account;
  bool operator==(const ProviderFacts&) const = default;
};
ORVEL_RECORD(ProviderFacts, account)

// The address new mail is sent from; absent: back to the automatic choice.
struct SetDefaultFrom {
  static constexpr std::string_view tag = "SetDefaultFrom";
  std::string account;
  std::optional<std::string> address;
  bool operator==(const SetDefaultFrom&) const = default;
};
ORVEL_RECORD(SetDefaultFrom, account, address)

// Connect to the agent server; both absent: the locally registered one.
struct ConnectMorvane {
  static constexpr std::string_view tag = "ConnectMorvane";
  std::optional<std::string> address;
  std::optional<orvel_core::SecretText> password;
  bool operator==(const ConnectMorvane&) const = default;
};
ORVEL_RECORD(ConnectMorvane, address, password)

// The agent server's model for the engine's decisions.
struct SetMorvaneModel {
  static constexpr std::string_view tag = "SetMorvaneModel";
  std::string provider;
  std::string id;
  bool operator==(const SetMorvaneModel&) const = default;
};
ORVEL_RECORD(SetMorvaneModel, provider, id)

// ---- Google client registrations ----

// Add the person's own Google OAuth client once a test of it passes.
struct AddGoogleClient {
  static constexpr std::string_view tag = "AddGoogleClient";
  std::string name;
  accounts::GoogleClientSource source;
  std::optional<std::string> domain;    // the mail domain the client serves
  std::optional<std::string> api_base;  // stand-in endpoints, for test builds
  bool operator==(const AddGoogleClient&) const = default;
};
ORVEL_RECORD(AddGoogleClient, name, source, domain, api_base)

// Rename a stored Google client or Microsoft app registration.
struct RenameGoogleClient {
  static constexpr std::string_view tag = "RenameGoogleClient";
  std::string client;  // id or name
  std::string name;
  bool operator==(const RenameGoogleClient&) const = default;
};
ORVEL_RECORD(RenameGoogleClient, client, name)

// Remove a stored Google client (with its secret) or Microsoft app registration.
struct RemoveGoogleClient {
  static constexpr std::string_view tag = "RemoveGoogleClient";
  std::string client;
  bool operator==(const RemoveGoogleClient&) const = default;
};
ORVEL_RECORD(RemoveGoogleClient, client)

// Test a Google OAuth client against Google without adding it.
struct CheckGoogleClient {
  static constexpr std::string_view tag = "CheckGoogleClient";
  accounts::ClientToCheck client;
  std::optional<std::string> api_base;
  bool operator==(const CheckGoogleClient&) const = default;
};
ORVEL_RECORD(CheckGoogleClient, client, api_base)

// ---- Google sign-in, grants and quota ----

// Sign the account in again through another registration, moving it there.
struct MoveGoogleAccount {
  static constexpr std::string_view tag = "MoveGoogleAccount";
  std::string account;
  std::string client;  // a stored registration's id, or "builtin:google"
  bool paste = false;  // the redirected address will arrive in GoogleRedirect
  bool operator==(const MoveGoogleAccount&) const = default;
};
ORVEL_RECORD(MoveGoogleAccount, account, client, paste)

// Adopt the account's OAuth client file as a stored registration now.
struct AdoptClientNow {
  static constexpr std::string_view tag = "AdoptClientNow";
  std::string account;
  bool operator==(const AdoptClientNow&) const = default;
};
ORVEL_RECORD(AdoptClientNow, account)

// Revoke the grant the account left behind when it moved to another client.
struct RevokeOldGrant {
  static constexpr std::string_view tag = "RevokeOldGrant";
  std::string account;
  bool operator==(const RevokeOldGrant&) const = default;
};
ORVEL_RECORD(RevokeOldGrant, account)

// Leave that old grant in force.
struct KeepOldGrant {
  static constexpr std::string_view tag = "KeepOldGrant";
  std::string account;
  bool operator==(const KeepOldGrant&) const = default;
};
ORVEL_RECORD(KeepOldGrant, account)

// Probe the account's Gmail request quota.
struct QuotaProbe {
  static constexpr std::string_view tag = "QuotaProbe";
  std::string account;
  uint32_t max_units_per_s = 0;
  bool operator==(const QuotaProbe&) const = default;
};
ORVEL_RECORD(QuotaProbe, account, max_units_per_s)

// Compare the local star of a message with Gmail's.
struct CompareGoogleStar {
  static constexpr std::string_view tag = "CompareGoogleStar";
  std::string account;
  std::string message;
  bool operator==(const CompareGoogleStar&) const = default;
};
ORVEL_RECORD(CompareGoogleStar, account, message)

// Star a message as an undoable action written back to Gmail.
struct StarGoogleMessage {
  static constexpr std::string_view tag = "StarGoogleMessage";
  std::string account;
  std::string message;
  bool operator==(const StarGoogleMessage&) const = default;
};
ORVEL_RECORD(StarGoogleMessage, account, message)

// Stop writing changes back to Gmail for the account.
struct DisableGoogleWrites {
  static constexpr std::string_view tag = "DisableGoogleWrites";
  std::string account;
  bool operator==(const DisableGoogleWrites&) const = default;
};
ORVEL_RECORD(DisableGoogleWrites, account)

// Count metered or constrained networks as unmetered, or stop doing so.
struct DownloadAnyway {
  static constexpr std::string_view tag = "DownloadAnyway";
  bool on = false;
  bool operator==(const DownloadAnyway&) const = default;
};
ORVEL_RECORD(DownloadAnyway, on)

// Sign the account in again asking for the right to change mail.
struct AuthorizeGoogleModify {
  static constexpr std::string_view tag = "AuthorizeGoogleModify";
  std::string account;
  bool paste = false;
  bool operator==(const AuthorizeGoogleModify&) const = default;
};
ORVEL_RECORD(AuthorizeGoogleModify, account, paste)

// Stop the sign-in running under a request, dropping a finished one held.
struct CancelGoogle {
  static constexpr std::string_view tag = "CancelGoogle";
  uint64_t request = 0;  // the engine's id of the request that started it
  bool operator==(const CancelGoogle&) const = default;
};
ORVEL_RECORD(CancelGoogle, request)

// Keep the finished sign-in held for a request although another address
// signed in than expected.
struct KeepSignIn {
  static constexpr std::string_view tag = "KeepSignIn";
  uint64_t request = 0;
  bool operator==(const KeepSignIn&) const = default;
};
ORVEL_RECORD(KeepSignIn, request)

// Hand the redirected address the person pasted to the waiting sign-in. The
// address carries the authorization code, so it is held as a secret.
struct GoogleRedirect {
  static constexpr std::string_view tag = "GoogleRedirect";
  uint64_t request = 0;
  orvel_core::SecretText url;
  bool operator==(const GoogleRedirect&) const = default;
};
ORVEL_RECORD(GoogleRedirect, request, url)

}  // namespace orvel_api::command
