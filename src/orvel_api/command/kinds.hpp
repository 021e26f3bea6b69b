#pragma once

// What the engine knows of each command kind before it carries one out: the
// queue it goes to, whether only the person's own app may ask for it, and so
// whether a query thread may answer it. One row per kind, in the kinds' fixed
// order, so a command's row is found by its index; kinds.cpp checks at compile
// time that the rows and the kinds agree one for one.
//
// Free of the command types, so that routing code includes it cheaply; the
// few rules that read a payload are declared at the end.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace orvel_api::command {

struct Command;

// Where a command is carried out: the query thread a person waits on, the
// background query thread, or the owner.
enum class Lane : std::uint8_t { UserFacing, Background, Owner };

// What may move a kind off its lane, and where to.
enum class Turn : std::uint8_t {
  Stays,
  Passive,           // to Background when the request is marked passive
  ArrivalsHeld,      // to Owner when it feeds a notification while arrivals are held back
  FollowUpsPresent,  // to Owner while any follow-up exists
  WriteQuestion,     // to Owner unless it is a question or the briefing, which only read
};

// Whether only the person's own app on this computer may ask for a kind.
enum class Local : std::uint8_t { Never, Always, ByPayload };

struct KindRow {
  std::string_view name;  // the kind's JSON name
  Lane lane;              // its queue when nothing turns it
  Turn turn;
  Local local;
};

// The lane a turned command goes to.
constexpr Lane turned_lane(Turn turn) {
  return turn == Turn::Passive ? Lane::Background : Lane::Owner;
}

// Whether a query thread answers kinds of this row, on some requests at least.
constexpr bool query_kind(const KindRow& row) { return row.lane != Lane::Owner; }

namespace kind_table {
using enum Lane;
using enum Turn;
using enum Local;

// clang-format off
inline constexpr KindRow rows[] = {
    {"RunSendCheck",          Owner,      Stays,            Always},     // 0
    {"RenameAccount",         Owner,      Stays,            Never},      // 1
    {"People",                Background, Stays,            Never},      // 2
    {"TestSmtp",              Owner,      Stays,            ByPayload},  // 3
    {"BeginSendCheck",        Owner,      Stays,            Always},     // 4
    {"ConfirmSendCheck",      Owner,      Stays,            Always},     // 5
    {"DriveOutgoing",         Owner,      Stays,            Never},      // 6
    {"RetrySend",             Owner,      Stays,            Never},      // 7
    {"BeginDraft",            Owner,      Stays,            Never},      // 8
    {"PutDraft",              Owner,      Stays,            Never},      // 9
    {"Mesh",                  Owner,      Stays,            Never},      // 10
    {"ConnectMorvane",        Owner,      Stays,            Always},     // 11
    {"DisconnectMorvane",     Owner,      Stays,            Always},     // 12
    {"MorvaneStatus",         Owner,      Stays,            Always},     // 13
    {"SetMorvaneModel",       Owner,      Stays,            Always},     // 14
    {"ContinueDraft",         Owner,      Stays,            Never},      // 15
    {"CleanDrafts",           Owner,      Stays,            Never},      // 16
    {"Unsubscribe",           Owner,      Stays,            Never},      // 17
    {"AttachFile",            Owner,      Stays,            Always},     // 18
    {"AttachBytes",           Owner,      Stays,            Never},      // 19
    {"AttachPart",            Owner,      Stays,            Never},      // 20
    {"RemoveAttachment",      Owner,      Stays,            Never},      // 21
    {"ReorderAttachments",    Owner,      Stays,            Never},      // 22
    {"ExportMessages",        Owner,      Stays,            Always},     // 23
    {"CreateLabel",           Owner,      Stays,            Never},      // 24
    {"RenameLabel",           Owner,      Stays,            Never},      // 25
    {"DeleteLabel",           Owner,      Stays,            Never},      // 26
    {"LabelImpact",           Owner,      Stays,            Never},      // 27
    {"UndoLabel",             Owner,      Stays,            Never},      // 28
    {"DismissRepair",         Owner,      Stays,            Never},      // 29
    {"Discover",              Owner,      Stays,            Never},      // 30
    {"DiscoverAccount",       Owner,      Stays,            Never},      // 31
    {"AddGoogleClient",       Owner,      Stays,            Never},      // 32
    {"ListGoogleClients",     Owner,      Stays,            Never},      // 33
    {"SignInClients",         Owner,      Stays,            Never},      // 34
    {"RenameGoogleClient",    Owner,      Stays,            Never},      // 35
    {"RemoveGoogleClient",    Owner,      Stays,            Never},      // 36
    {"CheckGoogleClient",     Owner,      Stays,            Never},      // 37
    {"MoveGoogleAccount",     Owner,      Stays,            Never},      // 38
    {"AdoptClients",          Owner,      Stays,            Never},      // 39
    {"NoteIdentityCheck",     Owner,      Stays,            Never},      // 40
    {"RefreshIdentities",     Owner,      Stays,            Never},      // 41
    {"LookUpMessages",        Owner,      Stays,            Never},      // 42
    {"TrashMessages",         Owner,      Stays,            Never},      // 43
    {"Invitation",            Owner,      Stays,            Never},      // 44
    {"RespondInvitation",     Owner,      Stays,            Never},      // 45
    {"CheckStep",             Owner,      Stays,            Never},      // 46
    {"ProviderFacts",         Owner,      Stays,            Always},     // 47
    {"SetDefaultFrom",        Owner,      Stays,            Never},      // 48
    {"SendAnyway",            Owner,      Stays,            Never},      // 49
    {"Unreadable",            Owner,      Stays,            Never},      // 50
    {"RetryUnreadable",       Owner,      Stays,            Never},      // 51
    {"Snooze",                Owner,      Stays,            Never},      // 52
    {"Unsnooze",              Owner,      Stays,            Never},      // 53
    {"Snoozes",               Background, Stays,            Never},      // 54
    {"SendLater",             Owner,      Stays,            Never},      // 55
    {"Reschedule",            Owner,      Stays,            Never},      // 56
    {"LaterNow",              Owner,      Stays,            Never},      // 57
    {"AdoptClientNow",        Owner,      Stays,            Always},     // 58
    {"RevokeOldGrant",        Owner,      Stays,            Never},      // 59
    {"KeepOldGrant",          Owner,      Stays,            Never},      // 60
    {"QuotaProbe",            Owner,      Stays,            Never},      // 61
    {"CancelSend",            Owner,      Stays,            Never},      // 62
    {"ImageSenders",          Owner,      Stays,            Never},      // 63
    {"AllowImages",           Owner,      Stays,            Never},      // 64
    {"ForbidImages",          Owner,      Stays,            Never},      // 65
    {"SetAutoImages",         Owner,      Stays,            Never},      // 66
    {"SetMailboxRole",        Owner,      Stays,            Never},      // 67
    {"SaveDraftParts",        Owner,      Stays,            Never},      // 68
    {"UndoDiscardDraft",      Owner,      Stays,            Never},      // 69
    {"SaveDraft",             Owner,      Stays,            Never},      // 70
    {"GetDraft",              Owner,      Stays,            Never},      // 71
    {"ListDrafts",            Owner,      Stays,            Never},      // 72
    {"Attachment",            Owner,      Stays,            Never},      // 73
    {"SaveAttachment",        Owner,      Stays,            Always},     // 74
    {"CancelAttachment",      Owner,      Stays,            Never},      // 75
    {"DraftRows",             Background, Stays,            Never},      // 76
    {"DiscardDraft",          Owner,      Stays,            Never},      // 77
    {"SendDraft",             Owner,      Stays,            Never},      // 78
    {"UndoSend",              Owner,      Stays,            Never},      // 79
    {"DiscardHeldSend",       Owner,      Stays,            Never},      // 80
    {"Outgoing",              Owner,      Stays,            Never},      // 81
    {"ListOutgoing",          Owner,      Stays,            Never},      // 82
    {"ConfigureImapWrites",   Owner,      Stays,            Never},      // 83
    {"SubmitMail",            Owner,      Stays,            Never},      // 84
    {"UndoMail",              Owner,      Stays,            Never},      // 85
    {"SubmitMailAll",         Owner,      Stays,            Never},      // 86
    {"SubmitMailKeys",        Owner,      Stays,            Never},      // 87
    {"SubmitMailBatch",       Owner,      Stays,            Never},      // 88
    {"MailReceipt",           Owner,      Stays,            Never},      // 89
    {"MailSummary",           Owner,      Stays,            Never},      // 90
    {"BulkParts",             Owner,      Stays,            Never},      // 91
    {"SentCounts",            Owner,      Stays,            Never},      // 92
    {"PrepareImap",           Owner,      Stays,            ByPayload},  // 93
    {"AddPrepared",           Owner,      Stays,            Never},      // 94
    {"DiscardPrepared",       Owner,      Stays,            Never},      // 95
    {"SetImapPassword",       Owner,      Stays,            Never},      // 96
    {"Directory",             Background, Stays,            Never},      // 97
    {"View",                  UserFacing, Passive,          Never},      // 98
    {"InboxSplits",           Background, Stays,            Never},      // 99
    {"StackPreview",          UserFacing, Passive,          Never},      // 100
    {"Search",                Background, Stays,            Never},      // 101
    {"SearchMail",            Background, Stays,            Never},      // 102
    {"SearchServer",          Owner,      Stays,            Never},      // 103
    {"SearchMessages",        Background, Stays,            Never},      // 104
    {"WatchEvents",           Background, Stays,            Never},      // 105
    {"Locate",                Background, Stays,            Never},      // 106
    {"Reader",                UserFacing, Stays,            Never},      // 107
    {"ListChanges",           Background, Stays,            Never},      // 108
    {"FindInConversation",    Background, Stays,            Never},      // 109
    {"ConversationTriage",    Background, Stays,            Never},      // 110
    {"Summaries",             Background, Stays,            Never},      // 111
    {"MonthCounts",           Background, Stays,            Never},      // 112
    {"ReaderTail",            UserFacing, Stays,            Never},      // 113
    {"ReaderEarlier",         UserFacing, Stays,            Never},      // 114
    {"ReaderWithBodies",      UserFacing, Passive,          Never},      // 115
    {"Hydrate",               Owner,      Stays,            Never},      // 116
    {"RichBody",              UserFacing, Passive,          Never},      // 117
    {"Body",                  UserFacing, Stays,            Never},      // 118
    {"Test",                  Owner,      Stays,            ByPayload},  // 119
    {"Add",                   Owner,      Stays,            ByPayload},  // 120
    {"Remove",                Owner,      Stays,            Never},      // 121
    {"Sync",                  Owner,      Stays,            Never},      // 122
    {"CheckNow",              Owner,      Stays,            Never},      // 123
    {"NewMail",               Background, ArrivalsHeld,     Never},      // 124
    {"SetForeground",         Owner,      Stays,            Never},      // 125
    {"CheckNew",              Owner,      Stays,            Never},      // 126
    {"NetworkChanged",        Owner,      Stays,            Always},     // 127
    {"CloseReader",           Owner,      Stays,            Never},      // 128
    {"CloseReaderFor",        Owner,      Stays,            Never},      // 129
    {"SetImapIdentity",       Owner,      Stays,            Never},      // 130
    {"VisibleScope",          Owner,      Stays,            Never},      // 131
    {"RowsInView",            Owner,      Stays,            Never},      // 132
    {"SyncPages",             Owner,      Stays,            Never},      // 133
    {"CompareGoogleStar",     Owner,      Stays,            Never},      // 134
    {"StarGoogleMessage",     Owner,      Stays,            Never},      // 135
    {"DisableGoogleWrites",   Owner,      Stays,            Never},      // 136
    {"DownloadAnyway",        Owner,      Stays,            Never},      // 137
    {"AuthorizeGoogleModify", Owner,      Stays,            Never},      // 138
    {"CancelGoogle",          Owner,      Stays,            Never},      // 139
    {"FlushDraft",            Owner,      Stays,            Never},      // 140
    {"ResolveDraft",          Owner,      Stays,            Never},      // 141
    {"KeepSignIn",            Owner,      Stays,            Never},      // 142
    {"GoogleRedirect",        Owner,      Stays,            Never},      // 143
    {"Probe",                 Owner,      Stays,            Never},      // 144
    {"Open",                  Owner,      Stays,            Never},      // 145
    {"Act",                   Owner,      Stays,            Never},      // 146
    {"Undo",                  Owner,      Stays,            Never},      // 147
    {"FollowUp",              Owner,      Stays,            Never},      // 148
    {"Unfollow",              Owner,      Stays,            Never},      // 149
    {"FollowUps",             Background, FollowUpsPresent, Never},      // 150
    {"Mute",                  Owner,      Stays,            Never},      // 151
    {"Block",                 Owner,      Stays,            Never},      // 152
    {"Quiet",                 Background, Stays,            Never},      // 153
    {"Know",                  Background, WriteQuestion,    Never},      // 154
    {"WriteDraft",            Owner,      Stays,            Never},      // 155
    {"SuggestReplies",        Owner,      Stays,            Never},      // 156
    {"Rules",                 Owner,      Stays,            Never},      // 157
    {"PutRule",               Owner,      Stays,            Never},      // 158
    {"DeleteRule",            Owner,      Stays,            Never},      // 159
    {"DryRunRule",            Owner,      Stays,            Never},      // 160
    {"RunRule",               Owner,      Stays,            Never},      // 161
    {"UndoRuleRun",           Owner,      Stays,            Never},      // 162
    {"ReadRule",              Owner,      Stays,            Never},      // 163
    {"Files",                 Background, Stays,            Never},      // 164
    {"SenderGroups",          Background, Stays,            Never},      // 165
    {"SenderChoice",          Owner,      Stays,            Never},      // 166
    {"Screener",              Owner,      Stays,            Never},      // 167
    {"ScreenedSenders",       Owner,      Stays,            Never},      // 168
};
// clang-format on
}  // namespace kind_table

inline constexpr auto& kinds = kind_table::rows;

// The row of the kind of `c`.
const KindRow& row_of(const Command& c);

// Whether the payload of `c` asks for its row's turn: a passive mark, a
// notification's new-mail read, a question that writes. A kind that turns on
// the engine's flags alone (FollowUpsPresent) always asks; one that stays
// never does.
bool payload_turns(const Command& c);

// Whether a query thread may answer `c`: a kind of a query queue, unless its
// payload alone sends it to the owner.
bool query_answers(const Command& c);

// A command of the kind at `index` (below kind_count) with its payload's
// default value: the one place that builds every kind, so that code walking
// the whole kind set compiles none of them itself.
Command kind_default(std::size_t index);

}  // namespace orvel_api::command
