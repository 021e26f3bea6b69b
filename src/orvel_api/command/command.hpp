#pragma once

// The engine's command set: every request a host makes of the engine is one
// `Command`, a closed set of 169 kinds in a fixed order (the order of the
// names in an unknown-kind refusal). A kind without payload is an empty struct,
// a kind with one value holds it as `value`, and a kind with named fields is
// the record of the same name from the payload headers. Every kind lives in
// this namespace under its own name with its JSON name as `tag`.
//
// Commands are read, never written: from JSON text (a socket frame), bytes (a
// request body) or a parsed value (the agents' tool). The readers are compiled
// once, in command_read.cpp; this header only declares them, so including it
// costs the variant's type but not its reading.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/mp11/algorithm.hpp>
#include <boost/mp11/list.hpp>

#include "orvel_api/accounts.hpp"
#include "orvel_api/accounts_setup.hpp"
#include "orvel_api/command/reading.hpp"
#include "orvel_api/list.hpp"
#include "orvel_api/list_view.hpp"
#include "orvel_api/rules.hpp"
#include "orvel_core/json/describe.hpp"
#include "orvel_core/json/error.hpp"
#include "orvel_core/json/source.hpp"
#include "orvel_core/json/value.hpp"
#include "orvel_core/result.hpp"

// ---- payload headers still being written ----
// A kind whose payload type has not landed yet stays out of the set (and out
// of the unknown-kind list) until its switch is 1. All switches end at 1.
#define ORVEL_COMMAND_HAVE_COMPOSE 1   // orvel_api/command/compose.hpp
#define ORVEL_COMMAND_HAVE_ACCOUNTS 1  // orvel_api/command/accounts.hpp
#define ORVEL_COMMAND_HAVE_MAIL 1      // orvel_api/command/mail_actions.hpp
#define ORVEL_COMMAND_HAVE_INPUT 1     // accounts::AccountInput
#define ORVEL_COMMAND_HAVE_FOLLOW 1    // followup::FollowTarget
#define ORVEL_COMMAND_HAVE_KNOW 1      // know::Know

#define ORVEL_COMMAND_CAT_(a, b) a##b
#define ORVEL_COMMAND_CAT(a, b) ORVEL_COMMAND_CAT_(a, b)
#define ORVEL_COMMAND_IF_1(...) __VA_ARGS__
#define ORVEL_COMMAND_IF_0(...)
#define ORVEL_COMMAND_IF(flag, ...) ORVEL_COMMAND_CAT(ORVEL_COMMAND_IF_, flag)(__VA_ARGS__)
#define ORVEL_COMMAND_COMPOSE(...) ORVEL_COMMAND_IF(ORVEL_COMMAND_HAVE_COMPOSE, __VA_ARGS__)
#define ORVEL_COMMAND_ACCOUNTS(...) ORVEL_COMMAND_IF(ORVEL_COMMAND_HAVE_ACCOUNTS, __VA_ARGS__)
#define ORVEL_COMMAND_MAIL(...) ORVEL_COMMAND_IF(ORVEL_COMMAND_HAVE_MAIL, __VA_ARGS__)
#define ORVEL_COMMAND_INPUT(...) ORVEL_COMMAND_IF(ORVEL_COMMAND_HAVE_INPUT, __VA_ARGS__)
#define ORVEL_COMMAND_FOLLOW(...) ORVEL_COMMAND_IF(ORVEL_COMMAND_HAVE_FOLLOW, __VA_ARGS__)
#define ORVEL_COMMAND_KNOW(...) ORVEL_COMMAND_IF(ORVEL_COMMAND_HAVE_KNOW, __VA_ARGS__)
#define ORVEL_COMMAND_ALL_KINDS                                                        \
  (ORVEL_COMMAND_HAVE_COMPOSE && ORVEL_COMMAND_HAVE_ACCOUNTS && ORVEL_COMMAND_HAVE_MAIL && \
   ORVEL_COMMAND_HAVE_INPUT && ORVEL_COMMAND_HAVE_FOLLOW && ORVEL_COMMAND_HAVE_KNOW)

#if ORVEL_COMMAND_HAVE_COMPOSE
#include "orvel_api/command/compose.hpp"
#endif
#if ORVEL_COMMAND_HAVE_ACCOUNTS
#include "orvel_api/command/accounts.hpp"
#endif
#if ORVEL_COMMAND_HAVE_MAIL
#include "orvel_api/command/mail_actions.hpp"
#endif
#if ORVEL_COMMAND_HAVE_INPUT
#include "orvel_api/accounts_input.hpp"
#endif
#if ORVEL_COMMAND_HAVE_FOLLOW
#include "orvel_api/followup.hpp"
#endif
#if ORVEL_COMMAND_HAVE_KNOW
#include "orvel_api/know.hpp"
#endif

namespace orvel_api::command {

// ---- kinds without payload ----

struct Mesh {
  static constexpr std::string_view tag = "Mesh";
  bool operator==(const Mesh&) const = default;
};
struct DisconnectMorvane {
  static constexpr std::string_view tag = "DisconnectMorvane";
  bool operator==(const DisconnectMorvane&) const = default;
};
struct MorvaneStatus {
  static constexpr std::string_view tag = "MorvaneStatus";
  bool operator==(const MorvaneStatus&) const = default;
};
struct DismissRepair {
  static constexpr std::string_view tag = "DismissRepair";
  bool operator==(const DismissRepair&) const = default;
};
struct ListGoogleClients {
  static constexpr std::string_view tag = "ListGoogleClients";
  bool operator==(const ListGoogleClients&) const = default;
};
struct SignInClients {
  static constexpr std::string_view tag = "SignInClients";
  bool operator==(const SignInClients&) const = default;
};
struct AdoptClients {
  static constexpr std::string_view tag = "AdoptClients";
  bool operator==(const AdoptClients&) const = default;
};
struct LaterNow {
  static constexpr std::string_view tag = "LaterNow";
  bool operator==(const LaterNow&) const = default;
};
struct ImageSenders {
  static constexpr std::string_view tag = "ImageSenders";
  bool operator==(const ImageSenders&) const = default;
};
struct Directory {
  static constexpr std::string_view tag = "Directory";
  bool operator==(const Directory&) const = default;
};
struct CloseReader {
  static constexpr std::string_view tag = "CloseReader";
  bool operator==(const CloseReader&) const = default;
};
struct Quiet {
  static constexpr std::string_view tag = "Quiet";
  bool operator==(const Quiet&) const = default;
};
struct Rules {
  static constexpr std::string_view tag = "Rules";
  bool operator==(const Rules&) const = default;
};
struct SenderGroups {
  static constexpr std::string_view tag = "SenderGroups";
  bool operator==(const SenderGroups&) const = default;
};
struct ScreenedSenders {
  static constexpr std::string_view tag = "ScreenedSenders";
  bool operator==(const ScreenedSenders&) const = default;
};

// ---- kinds with one value ----

struct ConfirmSendCheck {
  static constexpr std::string_view tag = "ConfirmSendCheck";
  int64_t value = 0;
  bool operator==(const ConfirmSendCheck&) const = default;
};
struct DriveOutgoing {
  static constexpr std::string_view tag = "DriveOutgoing";
  int64_t value = 0;
  bool operator==(const DriveOutgoing&) const = default;
};
struct RetrySend {
  static constexpr std::string_view tag = "RetrySend";
  int64_t value = 0;
  bool operator==(const RetrySend&) const = default;
};
struct CleanDrafts {
  static constexpr std::string_view tag = "CleanDrafts";
  std::string value;
  bool operator==(const CleanDrafts&) const = default;
};
struct UndoLabel {
  static constexpr std::string_view tag = "UndoLabel";
  int64_t value = 0;
  bool operator==(const UndoLabel&) const = default;
};
struct RefreshIdentities {
  static constexpr std::string_view tag = "RefreshIdentities";
  std::string value;
  bool operator==(const RefreshIdentities&) const = default;
};
struct SendAnyway {
  static constexpr std::string_view tag = "SendAnyway";
  int64_t value = 0;
  bool operator==(const SendAnyway&) const = default;
};
struct Unreadable {
  static constexpr std::string_view tag = "Unreadable";
  std::optional<std::string> value;
  bool operator==(const Unreadable&) const = default;
};
struct RetryUnreadable {
  static constexpr std::string_view tag = "RetryUnreadable";
  std::optional<std::string> value;
  bool operator==(const RetryUnreadable&) const = default;
};
struct Unsnooze {
  static constexpr std::string_view tag = "Unsnooze";
  list::Key value;
  bool operator==(const Unsnooze&) const = default;
};
struct Snoozes {
  static constexpr std::string_view tag = "Snoozes";
  std::optional<std::string> value;
  bool operator==(const Snoozes&) const = default;
};
struct CancelSend {
  static constexpr std::string_view tag = "CancelSend";
  int64_t value = 0;
  bool operator==(const CancelSend&) const = default;
};
struct ForbidImages {
  static constexpr std::string_view tag = "ForbidImages";
  std::string value;
  bool operator==(const ForbidImages&) const = default;
};
struct SetAutoImages {
  static constexpr std::string_view tag = "SetAutoImages";
  bool value = false;
  bool operator==(const SetAutoImages&) const = default;
};
struct GetDraft {
  static constexpr std::string_view tag = "GetDraft";
  std::string value;
  bool operator==(const GetDraft&) const = default;
};
struct ListDrafts {
  static constexpr std::string_view tag = "ListDrafts";
  std::string value;
  bool operator==(const ListDrafts&) const = default;
};
struct UndoSend {
  static constexpr std::string_view tag = "UndoSend";
  int64_t value = 0;
  bool operator==(const UndoSend&) const = default;
};
struct DiscardHeldSend {
  static constexpr std::string_view tag = "DiscardHeldSend";
  int64_t value = 0;
  bool operator==(const DiscardHeldSend&) const = default;
};
struct Outgoing {
  static constexpr std::string_view tag = "Outgoing";
  int64_t value = 0;
  bool operator==(const Outgoing&) const = default;
};
struct ListOutgoing {
  static constexpr std::string_view tag = "ListOutgoing";
  std::string value;
  bool operator==(const ListOutgoing&) const = default;
};
struct UndoMail {
  static constexpr std::string_view tag = "UndoMail";
  int64_t value = 0;
  bool operator==(const UndoMail&) const = default;
};
struct MailReceipt {
  static constexpr std::string_view tag = "MailReceipt";
  int64_t value = 0;
  bool operator==(const MailReceipt&) const = default;
};
struct MailSummary {
  static constexpr std::string_view tag = "MailSummary";
  int64_t value = 0;
  bool operator==(const MailSummary&) const = default;
};
struct BulkParts {
  static constexpr std::string_view tag = "BulkParts";
  int64_t value = 0;
  bool operator==(const BulkParts&) const = default;
};
struct AddPrepared {
  static constexpr std::string_view tag = "AddPrepared";
  accounts::TestedImap value;
  bool operator==(const AddPrepared&) const = default;
};
struct DiscardPrepared {
  static constexpr std::string_view tag = "DiscardPrepared";
  accounts::TestedImap value;
  bool operator==(const DiscardPrepared&) const = default;
};
struct View {
  static constexpr std::string_view tag = "View";
  list::ViewQuery value;
  bool operator==(const View&) const = default;
};
struct Search {
  static constexpr std::string_view tag = "Search";
  std::string value;
  bool operator==(const Search&) const = default;
};
struct Locate {
  static constexpr std::string_view tag = "Locate";
  std::string value;
  bool operator==(const Locate&) const = default;
};
#if ORVEL_COMMAND_HAVE_INPUT
struct Test {
  static constexpr std::string_view tag = "Test";
  accounts::AccountInput value;
  bool operator==(const Test&) const = default;
};
#endif
#if ORVEL_COMMAND_HAVE_INPUT
struct Add {
  static constexpr std::string_view tag = "Add";
  accounts::AccountInput value;
  bool operator==(const Add&) const = default;
};
#endif
struct Remove {
  static constexpr std::string_view tag = "Remove";
  std::string value;
  bool operator==(const Remove&) const = default;
};
struct Sync {
  static constexpr std::string_view tag = "Sync";
  std::string value;
  bool operator==(const Sync&) const = default;
};
struct CheckNow {
  static constexpr std::string_view tag = "CheckNow";
  std::optional<std::string> value;
  bool operator==(const CheckNow&) const = default;
};
struct SetForeground {
  static constexpr std::string_view tag = "SetForeground";
  bool value = false;
  bool operator==(const SetForeground&) const = default;
};
struct CheckNew {
  static constexpr std::string_view tag = "CheckNew";
  std::string value;
  bool operator==(const CheckNew&) const = default;
};
struct NetworkChanged {
  static constexpr std::string_view tag = "NetworkChanged";
  accounts::NetworkPath value;
  bool operator==(const NetworkChanged&) const = default;
};
struct Probe {
  static constexpr std::string_view tag = "Probe";
  list::Key value;
  bool operator==(const Probe&) const = default;
};
struct Undo {
  static constexpr std::string_view tag = "Undo";
  int64_t value = 0;
  bool operator==(const Undo&) const = default;
};
#if ORVEL_COMMAND_HAVE_FOLLOW
struct Unfollow {
  static constexpr std::string_view tag = "Unfollow";
  followup::FollowTarget value;
  bool operator==(const Unfollow&) const = default;
};
#endif
struct FollowUps {
  static constexpr std::string_view tag = "FollowUps";
  std::optional<std::string> value;
  bool operator==(const FollowUps&) const = default;
};
#if ORVEL_COMMAND_HAVE_KNOW
struct Know {
  static constexpr std::string_view tag = "Know";
  know::Know value;
  bool operator==(const Know&) const = default;
};
#endif
struct PutRule {
  static constexpr std::string_view tag = "PutRule";
  rules::Rule value;
  bool operator==(const PutRule&) const = default;
};
struct DeleteRule {
  static constexpr std::string_view tag = "DeleteRule";
  std::string value;
  bool operator==(const DeleteRule&) const = default;
};
struct DryRunRule {
  static constexpr std::string_view tag = "DryRunRule";
  rules::Rule value;
  bool operator==(const DryRunRule&) const = default;
};
struct RunRule {
  static constexpr std::string_view tag = "RunRule";
  std::string value;
  bool operator==(const RunRule&) const = default;
};
struct UndoRuleRun {
  static constexpr std::string_view tag = "UndoRuleRun";
  int64_t value = 0;
  bool operator==(const UndoRuleRun&) const = default;
};
struct ReadRule {
  static constexpr std::string_view tag = "ReadRule";
  std::string value;
  bool operator==(const ReadRule&) const = default;
};

namespace detail {
// The kinds in their fixed order, behind a leading void that keeps the list
// well-formed while some rows are switched off.
using KindList = boost::mp11::mp_list<void
    ORVEL_COMMAND_COMPOSE(, RunSendCheck)  // 0
    ORVEL_COMMAND_ACCOUNTS(, RenameAccount)  // 1
    , People  // 2
    ORVEL_COMMAND_ACCOUNTS(, TestSmtp)  // 3
    ORVEL_COMMAND_COMPOSE(, BeginSendCheck)  // 4
    , ConfirmSendCheck  // 5
    , DriveOutgoing  // 6
    , RetrySend  // 7
    ORVEL_COMMAND_COMPOSE(, BeginDraft)  // 8
    ORVEL_COMMAND_COMPOSE(, PutDraft)  // 9
    , Mesh  // 10
    ORVEL_COMMAND_ACCOUNTS(, ConnectMorvane)  // 11
    , DisconnectMorvane  // 12
    , MorvaneStatus  // 13
    ORVEL_COMMAND_ACCOUNTS(, SetMorvaneModel)  // 14
    ORVEL_COMMAND_COMPOSE(, ContinueDraft)  // 15
    , CleanDrafts  // 16
    ORVEL_COMMAND_COMPOSE(, Unsubscribe)  // 17
    ORVEL_COMMAND_COMPOSE(, AttachFile)  // 18
    ORVEL_COMMAND_COMPOSE(, AttachBytes)  // 19
    ORVEL_COMMAND_COMPOSE(, AttachPart)  // 20
    ORVEL_COMMAND_COMPOSE(, RemoveAttachment)  // 21
    ORVEL_COMMAND_COMPOSE(, ReorderAttachments)  // 22
    ORVEL_COMMAND_MAIL(, ExportMessages)  // 23
    ORVEL_COMMAND_MAIL(, CreateLabel)  // 24
    ORVEL_COMMAND_MAIL(, RenameLabel)  // 25
    ORVEL_COMMAND_MAIL(, DeleteLabel)  // 26
    ORVEL_COMMAND_MAIL(, LabelImpact)  // 27
    , UndoLabel  // 28
    , DismissRepair  // 29
    ORVEL_COMMAND_ACCOUNTS(, Discover)  // 30
    ORVEL_COMMAND_ACCOUNTS(, DiscoverAccount)  // 31
    ORVEL_COMMAND_ACCOUNTS(, AddGoogleClient)  // 32
    , ListGoogleClients  // 33
    , SignInClients  // 34
    ORVEL_COMMAND_ACCOUNTS(, RenameGoogleClient)  // 35
    ORVEL_COMMAND_ACCOUNTS(, RemoveGoogleClient)  // 36
    ORVEL_COMMAND_ACCOUNTS(, CheckGoogleClient)  // 37
    ORVEL_COMMAND_ACCOUNTS(, MoveGoogleAccount)  // 38
    , AdoptClients  // 39
    ORVEL_COMMAND_ACCOUNTS(, NoteIdentityCheck)  // 40
    , RefreshIdentities  // 41
    ORVEL_COMMAND_MAIL(, LookUpMessages)  // 42
    ORVEL_COMMAND_MAIL(, TrashMessages)  // 43
    ORVEL_COMMAND_COMPOSE(, Invitation)  // 44
    ORVEL_COMMAND_COMPOSE(, RespondInvitation)  // 45
    ORVEL_COMMAND_ACCOUNTS(, CheckStep)  // 46
    ORVEL_COMMAND_ACCOUNTS(, ProviderFacts)  // 47
    ORVEL_COMMAND_ACCOUNTS(, SetDefaultFrom)  // 48
    , SendAnyway  // 49
    , Unreadable  // 50
    , RetryUnreadable  // 51
    ORVEL_COMMAND_MAIL(, Snooze)  // 52
    , Unsnooze  // 53
    , Snoozes  // 54
    ORVEL_COMMAND_COMPOSE(, SendLater)  // 55
    ORVEL_COMMAND_COMPOSE(, Reschedule)  // 56
    , LaterNow  // 57
    ORVEL_COMMAND_ACCOUNTS(, AdoptClientNow)  // 58
    ORVEL_COMMAND_ACCOUNTS(, RevokeOldGrant)  // 59
    ORVEL_COMMAND_ACCOUNTS(, KeepOldGrant)  // 60
    ORVEL_COMMAND_ACCOUNTS(, QuotaProbe)  // 61
    , CancelSend  // 62
    , ImageSenders  // 63
    ORVEL_COMMAND_MAIL(, AllowImages)  // 64
    , ForbidImages  // 65
    , SetAutoImages  // 66
    ORVEL_COMMAND_ACCOUNTS(, SetMailboxRole)  // 67
    ORVEL_COMMAND_COMPOSE(, SaveDraftParts)  // 68
    ORVEL_COMMAND_COMPOSE(, UndoDiscardDraft)  // 69
    ORVEL_COMMAND_COMPOSE(, SaveDraft)  // 70
    , GetDraft  // 71
    , ListDrafts  // 72
    ORVEL_COMMAND_COMPOSE(, Attachment)  // 73
    ORVEL_COMMAND_COMPOSE(, SaveAttachment)  // 74
    ORVEL_COMMAND_COMPOSE(, CancelAttachment)  // 75
    ORVEL_COMMAND_COMPOSE(, DraftRows)  // 76
    ORVEL_COMMAND_COMPOSE(, DiscardDraft)  // 77
    ORVEL_COMMAND_COMPOSE(, SendDraft)  // 78
    , UndoSend  // 79
    , DiscardHeldSend  // 80
    , Outgoing  // 81
    , ListOutgoing  // 82
    ORVEL_COMMAND_ACCOUNTS(, ConfigureImapWrites)  // 83
    ORVEL_COMMAND_MAIL(, SubmitMail)  // 84
    , UndoMail  // 85
    ORVEL_COMMAND_MAIL(, SubmitMailAll)  // 86
    ORVEL_COMMAND_MAIL(, SubmitMailKeys)  // 87
    ORVEL_COMMAND_MAIL(, SubmitMailBatch)  // 88
    , MailReceipt  // 89
    , MailSummary  // 90
    , BulkParts  // 91
    ORVEL_COMMAND_MAIL(, SentCounts)  // 92
    ORVEL_COMMAND_ACCOUNTS(, PrepareImap)  // 93
    , AddPrepared  // 94
    , DiscardPrepared  // 95
    ORVEL_COMMAND_ACCOUNTS(, SetImapPassword)  // 96
    , Directory  // 97
    , View  // 98
    , InboxSplits  // 99
    , StackPreview  // 100
    , Search  // 101
    , SearchMail  // 102
    , SearchServer  // 103
    , SearchMessages  // 104
    , WatchEvents  // 105
    , Locate  // 106
    , Reader  // 107
    , ListChanges  // 108
    , FindInConversation  // 109
    , ConversationTriage  // 110
    , Summaries  // 111
    , MonthCounts  // 112
    , ReaderTail  // 113
    , ReaderEarlier  // 114
    , ReaderWithBodies  // 115
    , Hydrate  // 116
    , RichBody  // 117
    , Body  // 118
    ORVEL_COMMAND_INPUT(, Test)  // 119
    ORVEL_COMMAND_INPUT(, Add)  // 120
    , Remove  // 121
    , Sync  // 122
    , CheckNow  // 123
    , NewMail  // 124
    , SetForeground  // 125
    , CheckNew  // 126
    , NetworkChanged  // 127
    , CloseReader  // 128
    , CloseReaderFor  // 129
    ORVEL_COMMAND_ACCOUNTS(, SetImapIdentity)  // 130
    , VisibleScope  // 131
    , RowsInView  // 132
    , SyncPages  // 133
    ORVEL_COMMAND_ACCOUNTS(, CompareGoogleStar)  // 134
    ORVEL_COMMAND_ACCOUNTS(, StarGoogleMessage)  // 135
    ORVEL_COMMAND_ACCOUNTS(, DisableGoogleWrites)  // 136
    ORVEL_COMMAND_ACCOUNTS(, DownloadAnyway)  // 137
    ORVEL_COMMAND_ACCOUNTS(, AuthorizeGoogleModify)  // 138
    ORVEL_COMMAND_ACCOUNTS(, CancelGoogle)  // 139
    ORVEL_COMMAND_COMPOSE(, FlushDraft)  // 140
    ORVEL_COMMAND_COMPOSE(, ResolveDraft)  // 141
    ORVEL_COMMAND_ACCOUNTS(, KeepSignIn)  // 142
    ORVEL_COMMAND_ACCOUNTS(, GoogleRedirect)  // 143
    , Probe  // 144
    , Open  // 145
    ORVEL_COMMAND_MAIL(, Act)  // 146
    , Undo  // 147
    ORVEL_COMMAND_MAIL(, FollowUp)  // 148
    ORVEL_COMMAND_FOLLOW(, Unfollow)  // 149
    , FollowUps  // 150
    ORVEL_COMMAND_MAIL(, Mute)  // 151
    ORVEL_COMMAND_MAIL(, Block)  // 152
    , Quiet  // 153
    ORVEL_COMMAND_KNOW(, Know)  // 154
    ORVEL_COMMAND_COMPOSE(, WriteDraft)  // 155
    ORVEL_COMMAND_COMPOSE(, SuggestReplies)  // 156
    , Rules  // 157
    , PutRule  // 158
    , DeleteRule  // 159
    , DryRunRule  // 160
    , RunRule  // 161
    , UndoRuleRun  // 162
    , ReadRule  // 163
    , Files  // 164
    , SenderGroups  // 165
    , SenderChoice  // 166
    , Screener  // 167
    , ScreenedSenders  // 168
    >;
}  // namespace detail

// One request to the engine. A plain owned value: moved, never shared, from
// the thread that read it to the one that carries it out.
struct Command {
  using Variant = boost::mp11::mp_rename<boost::mp11::mp_pop_front<detail::KindList>, std::variant>;
  Variant v;

  Command() = default;
  template <class A>
    requires std::is_constructible_v<Variant, A&&>
  Command(A&& a) : v(std::forward<A>(a)) {}

  // Out of line (command.cpp): made inline, every file that moves or drops a
  // command would compile these for all 169 payloads.
  Command(const Command&);
  Command(Command&&) noexcept;
  Command& operator=(const Command&);
  Command& operator=(Command&&) noexcept;
  ~Command();
  bool operator==(const Command&) const;
};
ORVEL_SUM(Command)

inline constexpr size_t kind_count = std::variant_size_v<Command::Variant>;

// The record layer's read hook: reads one command where the source stands,
// inside whatever document holds it (the nesting budget is the document's).
// On failure `out` is left empty (the first kind with a default payload).
bool json_read(orvel_core::json::TextSource& s, Command& out);
bool json_read(orvel_core::json::ValueSource& s, Command& out);

// Commands have no JSON form to write.
template <class W>
void json_write(W&, const Command&) {
  static_assert(sizeof(W) == 0, "commands are only read");
}

using ReadResult = orvel_core::Result<Command, orvel_core::json::Error>;

// A whole document that is one command (white space around it only).
ReadResult read_text(std::string_view text);
// As read_text; strings must be UTF-8.
ReadResult read_bytes(std::span<const std::byte> bytes);
// A parsed value; its errors carry no position.
ReadResult read_value(const orvel_core::json::Value& value);

// Whether only the person's own app on this computer may ask for the command.
bool local_only(const Command& c);

}  // namespace orvel_api::command
