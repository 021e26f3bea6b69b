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
#include "orvel_api/accounts_input.hpp"
#include "orvel_api/accounts_setup.hpp"
#include "orvel_api/command/accounts.hpp"
#include "orvel_api/command/compose.hpp"
#include "orvel_api/command/mail_actions.hpp"
#include "orvel_api/command/reading.hpp"
#include "orvel_api/followup.hpp"
#include "orvel_api/know.hpp"
#include "orvel_api/list.hpp"
#include "orvel_api/list_view.hpp"
#include "orvel_api/payload_ref.hpp"
#include "orvel_api/rules.hpp"
#include "orvel_core/json/describe.hpp"
#include "orvel_core/json/error.hpp"
#include "orvel_core/json/source.hpp"
#include "orvel_core/json/value.hpp"
#include "orvel_core/result.hpp"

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
struct Test {
  static constexpr std::string_view tag = "Test";
  accounts::AccountInput value;
  bool operator==(const Test&) const = default;
};
struct Add {
  static constexpr std::string_view tag = "Add";
  accounts::AccountInput value;
  bool operator==(const Add&) const = default;
};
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
struct Unfollow {
  static constexpr std::string_view tag = "Unfollow";
  followup::FollowTarget value;
  bool operator==(const Unfollow&) const = default;
};
struct FollowUps {
  static constexpr std::string_view tag = "FollowUps";
  std::optional<std::string> value;
  bool operator==(const FollowUps&) const = default;
};
struct Know {
  static constexpr std::string_view tag = "Know";
  know::Know value;
  bool operator==(const Know&) const = default;
};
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
// The kinds in their fixed order.
using KindList = boost::mp11::mp_list<
    RunSendCheck,  // 0
    RenameAccount,  // 1
    People,  // 2
    TestSmtp,  // 3
    BeginSendCheck,  // 4
    ConfirmSendCheck,  // 5
    DriveOutgoing,  // 6
    RetrySend,  // 7
    BeginDraft,  // 8
    PutDraft,  // 9
    Mesh,  // 10
    ConnectMorvane,  // 11
    DisconnectMorvane,  // 12
    MorvaneStatus,  // 13
    SetMorvaneModel,  // 14
    ContinueDraft,  // 15
    CleanDrafts,  // 16
    Unsubscribe,  // 17
    AttachFile,  // 18
    AttachBytes,  // 19
    AttachPart,  // 20
    RemoveAttachment,  // 21
    ReorderAttachments,  // 22
    ExportMessages,  // 23
    CreateLabel,  // 24
    RenameLabel,  // 25
    DeleteLabel,  // 26
    LabelImpact,  // 27
    UndoLabel,  // 28
    DismissRepair,  // 29
    Discover,  // 30
    DiscoverAccount,  // 31
    AddGoogleClient,  // 32
    ListGoogleClients,  // 33
    SignInClients,  // 34
    RenameGoogleClient,  // 35
    RemoveGoogleClient,  // 36
    CheckGoogleClient,  // 37
    MoveGoogleAccount,  // 38
    AdoptClients,  // 39
    NoteIdentityCheck,  // 40
    RefreshIdentities,  // 41
    LookUpMessages,  // 42
    TrashMessages,  // 43
    Invitation,  // 44
    RespondInvitation,  // 45
    CheckStep,  // 46
    ProviderFacts,  // 47
    SetDefaultFrom,  // 48
    SendAnyway,  // 49
    Unreadable,  // 50
    RetryUnreadable,  // 51
    Snooze,  // 52
    Unsnooze,  // 53
    Snoozes,  // 54
    SendLater,  // 55
    Reschedule,  // 56
    LaterNow,  // 57
    AdoptClientNow,  // 58
    RevokeOldGrant,  // 59
    KeepOldGrant,  // 60
    QuotaProbe,  // 61
    CancelSend,  // 62
    ImageSenders,  // 63
    AllowImages,  // 64
    ForbidImages,  // 65
    SetAutoImages,  // 66
    SetMailboxRole,  // 67
    SaveDraftParts,  // 68
    UndoDiscardDraft,  // 69
    SaveDraft,  // 70
    GetDraft,  // 71
    ListDrafts,  // 72
    Attachment,  // 73
    SaveAttachment,  // 74
    CancelAttachment,  // 75
    DraftRows,  // 76
    DiscardDraft,  // 77
    SendDraft,  // 78
    UndoSend,  // 79
    DiscardHeldSend,  // 80
    Outgoing,  // 81
    ListOutgoing,  // 82
    ConfigureImapWrites,  // 83
    SubmitMail,  // 84
    UndoMail,  // 85
    SubmitMailAll,  // 86
    SubmitMailKeys,  // 87
    SubmitMailBatch,  // 88
    MailReceipt,  // 89
    MailSummary,  // 90
    BulkParts,  // 91
    SentCounts,  // 92
    PrepareImap,  // 93
    AddPrepared,  // 94
    DiscardPrepared,  // 95
    SetImapPassword,  // 96
    Directory,  // 97
    View,  // 98
    InboxSplits,  // 99
    StackPreview,  // 100
    Search,  // 101
    SearchMail,  // 102
    SearchServer,  // 103
    SearchMessages,  // 104
    WatchEvents,  // 105
    Locate,  // 106
    Reader,  // 107
    ListChanges,  // 108
    FindInConversation,  // 109
    ConversationTriage,  // 110
    Summaries,  // 111
    MonthCounts,  // 112
    ReaderTail,  // 113
    ReaderEarlier,  // 114
    ReaderWithBodies,  // 115
    Hydrate,  // 116
    RichBody,  // 117
    Body,  // 118
    Test,  // 119
    Add,  // 120
    Remove,  // 121
    Sync,  // 122
    CheckNow,  // 123
    NewMail,  // 124
    SetForeground,  // 125
    CheckNew,  // 126
    NetworkChanged,  // 127
    CloseReader,  // 128
    CloseReaderFor,  // 129
    SetImapIdentity,  // 130
    VisibleScope,  // 131
    RowsInView,  // 132
    SyncPages,  // 133
    CompareGoogleStar,  // 134
    StarGoogleMessage,  // 135
    DisableGoogleWrites,  // 136
    DownloadAnyway,  // 137
    AuthorizeGoogleModify,  // 138
    CancelGoogle,  // 139
    FlushDraft,  // 140
    ResolveDraft,  // 141
    KeepSignIn,  // 142
    GoogleRedirect,  // 143
    Probe,  // 144
    Open,  // 145
    Act,  // 146
    Undo,  // 147
    FollowUp,  // 148
    Unfollow,  // 149
    FollowUps,  // 150
    Mute,  // 151
    Block,  // 152
    Quiet,  // 153
    Know,  // 154
    WriteDraft,  // 155
    SuggestReplies,  // 156
    Rules,  // 157
    PutRule,  // 158
    DeleteRule,  // 159
    DryRunRule,  // 160
    RunRule,  // 161
    UndoRuleRun,  // 162
    ReadRule,  // 163
    Files,  // 164
    SenderGroups,  // 165
    SenderChoice,  // 166
    Screener,  // 167
    ScreenedSenders  // 168
    >;
}  // namespace detail

// One request to the engine. A plain owned value: moved, never shared, from
// the thread that read it to the one that carries it out.
struct Command {
  using Variant = boost::mp11::mp_rename<detail::KindList, std::variant>;
  Variant v;

  // The first kind. Out of line like the members below: a constructor
  // defined here would compile the variant's destructor in every file.
  Command();
  // A payload goes in through the constructor out of line (payload_ref.hpp).
  template <class A>
    requires PayloadOf<A, Variant>
  Command(A&& a) : Command(payload_ref<Variant>(std::forward<A>(a))) {}
  template <class A>
    requires(!PayloadOf<A, Variant> && std::is_constructible_v<Variant, A &&>)
  Command(A&& a) : v(std::forward<A>(a)) {}
  explicit Command(PayloadRef payload);

  // Out of line (command_members.cpp): made inline, every file that moves or
  // drops a command would compile these for all 169 payloads.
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

// A whole document that is one command (white space around it only); a
// string or key that is not UTF-8 is refused.
ReadResult read_text(std::string_view text);
// As read_text.
ReadResult read_bytes(std::span<const std::byte> bytes);
// A parsed value; its errors carry no position.
ReadResult read_value(const orvel_core::json::Value& value);

// Whether only the person's own app on this computer may ask for the command.
bool local_only(const Command& c);

}  // namespace orvel_api::command
