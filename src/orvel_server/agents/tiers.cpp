#include "orvel_server/agents/tiers.hpp"

#include <algorithm>
#include <string>
#include <vector>

namespace orvel_server::agents::tiers {

namespace json = orvel_core::json;

namespace {

constexpr std::string_view kRead[] = {
    "Files", "FollowUps", "Quiet", "Rules", "DryRunRule", "ScreenedSenders", "SenderGroups", "ProviderFacts",
    "People", "Mesh", "MorvaneStatus", "LabelImpact", "Discover", "DiscoverAccount", "ListGoogleClients",
    "SignInClients", "CheckGoogleClient", "Invitation", "CheckStep", "Unreadable", "Snoozes", "ImageSenders",
    "GetDraft", "ListDrafts", "Attachment", "DraftRows", "Outgoing", "ListOutgoing", "MailReceipt", "MailSummary",
    "BulkParts", "SentCounts", "Directory", "View", "InboxSplits", "StackPreview", "Search", "SearchMail",
    "SearchMessages", "WatchEvents", "SearchServer", "Locate", "Reader", "ListChanges", "FindInConversation",
    "Summaries", "ConversationTriage", "MonthCounts", "ReaderTail", "ReaderEarlier", "ReaderWithBodies", "Hydrate",
    "RichBody", "Body", "NewMail", "Probe", "Open"};

constexpr std::string_view kOrganize[] = {
    "FollowUp", "Unfollow", "Mute", "BeginDraft", "PutDraft", "ContinueDraft", "AttachBytes", "AttachPart",
    "RemoveAttachment", "ReorderAttachments", "DismissRepair", "RefreshIdentities", "RetryUnreadable", "Snooze",
    "Unsnooze", "CancelSend", "SaveDraftParts", "UndoDiscardDraft", "SaveDraft", "CancelAttachment", "DiscardDraft",
    "UndoSend", "DiscardHeldSend", "SubmitMail", "UndoMail", "SubmitMailAll", "SubmitMailKeys", "SubmitMailBatch",
    "Sync", "CheckNow", "CheckNew", "FlushDraft", "ResolveDraft", "Act", "Undo", "CloseReader", "CloseReaderFor",
    "VisibleScope", "RowsInView", "SetForeground", "SyncPages"};

constexpr std::string_view kSend[] = {"LaterNow",    "RetrySend",     "SendLater",
                                      "SendDraft",   "SendAnyway",    "Reschedule",
                                      "Unsubscribe", "DriveOutgoing", "RespondInvitation"};

constexpr std::string_view kConfirm[] = {"Remove",          "RunRule",         "DeleteRule",      "DeleteLabel",
                                         "CleanDrafts",     "KeepOldGrant",    "DiscardDraft",    "TrashMessages",
                                         "RevokeOldGrant",  "DiscardHeldSend", "RemoveAttachment", "RemoveGoogleClient",
                                         "DisconnectMorvane"};

template <std::size_t N>
bool listed(const std::string_view (&names)[N], std::string_view name) {
  return std::find(std::begin(names), std::end(names), name) != std::end(names);
}

struct RouteRow {
  std::string_view method;
  std::string_view path;  // "{id}" stands for one identifier segment
  Tier tier;
};
constexpr RouteRow kRoutes[] = {
    {"GET", "/api/info", Tier::Read},
    {"GET", "/api/mesh", Tier::Read},
    {"GET", "/api/hosts", Tier::Read},
    {"GET", "/api/remote", Tier::Read},
    {"GET", "/api/devices", Tier::Read},
    {"GET", "/api/mesh/offers", Tier::Read},
    {"GET", "/api/mesh/reach", Tier::Read},
    {"GET", "/api/mesh/pairings/{id}", Tier::Manage},
    {"PUT", "/api/hosts", Tier::Manage},
    {"PUT", "/api/remote", Tier::Manage},
    {"PUT", "/api/mesh/name", Tier::Manage},
    {"PUT", "/api/mesh/reach", Tier::Manage},
    {"PUT", "/api/mesh/offer", Tier::Manage},
    {"PUT", "/api/mesh/offering", Tier::Manage},
    {"PUT", "/api/mesh/accounts/{id}/prefer", Tier::Manage},
    {"POST", "/api/mesh/offers/{id}/connect", Tier::Manage},
    {"DELETE", "/api/devices/{id}", Tier::Manage},
    {"DELETE", "/api/mesh/servers/{id}", Tier::Manage},
    {"DELETE", "/api/mesh/pairings/{id}", Tier::Manage},
};

std::vector<std::string_view> split(std::string_view text) {
  std::vector<std::string_view> out;
  for (;;) {
    const auto slash = text.find('/');
    out.push_back(text.substr(0, slash));
    if (slash == std::string_view::npos) return out;
    text.remove_prefix(slash + 1);
  }
}

bool identifier(std::string_view s) {
  if (s.empty() || s.size() > 128) return false;
  for (char c : s) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                    c == '.' || c == ':' || c == '@' || c == '-';
    if (!ok) return false;
  }
  return true;
}

bool secret_key(std::string_view key) {
  std::string lower(key);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return lower.find("password") != std::string::npos || lower.find("secret") != std::string::npos ||
         lower.find("token") != std::string::npos || lower == "cookie" || lower == "refresh" ||
         lower == "credential";
}

json::Value scrubbed(const json::Value& value) {
  if (value.is_array()) {
    json::Array items;
    for (const auto& e : value.as_array()) items.push_back(scrubbed(e));
    return json::Value(items);
  }
  if (value.is_object()) {
    json::Object members;
    for (const auto& f : value.as_object()) {
      if (secret_key(f.key) && !f.value.is_null()) members.push_back({std::string(f.key), json::Value("[hidden]")});
      else members.push_back({std::string(f.key), scrubbed(f.value)});
    }
    return json::Value(members);
  }
  return value;
}

}  // namespace

std::optional<Tier> route_tier(std::string_view method, std::string_view path) {
  if (method != "GET" && method != "PUT" && method != "POST" && method != "DELETE") return std::nullopt;
  if (path.size() < 5 || !path.starts_with("/api/")) return std::nullopt;
  if (path.find_first_of("#%?\\") != std::string_view::npos) return std::nullopt;
  for (auto piece : split(path))
    if (piece == "." || piece == "..") return std::nullopt;
  std::string_view rest = path;
  while (rest.starts_with('/')) rest.remove_prefix(1);
  const auto segments = split(rest);
  if (segments.front() != "api") return std::nullopt;
  for (const auto& row : kRoutes) {
    if (row.method != method) continue;
    const auto pattern = split(row.path.substr(1));
    if (pattern.size() != segments.size()) continue;
    bool same = true;
    for (std::size_t i = 0; same && i < pattern.size(); ++i)
      same = pattern[i] == "{id}" ? identifier(segments[i]) : pattern[i] == segments[i];
    if (same) return row.tier;
  }
  return std::nullopt;
}

Tier command_tier(std::string_view name) {
  if (listed(kRead, name)) return Tier::Read;
  if (listed(kOrganize, name)) return Tier::Organize;
  if (listed(kSend, name)) return Tier::Send;
  return Tier::Manage;
}

bool requires_confirmation(std::string_view name) { return listed(kConfirm, name); }

void scrub(json::Value& value) { value = scrubbed(value); }

std::optional<std::string_view> variant(const json::Value& value) {
  if (value.is_string()) return value.as_string();
  if (value.is_object()) {
    const auto members = value.as_object();
    if (members.size() == 1) return members.begin()->key;
  }
  return std::nullopt;
}

}  // namespace orvel_server::agents::tiers
