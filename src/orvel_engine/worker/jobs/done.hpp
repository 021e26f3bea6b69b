#pragma once

// What every background job hands back to the owner: one value of its kind.
// A job works only on what was moved into it and never touches the worker;
// the value carries what the owner needs to apply the outcome later (the
// request to answer, the account, the run, generation or sequence the job
// started under, so that a result that went stale can be told). In-process
// only, never serialized. Kinds whose handlers do not exist yet carry a
// placeholder outcome; their handlers fix their members when they come.

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "orvel_api/accounts_input.hpp"
#include "orvel_api/answer/answer.hpp"
#include "orvel_api/fault.hpp"
#include "orvel_api/list.hpp"
#include "orvel_api/payload_ref.hpp"
#include "orvel_api/rules.hpp"
#include "orvel_core/result.hpp"
#include "orvel_core/secret.hpp"
#include "orvel_engine/worker/bodies/outcome.hpp"
#include "orvel_engine/worker/drafts/delivery_outcome.hpp"
#include "orvel_engine/worker/drafts/drafting.hpp"
#include "orvel_engine/worker/mail/attachments.hpp"
#include "orvel_engine/worker/mail/invitations.hpp"
#include "orvel_engine/worker/mail/labels.hpp"
#include "orvel_engine/worker/mail/settlement.hpp"
#include "orvel_engine/worker/mesh/came.hpp"
#include "orvel_source/account_records.hpp"
#include "orvel_source/changes.hpp"
#include "orvel_source/records.hpp"
#include "orvel_source/writes.hpp"

namespace orvel_engine::worker {

namespace unsub_agent {
// How an unsubscribe agent's run ended (agents/unsubscribe_agent.hpp).
enum class UnsubOutcome : std::uint8_t { Done, SignIn, NoBrowser, Failed, Away };
}  // namespace unsub_agent

using orvel_api::fault::Fault;
struct DialedImap;  // accounts/setup.hpp
struct SmtpTrial;   // jobs/smtp_trial.hpp
struct SmtpFound;   // accounts/setup.hpp
using Outcome = orvel_core::Result<orvel_api::answer::Answer, Fault>;
// The outcome of a job whose success carries nothing the owner uses yet.
using Ended = orvel_core::Result<void, Fault>;

namespace server_search {
// What a server search found in one account.
struct AccountHits {
  std::vector<std::string> ids;  // every message found, once each, in the order found
  // The messages found that the profile did not hold, as read from the server.
  std::vector<std::pair<std::string, std::vector<orvel_source::Change>>> fetched;
  bool partial = false;  // searched only in part
};
}  // namespace server_search

// What one batch of the message repair read: the header facts of each
// message read, and the messages the provider no longer has.
struct RepairRead {
  std::vector<orvel_source::Change> changes;
  std::vector<std::string> missing;
};

// One preview a snippet task read: the message's conversation, the message,
// and its text or what kept it from being read.
using SnippetRead = std::tuple<orvel_api::list::Key, std::string, orvel_core::Result<std::string, Fault>>;

struct Done {
  // A request waits when `request` is not 0.
  struct Mesh {
    roles::Came came;
  };
  struct ProviderFacts {
    std::uint64_t request = 0;
    std::vector<std::pair<std::string, std::string>> facts;
  };
  struct ServerSearch {
    std::uint64_t request = 0;
    // Per account searched, in account order: what it found or its fault.
    std::vector<std::pair<std::string, orvel_core::Result<server_search::AccountHits, Fault>>> results;
    std::vector<std::pair<std::string, std::string>> skipped;  // (account, reason)
  };
  struct StepCheck {
    std::optional<std::uint64_t> request;
    std::string account;
    std::uint64_t generation = 0;
    // Per place id: total, unread, counts conversations.
    orvel_core::Result<std::vector<std::tuple<std::string, std::uint64_t, std::uint64_t, bool>>, Fault> outcome;
  };
  struct Invitation {
    std::uint64_t request = 0;
    orvel_api::list::Key key;
    std::string message;
    // The answer to send: the invitation's uid and the status; none to list.
    std::optional<std::pair<std::string, orvel_mail::invite::Partstat>> respond;
    orvel_core::Result<InvitesRead, Fault> outcome;
  };
  // What a Microsoft sign-in proved: the grant's refresh token, the
  // address it signed in, the mailbox and the IMAP server's capability
  // words (separated by single spaces).
  struct MsSignedIn {
    orvel_core::SecretText refresh;
    std::string address;
    orvel_source::Discovery discovery;
    std::string capabilities;
  };
  struct MicrosoftSignIn {
    std::uint64_t request = 0;
    orvel_api::accounts::MicrosoftInput input;
    std::string key;  // the account it signs in
    orvel_core::Result<MsSignedIn, Fault> outcome = orvel_core::Err(Fault(Fault::Closed{}));
  };
  // A direct probe of a conversation, for the account's watch of `generation`.
  struct Probed {
    std::uint64_t request = 0;
    std::string account;
    std::uint64_t generation = 0;
    Outcome outcome;
  };
  struct LookedUp {
    std::uint64_t request = 0;
    std::string account;
    orvel_core::Result<std::vector<orvel_source::Change>, Fault> outcome;
  };
  struct SendAs {
    std::uint64_t request = 0;
    std::string account;
    std::uint64_t generation = 0;
    orvel_core::Result<std::vector<orvel_source::SendAs>, Fault> outcome;
  };
  // One account's messages read again: per message id in the order given,
  // its changes or the error; a fault when the source could not be opened.
  struct Reread {
    using Read = orvel_core::Result<std::vector<orvel_source::Change>, orvel_source::SourceError>;
    using Outcome = orvel_core::Result<std::vector<std::pair<std::string, Read>>, Fault>;
    std::string account;
    std::vector<std::string> messages;
    Outcome outcome;
  };
  struct Answered {
    std::uint64_t request = 0;
    Outcome outcome;
  };
  struct SmtpSetUp {
    std::string account;
    std::uint64_t generation = 0;
    Ended outcome;
    std::shared_ptr<SmtpFound> found;  // with a success: the server that signed in
  };
  struct ImapBatch {
    std::string account;
    std::uint64_t run = 0;
    orvel_core::Result<std::vector<BatchStatus>, Fault> outcome;  // one per job that got a result
    std::size_t claimed = 0;                                      // the jobs the batch was given
  };
  struct ImapRecovery {
    std::string account;
    std::uint64_t run = 0;
    std::vector<orvel_api::mail::Job> jobs;  // as they were read, before the search
    // One answer per job, in job order.
    orvel_core::Result<std::vector<orvel_core::Result<orvel_source::MoveFate, Fault>>, Fault> outcome;
  };
  struct AdoptPrompted {
    std::uint64_t request = 0;
    std::string account;
    orvel_core::Result<orvel_core::SecretText, std::string> outcome;  // the grant, or the reason word
  };
  struct GrantRevoked {
    std::uint64_t request = 0;
    Ended outcome;
  };
  struct AdoptionProved {
    std::string account;
    std::string file;    // the configuration file adopted from
    std::string client;  // the stored client adopted
    Ended outcome;
  };
  struct ThreadBodies {
    orvel_api::list::Key key;
    std::uint64_t generation = 0;
    orvel_core::Result<ThreadMessages, Fault> outcome;
  };
  struct ClientChecked {
    std::uint64_t request = 0;
    orvel_core::Result<std::optional<orvel_api::provider::ClientProblem>, Fault> outcome;  // what Google said
  };
  struct DraftSaved {
    std::string draft;
    std::string account;
    std::int64_t revision = 0;  // the revision the save wrote
    orvel_core::Result<draft_sync::Saved, Fault> outcome;
  };
  // The compose headers read again, per message id in the order asked;
  // none for a message the provider no longer has.
  struct AuthFill {
    using Outcome =
        orvel_core::Result<std::vector<std::pair<std::string, std::optional<orvel_source::MailHeaders>>>, Fault>;
    std::string account;
    Outcome outcome;
  };
  struct LaunchCheck {};
  struct TableCheck {
    bool passed = true;  // false only when the table was found damaged
  };
  struct GmailBatch {
    std::string account;
    std::uint64_t run = 0;
    orvel_core::Result<batch::Sorted, Fault> outcome;
  };
  struct Asked {
    std::uint64_t request = 0;
    Outcome outcome;
  };
  struct Interpreted {
    std::uint64_t request = 0;
    std::string text;
    std::optional<std::string> query;
  };
  struct AgentConnected {
    std::uint64_t request = 0;
    Ended outcome;
  };
  // What the snooze-folder job found: the account read again (when it was)
  // and its writable folders.
  struct SnoozeFound {
    std::optional<orvel_source::Discovery> discovery;
    std::vector<orvel_source::WritableFolder> folders;
  };
  struct SnoozeFolders {
    std::string account;
    std::uint64_t generation = 0;
    orvel_core::Result<SnoozeFound, Fault> outcome;
  };
  struct Label {
    std::string account;
    labels::LabelJob job;
    std::uint64_t request = 0;
    orvel_core::Result<labels::LabelDone, Fault> outcome;
  };
  struct AttachmentScan {
    std::string account;
    orvel_core::Result<std::vector<std::string>, Fault> outcome;  // entry ids
  };
  struct Attached {
    std::uint64_t request = 0;
    std::string draft;
    orvel_core::Result<orvel_mail::DraftAttachment, Fault> outcome;  // its stored blob's row
  };
  struct PartFetched {
    std::string draft;
    std::string attachment;
    orvel_core::Result<orvel_mail::DraftAttachment, Fault> outcome;  // the row made ready with its blob
  };
  struct DraftAfterBody {
    std::uint64_t request = 0;
    std::string account;
    std::string draft;
    Outcome outcome;
  };
  struct SendAsForCheck {
    std::uint64_t request = 0;
    std::string account;
    std::uint64_t generation = 0;
    orvel_core::Result<std::vector<orvel_source::SendAs>, Fault> outcome;
  };
  struct SendCheckFound {
    std::uint64_t request = 0;
    std::int64_t check = 0;  // the submission id
    std::string sender;
    std::uint64_t sender_generation = 0;
    std::string receiver;
    std::uint64_t receiver_generation = 0;
    // The copy in the sender's Sent mailbox, the one in the receiver's
    // inbox, and the Message-ID looked for.
    orvel_core::Result<std::tuple<std::optional<orvel_source::FoundMail>, std::optional<orvel_source::FoundMail>,
                                  std::string>,
                       Fault>
        outcome;
  };
  struct SmtpTested {
    std::uint64_t request = 0;
    std::string account;
    std::uint64_t generation = 0;
    orvel_core::Result<std::optional<std::uint64_t>, Fault> outcome;  // size limit
    std::shared_ptr<SmtpTrial> trial;  // the settings tried, their password and what they replace
  };
  // A delivery task's end: the account and the delivery generation it
  // started under, the submission, whether a command waits for it and
  // whether the person asked to retry.
  struct Delivery {
    std::string account;
    std::uint64_t generation = 0;
    std::int64_t submission = 0;
    bool answer = false;
    bool retry = false;
    orvel_core::Result<submission::Delivery, Fault> outcome = orvel_core::Err(Fault(Fault::Closed{}));
  };
  struct ComposeHeaders {
    std::uint64_t request = 0;
    std::string account;
    std::uint64_t generation = 0;
    std::string parent;
    orvel_core::Result<orvel_source::MailHeaders, Fault> outcome;
  };
  struct WritableFolders {
    std::uint64_t request = 0;
    std::string account;
    std::uint64_t generation = 0;
    orvel_core::Result<std::vector<orvel_source::WritableFolder>, Fault> outcome;
    std::optional<std::string> archive;  // the folders asked for
    std::optional<std::string> trash;
  };
  struct MailWrite {
    std::string account;
    std::uint64_t run = 0;
    orvel_api::mail::Job job;
    orvel_core::Result<mail::Settlement, Fault> outcome;
  };
  struct Snippets {
    std::string account;
    std::uint64_t task = 0;
    orvel_core::Result<std::vector<SnippetRead>, Fault> outcome;  // a fault: no connection
  };
  // A head check: the newest page of the account, and the generation of
  // its watch when the check started.
  struct Head {
    std::string account;
    std::uint64_t generation = 0;
    orvel_core::Result<orvel_source::ChangePage, Fault> outcome;
  };
  // A sync run; `caught_up` when it pulled every collection to its end.
  struct Sync {
    std::string account;
    std::uint64_t run = 0;
    orvel_core::Result<bool, Fault> outcome;
  };
  struct GoogleSignIn {
    std::uint64_t request = 0;
    Outcome outcome;
  };
  struct GoogleAnswer {
    std::uint64_t request = 0;
    std::string account;
    std::uint64_t generation = 0;
    Outcome outcome;
  };
  struct ImapAccount {
    std::uint64_t request = 0;
    std::uint8_t mode = 0;  // 0 test, 1 add, 2 prepare
    bool public_only = false;
    Outcome outcome;
    std::shared_ptr<DialedImap> dialed;  // the settings and what the connection found
  };
  struct ImapPassword {
    std::uint64_t request = 0;
    std::string account;
    std::uint64_t generation = 0;
    Ended outcome;
    orvel_core::SecretText password;  // the new password, stored once it signed in
  };
  struct Bodies {
    orvel_api::list::Key key;
    std::string message;
    std::uint64_t seq = 0;
    std::uint64_t generation = 0;
    orvel_core::Result<worker::Bodies, Fault> outcome;
  };
  struct Repair {
    std::string account;
    std::uint64_t task = 0;
    orvel_core::Result<RepairRead, Fault> outcome;
  };
  struct DraftCleanup {
    std::string account;
    std::optional<std::uint64_t> request;  // the CleanDrafts that asked, if one did
    orvel_core::Result<std::vector<std::string>, Fault> outcome;  // the entries gone at the provider
  };
  struct Idle {
    std::string account;
    Ended outcome;
  };
  struct OneClick {
    std::uint64_t request = 0;
    std::string account;
    std::string message;
    orvel_core::Result<std::uint16_t, Fault> outcome;  // the response status
  };
  struct Attachment {
    std::uint64_t request = 0;
    attach::Job job;
    orvel_core::Result<attach::Fetched, Fault> outcome;
  };
  struct RuleRead {
    std::uint64_t request = 0;
    std::uint64_t generation = 0;  // the agent connection's, when the job started
    orvel_api::rules::Reading plain;
    std::optional<orvel_api::rules::Reading> merged;
  };
  struct UnsubscribeAgent {
    std::uint64_t request = 0;
    std::string account;
    std::string message;
    std::string page;  // with the account, the key of the run in progress
    // What the agent reported, or the refusal of the page.
    orvel_core::Result<unsub_agent::UnsubOutcome, Fault> outcome = orvel_core::Err(Fault(Fault::Closed{}));
  };

  using Variant =
      std::variant<Mesh, ProviderFacts, ServerSearch, StepCheck, Invitation, MicrosoftSignIn, LookedUp, SendAs,
                   Reread, Answered, SmtpSetUp, ImapBatch, ImapRecovery, AdoptPrompted, GrantRevoked, AdoptionProved, ThreadBodies,
                   ClientChecked, DraftSaved, AuthFill, LaunchCheck, TableCheck, GmailBatch, Asked, Interpreted,
                   AgentConnected, SnoozeFolders, Label, AttachmentScan, Attached, PartFetched, DraftAfterBody,
                   SendAsForCheck, SendCheckFound, SmtpTested, Delivery, ComposeHeaders, WritableFolders, MailWrite,
                   Snippets, Head, Sync, GoogleSignIn, GoogleAnswer, ImapAccount, ImapPassword, Bodies, Repair,
                   DraftCleanup, Idle, OneClick, Attachment, RuleRead, UnsubscribeAgent, Probed>;
  Variant v;

  // A job with nothing to report.
  Done();
  // A job that built its own answer for `request` (none: nobody waits).
  Done(std::optional<std::uint64_t> request, Outcome outcome);
  // A payload goes in through the constructor out of line (orvel_api/payload_ref.hpp).
  template <class A>
    requires orvel_api::PayloadOf<A, Variant>
  Done(A&& a) : Done(orvel_api::payload_ref<Variant>(std::forward<A>(a))) {}
  template <class A>
    requires(!orvel_api::PayloadOf<A, Variant> && std::is_constructible_v<Variant, A &&> &&
             !std::is_same_v<std::decay_t<A>, Done>)
  Done(A&& a) : v(std::forward<A>(a)) {}
  explicit Done(orvel_api::PayloadRef payload);

  // Out of line (done.cpp): made inline, every file that hands a job's value
  // on or drops it would compile these for all its kinds.
  Done(const Done& o);
  Done& operator=(const Done& o);
  Done(Done&& o) noexcept;
  Done& operator=(Done&& o) noexcept;
  ~Done();
};

static_assert(std::variant_size_v<Done::Variant> == 55);

}  // namespace orvel_engine::worker
