#pragma once

// Answer: the engine's reply to one command that succeeded (a command that
// fails is answered with a Fault instead). An answer is made on the owner
// thread or a query thread and moved to its consumer; nothing shares it.
//
// The 85-way variant is costly to instantiate, so its generic reading,
// writing and debug text live in answer_json.cpp only: this header declares
// plain functions and the record layer's hooks, which forward to them.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "orvel_api/accounts_directory.hpp"
#include "orvel_api/accounts_google.hpp"
#include "orvel_api/accounts_setup.hpp"
#include "orvel_api/answer/morvane.hpp"
#include "orvel_api/answer/notice.hpp"
#include "orvel_api/answer/outcome.hpp"
#include "orvel_api/answer/sender.hpp"
#include "orvel_api/bytes.hpp"
#include "orvel_api/drafts.hpp"
#include "orvel_api/fault.hpp"
#include "orvel_api/files.hpp"
#include "orvel_api/followup.hpp"
#include "orvel_api/know.hpp"
#include "orvel_api/list.hpp"
#include "orvel_api/list_outcome.hpp"
#include "orvel_api/list_page.hpp"
#include "orvel_api/list_search.hpp"
#include "orvel_api/list_summary.hpp"
#include "orvel_api/mail_box.hpp"
#include "orvel_api/mail_card.hpp"
#include "orvel_api/mail_outgoing.hpp"
#include "orvel_api/mesh.hpp"
#include "orvel_api/path.hpp"
#include "orvel_api/payload_ref.hpp"
#include "orvel_api/provider.hpp"
#include "orvel_api/quiet.hpp"
#include "orvel_api/reader_files.hpp"
#include "orvel_api/reader_page.hpp"
#include "orvel_api/rules.hpp"
#include "orvel_core/json/describe.hpp"
#include "orvel_core/json/error.hpp"
#include "orvel_core/json/source.hpp"
#include "orvel_core/json/value.hpp"
#include "orvel_core/json/writer.hpp"
#include "orvel_core/result.hpp"
#include "orvel_mail/draft.hpp"

namespace orvel_api::answer {

// A newtype alternative: the name and one payload value.
#define ORVEL_ANSWER_ONE(Name, ...)                \
  struct Name {                                    \
    static constexpr std::string_view tag = #Name; \
    __VA_ARGS__ value;                             \
    bool operator==(const Name&) const = default;  \
  };
// An acknowledgement without payload.
#define ORVEL_ANSWER_UNIT(Name)                    \
  struct Name {                                    \
    static constexpr std::string_view tag = #Name; \
    bool operator==(const Name&) const = default;  \
  };

struct Answer {
  ORVEL_ANSWER_ONE(SplitCounts, std::vector<list::SplitCount>)
  ORVEL_ANSWER_ONE(SplitMembers, std::vector<list::SplitMember>)
  // One page of a split inbox.
  struct SplitPage {
    static constexpr std::string_view tag = "SplitPage";
    std::vector<list::Summary> rows;
    std::vector<list::SplitMember> members;
    uint64_t total;
    bool more;
    std::optional<std::string> next;
    bool operator==(const SplitPage&) const = default;
  };
  ORVEL_ANSWER_ONE(QuotaProbed, provider::ProbeReport)
  // An action on many conversations.
  struct Bulk {
    static constexpr std::string_view tag = "Bulk";
    int64_t op;
    uint64_t conversations;
    bool operator==(const Bulk&) const = default;
  };
  ORVEL_ANSWER_ONE(MailBatch, std::vector<MailBatchOutcome>)
  // What a mail batch would touch.
  struct MailBatchPreview {
    static constexpr std::string_view tag = "MailBatchPreview";
    uint64_t count;
    std::vector<list::Summary> rows;
    bool operator==(const MailBatchPreview&) const = default;
  };
  ORVEL_ANSWER_ONE(Discovered, provider::Discovery)
  struct DiscoveredAccount {
    static constexpr std::string_view tag = "DiscoveredAccount";
    provider::Discovery discovery;
    std::vector<accounts::ClientFit> google_clients;
    bool operator==(const DiscoveredAccount&) const = default;
  };
  ORVEL_ANSWER_ONE(GoogleClients, std::vector<accounts::GoogleClient>)
  ORVEL_ANSWER_ONE(GoogleClientAdded, accounts::GoogleClient)
  ORVEL_ANSWER_ONE(Snoozes, std::vector<mail::Snooze>)
  ORVEL_ANSWER_ONE(Unreadable, std::vector<mail::Problem>)
  ORVEL_ANSWER_ONE(Invitations, std::vector<reader::InvitationFacts>)
  ORVEL_ANSWER_ONE(StepChecked, accounts::StepCheck)
  // Each fact's name and value.
  ORVEL_ANSWER_ONE(ProviderFacts, std::vector<std::pair<std::string, std::string>>)
  ORVEL_ANSWER_ONE(Count, uint64_t)
  ORVEL_ANSWER_ONE(GoogleClientChecked, accounts::GoogleClientCheck)
  // The client being added is already stored under `name`.
  struct GoogleClientExists {
    static constexpr std::string_view tag = "GoogleClientExists";
    std::string name;
    bool operator==(const GoogleClientExists&) const = default;
  };
  // The client is still used by these accounts.
  struct GoogleClientInUse {
    static constexpr std::string_view tag = "GoogleClientInUse";
    std::vector<std::string> accounts;
    bool operator==(const GoogleClientInUse&) const = default;
  };
  ORVEL_ANSWER_ONE(SignInClients, std::vector<accounts::SignInClient>)
  ORVEL_ANSWER_ONE(Summaries, std::vector<list::Summary>)
  ORVEL_ANSWER_ONE(ConversationTriage, std::vector<list::ConversationTriage>)
  // (year, month 1 to 12, count), newest month first.
  ORVEL_ANSWER_ONE(MonthCounts, std::vector<std::tuple<int32_t, uint8_t, uint64_t>>)
  ORVEL_ANSWER_ONE(ConversationMatches, std::vector<list::MessageMatch>)
  struct Label {
    static constexpr std::string_view tag = "Label";
    int64_t undo;
    std::string label;
    bool operator==(const Label&) const = default;
  };
  struct LabelImpact {
    static constexpr std::string_view tag = "LabelImpact";
    uint64_t conversations;
    uint64_t messages;
    uint64_t only_here;
    bool operator==(const LabelImpact&) const = default;
  };
  // Files written by a message export. A path that is not UTF-8 makes the
  // whole answer unwritable.
  ORVEL_ANSWER_ONE(Files, std::vector<path::Path>)
  struct Attached {
    static constexpr std::string_view tag = "Attached";
    orvel_mail::DraftAttachment attachment;
    drafts::Enveloped draft;
    bool operator==(const Attached&) const = default;
  };
  ORVEL_ANSWER_ONE(People, std::vector<mail::PersonHit>)
  struct SendCheck {
    static constexpr std::string_view tag = "SendCheck";
    bool sent;
    bool inbox;
    bool threads;
    bool operator==(const SendCheck&) const = default;
  };
  ORVEL_ANSWER_ONE(Draft, drafts::Enveloped)
  ORVEL_ANSWER_ONE(DraftIds, std::vector<std::string>)
  ORVEL_ANSWER_ONE(DraftRows, std::vector<mail::DraftRow>)
  ORVEL_ANSWER_ONE(Attachment, reader::AttachmentFile)
  ORVEL_ANSWER_ONE(Arrivals, list::ArrivalPage)
  ORVEL_ANSWER_ONE(ImageSenders, std::vector<mail::ImageSender>)
  ORVEL_ANSWER_ONE(Submission, mail::Outgoing)
  ORVEL_ANSWER_ONE(OutgoingList, std::vector<mail::Outgoing>)
  // A message's star, locally and on the server.
  struct GoogleStar {
    static constexpr std::string_view tag = "GoogleStar";
    bool local;
    bool server;
    bool operator==(const GoogleStar&) const = default;
  };
  ORVEL_ANSWER_ONE(MailReceipt, std::vector<mail::Job>)
  ORVEL_ANSWER_ONE(ActionSummary, list::ActionSummary)
  ORVEL_ANSWER_ONE(BulkParts, std::vector<list::BulkPart>)
  // Per lower-case address of the sent mailbox, its number of messages; largest first.
  ORVEL_ANSWER_ONE(SentCounts, std::vector<std::pair<std::string, uint64_t>>)
  ORVEL_ANSWER_ONE(Prepared, accounts::TestedImap)
  ORVEL_ANSWER_ONE(Directory, accounts::DirectoryPage)
  ORVEL_ANSWER_ONE(View, list::ListPage)
  struct StackMembers {
    static constexpr std::string_view tag = "StackMembers";
    uint64_t total;
    std::vector<list::Summary> members;
    bool operator==(const StackMembers&) const = default;
  };
  ORVEL_ANSWER_ONE(Search, std::vector<list::Summary>)
  ORVEL_ANSWER_ONE(SearchPage, list::SearchPage)
  ORVEL_ANSWER_ONE(ServerSearch, list::ServerSearch)
  struct MessageHits {
    static constexpr std::string_view tag = "MessageHits";
    std::vector<list::MessageHit> messages;
    uint64_t indexing;
    uint64_t total;
    std::vector<list::Summary> rows;
    bool operator==(const MessageHits&) const = default;
  };
  struct WatchEvents {
    static constexpr std::string_view tag = "WatchEvents";
    std::vector<list::WatchEvent> events;
    int64_t cursor;
    bool has_more;
    bool operator==(const WatchEvents&) const = default;
  };
  ORVEL_ANSWER_ONE(Located, list::Key)
  ORVEL_ANSWER_ONE(Reader, reader::ReaderPage)
  struct Opened {
    static constexpr std::string_view tag = "Opened";
    reader::ReaderPage reader;
    std::optional<int64_t> undo;
    bool operator==(const Opened&) const = default;
  };
  // The local action a mail action recorded.
  ORVEL_ANSWER_ONE(Action, int64_t)
  ORVEL_ANSWER_UNIT(NoChange)
  ORVEL_ANSWER_UNIT(Connected)
  ORVEL_ANSWER_UNIT(ConnectedReadOnly)
  struct SignedInAs {
    static constexpr std::string_view tag = "SignedInAs";
    uint64_t request;
    std::string address;
    std::string asked;
    bool operator==(const SignedInAs&) const = default;
  };
  ORVEL_ANSWER_UNIT(RedirectReceived)
  struct Probed {
    static constexpr std::string_view tag = "Probed";
    std::map<std::string, uint64_t> boxes;  // written in ascending byte order
    uint64_t members;
    uint64_t unread;
    uint64_t starred;
    bool operator==(const Probed&) const = default;
  };
  ORVEL_ANSWER_UNIT(Removed)
  ORVEL_ANSWER_UNIT(Hydrated)
  // Bytes, or none; empty bytes differ from none.
  ORVEL_ANSWER_ONE(Body, std::optional<bytes::Bytes>)
  ORVEL_ANSWER_ONE(RichBody, std::optional<mail::HtmlBody>)
  ORVEL_ANSWER_ONE(Changes, std::optional<list::ChangeFeed>)
  struct ReaderWithBodies {
    static constexpr std::string_view tag = "ReaderWithBodies";
    reader::ReaderPage page;
    std::vector<std::pair<std::string, std::optional<mail::HtmlBody>>> bodies;
    bool operator==(const ReaderWithBodies&) const = default;
  };
  ORVEL_ANSWER_ONE(Synced, Delta)
  ORVEL_ANSWER_UNIT(Configured)
  ORVEL_ANSWER_UNIT(Undone)
  ORVEL_ANSWER_ONE(Mesh, mesh::MeshView)
  ORVEL_ANSWER_ONE(Morvane, answer::Morvane)
  ORVEL_ANSWER_ONE(FollowUps, std::vector<followup::FollowUp>)
  ORVEL_ANSWER_ONE(Quiet, quiet::Quiet)
  ORVEL_ANSWER_ONE(Know, know::KnowAnswer)
  ORVEL_ANSWER_ONE(Written, answer::Written)
  ORVEL_ANSWER_ONE(Suggested, answer::Suggested)
  ORVEL_ANSWER_ONE(Autopilot, rules::Autopilot)
  ORVEL_ANSWER_ONE(RuleMatches, rules::RuleMatches)
  ORVEL_ANSWER_ONE(RuleReading, rules::Reading)
  ORVEL_ANSWER_ONE(FilePage, files::FilePage)
  ORVEL_ANSWER_ONE(SenderGroups, std::vector<SenderGroup>)
  // The screener's state and its held senders.
  struct Screened {
    static constexpr std::string_view tag = "Screened";
    bool on;
    std::vector<SenderGroup> senders;
    bool operator==(const Screened&) const = default;
  };

  using Variant = std::variant<
      SplitCounts, SplitMembers, SplitPage, QuotaProbed, Bulk, MailBatch, MailBatchPreview, Discovered,
      DiscoveredAccount, GoogleClients, GoogleClientAdded, Snoozes, Unreadable, Invitations, StepChecked,
      ProviderFacts, Count, GoogleClientChecked, GoogleClientExists, GoogleClientInUse, SignInClients,
      Summaries, ConversationTriage, MonthCounts, ConversationMatches, Label, LabelImpact, Files, Attached,
      People, SendCheck, Draft, DraftIds, DraftRows, Attachment, Arrivals, ImageSenders, Submission,
      OutgoingList, GoogleStar, MailReceipt, ActionSummary, BulkParts, SentCounts, Prepared, Directory,
      View, StackMembers, Search, SearchPage, ServerSearch, MessageHits, WatchEvents, Located, Reader,
      Opened, Action, NoChange, Connected, ConnectedReadOnly, SignedInAs, RedirectReceived, Probed,
      Removed, Hydrated, Body, RichBody, Changes, ReaderWithBodies, Synced, Configured, Undone, Mesh,
      Morvane, FollowUps, Quiet, Know, Written, Suggested, Autopilot, RuleMatches, RuleReading, FilePage,
      SenderGroups, Screened>;
  Variant v;

  // The first variant; readers build an answer in place before they know its
  // kind. Out of line like the members below: a constructor defined here
  // would compile the variant's destructor in every file.
  Answer();
  // A payload goes in through the constructor out of line (payload_ref.hpp).
  template <class A>
    requires PayloadOf<A, Variant>
  Answer(A&& a) : Answer(payload_ref<Variant>(std::forward<A>(a))) {}
  template <class A>
    requires(!PayloadOf<A, Variant> && std::is_constructible_v<Variant, A &&>)
  Answer(A&& a) : v(std::forward<A>(a)) {}
  explicit Answer(PayloadRef payload);

  // Out of line (answer.cpp): made inline, every file that moves or drops an
  // answer would compile these for the whole tree of payload records.
  Answer(const Answer&);
  Answer(Answer&&) noexcept;
  Answer& operator=(const Answer&);
  Answer& operator=(Answer&&) noexcept;
  ~Answer();
  bool operator==(const Answer&) const;
};

#undef ORVEL_ANSWER_ONE
#undef ORVEL_ANSWER_UNIT

ORVEL_RECORD(Answer::SplitPage, rows, members, total, more, next)
ORVEL_RECORD(Answer::Bulk, op, conversations)
ORVEL_RECORD(Answer::MailBatchPreview, count, rows)
ORVEL_RECORD(Answer::DiscoveredAccount, discovery, google_clients)
ORVEL_RECORD(Answer::GoogleClientExists, name)
ORVEL_RECORD(Answer::GoogleClientInUse, accounts)
ORVEL_RECORD(Answer::Label, undo, label)
ORVEL_RECORD(Answer::LabelImpact, conversations, messages, only_here)
ORVEL_RECORD(Answer::Attached, attachment, draft)
ORVEL_RECORD(Answer::SendCheck, sent, inbox, threads)
ORVEL_RECORD(Answer::GoogleStar, local, server)
ORVEL_RECORD(Answer::StackMembers, total, members)
ORVEL_RECORD(Answer::MessageHits, messages, indexing, total, rows)
ORVEL_RECORD(Answer::WatchEvents, events, cursor, has_more)
ORVEL_RECORD(Answer::Opened, reader, undo)
ORVEL_RECORD(Answer::SignedInAs, request, address, asked)
ORVEL_RECORD(Answer::Probed, boxes, members, unread, starred)
ORVEL_RECORD(Answer::ReaderWithBodies, page, bodies)
ORVEL_RECORD(Answer::Screened, on, senders)
ORVEL_SUM(Answer)

// The tag of the answer's kind: one switch here, not a visit in every caller.
std::string_view tag_of(const Answer& a);

static_assert(std::variant_size_v<Answer::Variant> == 85);

// Why an answer could not be written: "path contains invalid UTF-8 characters".
struct WriteFailure {
  std::string_view text;
  bool operator==(const WriteFailure&) const = default;
};

using orvel_core::json::ReadResult;

// Compact JSON text, members in declared order.
orvel_core::Result<std::string, WriteFailure> to_text(const Answer& a);
// Appends to `out`; on failure `out` is left as it was.
orvel_core::Result<void, WriteFailure> append_text(std::string& out, const Answer& a);
// The JSON value tree: the same content, object members in ascending byte order.
orvel_core::Result<orvel_core::json::Value, WriteFailure> to_value(const Answer& a);
// The one-line debug notation.
std::string debug_text(const Answer& a);
void append_debug(std::string& out, const Answer& a);

// One JSON document holding one answer, from text, from bytes that may not be
// UTF-8, and from a value tree.
ReadResult<Answer> answer_from_text(std::string_view text);
ReadResult<Answer> answer_from_bytes(std::string_view bytes);
ReadResult<Answer> answer_from_value(const orvel_core::json::Value& v);

// The record layer's hooks, for records that carry an answer. A writer of such
// a record must hold a path::WriteCheck around the whole write and refuse the
// result when it failed, as to_text does.
bool json_read(orvel_core::json::TextSource& s, Answer& out);
bool json_read(orvel_core::json::ValueSource& s, Answer& out);
void json_write(orvel_core::json::TextWriter& w, const Answer& a);
void json_write(orvel_core::json::ValueWriter& w, const Answer& a);
void json_debug(std::string& out, const Answer& a);

// What the engine hands its host; in process only, no JSON form.
struct Event {
  // The result of one request.
  struct Reply {
    uint64_t id;
    orvel_core::Result<Answer, fault::Fault> result;
  };
  // A step of a pending sign-in, for the service's hub.
  struct SignIn {
    std::string text;
    uint64_t request;
    bool flag;
  };
  struct Ready {};
  // The engine failed to start or stopped working.
  struct Failed {
    fault::Fault fault;
  };
  struct Stopped {};
  struct Notice {
    answer::Notice notice;
  };
  // Notices lost because the receiver fell behind.
  struct Missed {
    uint64_t count;
  };

  using Variant = std::variant<Reply, SignIn, Ready, Failed, Stopped, Notice, Missed>;
  Variant v;

  template <class A>
  requires std::is_constructible_v<Variant, A&&> Event(A&& a) : v(std::forward<A>(a)) {}

  bool is_reply() const { return std::holds_alternative<Reply>(v); }
  bool is_stopped() const { return std::holds_alternative<Stopped>(v); }
};

}  // namespace orvel_api::answer

// An answer's writing can fail, and the generic writers would drop the failure:
// answer::to_text and answer::append_text are the ones to use.
template <>
std::string orvel_core::json::to_text<orvel_api::answer::Answer>(const orvel_api::answer::Answer&) = delete;
template <>
void orvel_core::json::append_text<orvel_api::answer::Answer>(std::string&, const orvel_api::answer::Answer&) = delete;
