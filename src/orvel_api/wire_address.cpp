#include "orvel_api/wire_address.hpp"

#include <variant>

#include <boost/mp11/algorithm.hpp>
#include <boost/mp11/list.hpp>

namespace orvel_api::wire {

namespace {

using namespace orvel_api::command;
namespace mp = boost::mp11;

// Refused whenever the frame is addressed elsewhere.
using AlwaysStale = mp::mp_list<
    RunSendCheck, RenameAccount, TestSmtp, BeginSendCheck, ConfirmSendCheck, DriveOutgoing, RetrySend,
    ConnectMorvane, DisconnectMorvane, MorvaneStatus, SetMorvaneModel, ContinueDraft, CleanDrafts, Unsubscribe,
    AttachFile, AttachPart, RemoveAttachment, ReorderAttachments, ExportMessages, CreateLabel, RenameLabel,
    DeleteLabel, UndoLabel, DismissRepair, AddGoogleClient, RenameGoogleClient, RemoveGoogleClient,
    CheckGoogleClient, MoveGoogleAccount, AdoptClients, NoteIdentityCheck, RefreshIdentities, LookUpMessages,
    TrashMessages, RespondInvitation, CheckStep, ProviderFacts, SendAnyway, RetryUnreadable, SendLater,
    Reschedule, LaterNow, AdoptClientNow, RevokeOldGrant, KeepOldGrant, QuotaProbe, CancelSend, SetMailboxRole,
    SaveDraftParts, UndoDiscardDraft, SaveDraft, SaveAttachment, CancelAttachment, SendDraft, UndoSend,
    DiscardHeldSend, Outgoing, ConfigureImapWrites, SubmitMail, UndoMail, SubmitMailAll, SubmitMailKeys,
    SubmitMailBatch, MailReceipt, MailSummary, BulkParts, PrepareImap, AddPrepared, DiscardPrepared,
    SetImapPassword, ListChanges, ReaderEarlier, Test, Add, Remove, Sync, CheckNew, NetworkChanged, CloseReader,
    CloseReaderFor, SetImapIdentity, SyncPages, CompareGoogleStar, StarGoogleMessage, DisableGoogleWrites,
    DownloadAnyway, AuthorizeGoogleModify, CancelGoogle, FlushDraft, ResolveDraft, KeepSignIn, GoogleRedirect,
    Probe, Open, Act, Undo, WriteDraft, SuggestReplies, RunRule, UndoRuleRun, SenderChoice, Screener>;

// Answered by any computer.
using NeverStale = mp::mp_list<
    People, PutDraft, Mesh, LabelImpact, Discover, DiscoverAccount, ListGoogleClients, SignInClients, Invitation,
    SetDefaultFrom, Unreadable, Snooze, Unsnooze, Snoozes, ImageSenders, AllowImages, ForbidImages, SetAutoImages,
    GetDraft, ListDrafts, Attachment, DraftRows, DiscardDraft, ListOutgoing, SentCounts, Directory, Search,
    SearchServer, SearchMessages, Locate, FindInConversation, ConversationTriage, Summaries, MonthCounts,
    ReaderTail, Hydrate, RichBody, Body, CheckNow, SetForeground, VisibleScope, RowsInView, FollowUp, Unfollow,
    FollowUps, Mute, Block, Quiet, Know, Rules, PutRule, DeleteRule, DryRunRule, ReadRule, Files, SenderGroups,
    ScreenedSenders>;

// Refused when they continue from the other computer's view or lack an id of
// their own; see stale_when below.
using ByMembers = mp::mp_list<View, StackPreview, InboxSplits, SearchMail, Reader, ReaderWithBodies, WatchEvents,
                              NewMail, BeginDraft, AttachBytes>;

template <class K>
constexpr size_t placed = mp::mp_count<AlwaysStale, K>::value + mp::mp_count<NeverStale, K>::value +
                          mp::mp_count<ByMembers, K>::value;

template <class V>
struct EveryKindPlacedOnce;
template <class... K>
struct EveryKindPlacedOnce<std::variant<K...>> {
  static constexpr bool value = ((placed<K> == 1) && ...);
};
static_assert(EveryKindPlacedOnce<Command::Variant>::value, "every command kind belongs to exactly one list");
static_assert(mp::mp_size<AlwaysStale>::value + mp::mp_size<NeverStale>::value + mp::mp_size<ByMembers>::value ==
              kind_count);

bool from_view(const list::ViewQuery& q) { return q.after.has_value() || q.at_revision.has_value(); }

bool stale_when(const View& c) { return from_view(c.value); }
bool stale_when(const StackPreview& c) { return from_view(c.view); }
bool stale_when(const InboxSplits& c) {
  const auto* page = std::get_if<list::SplitRead::Page>(&c.read.v);
  return page != nullptr && page->after.has_value();
}
bool stale_when(const SearchMail& c) { return c.after.has_value(); }
bool stale_when(const Reader& c) { return c.after.has_value(); }
bool stale_when(const ReaderWithBodies& c) { return c.after.has_value(); }
bool stale_when(const WatchEvents& c) { return c.after > 0; }
bool stale_when(const NewMail& c) { return c.after > 0; }
// Without an id of its own the new draft would be named by this computer.
bool stale_when(const BeginDraft& c) { return !c.id.has_value(); }
bool stale_when(const AttachBytes& c) { return !c.id.has_value(); }

// 1 to 64 bytes, each printable ASCII other than space.
bool well_formed(std::optional<std::string_view> s) {
  if (!s) return true;
  if (s->empty() || s->size() > 64) return false;
  for (char ch : *s) {
    auto b = static_cast<unsigned char>(ch);
    if (b < 0x21 || b > 0x7E) return false;
  }
  return true;
}

}  // namespace

bool stale_elsewhere(const Command& c) {
  return std::visit(
      [](const auto& k) -> bool {
        using K = std::decay_t<decltype(k)>;
        if constexpr (mp::mp_contains<AlwaysStale, K>::value) return true;
        else if constexpr (mp::mp_contains<NeverStale, K>::value) return false;
        else return stale_when(k);
      },
      c.v);
}

std::optional<fault::Fault> misaddressed(std::optional<std::string_view> at, std::optional<std::string_view> key,
                                         std::optional<std::string_view> device, const Command& c) {
  if (!well_formed(at) || !well_formed(key)) return fault::Fault(fault::Fault::Invalid{});
  if (!at) return std::nullopt;
  if (device && *device == *at) return std::nullopt;
  if (stale_elsewhere(c)) return fault::Fault(fault::Fault::Stale{});
  return std::nullopt;
}

}  // namespace orvel_api::wire
