#include "source_gmail/gmail.hpp"

namespace source_gmail {

namespace {

constexpr std::string_view kMessageInfix = ":g:m:";
constexpr std::string_view kLabelInfix = ":g:l:";
constexpr std::string_view kThreadInfix = ":g:t:";

std::string joined(std::string_view account, std::string_view infix, std::string_view id) {
  std::string out;
  out.reserve(account.size() + infix.size() + id.size());
  out += account;
  out += infix;
  out += id;
  return out;
}

// The rest of `text` after "<account><infix>", when it begins so.
std::optional<std::string_view> after_prefix(std::string_view text, std::string_view account,
                                             std::string_view infix) {
  if (text.size() < account.size() + infix.size()) return std::nullopt;
  if (text.substr(0, account.size()) != account) return std::nullopt;
  if (text.substr(account.size(), infix.size()) != infix) return std::nullopt;
  return text.substr(account.size() + infix.size());
}

SourceError protocol() {
  return SourceError(SourceError::Protocol{});
}

}  // namespace

Gmail::Gmail(std::shared_ptr<http::Api> api, std::string account,
             std::optional<std::string> expected, Entries held)
    : entries(std::move(held)),
      account_(std::move(account)),
      expected_(std::move(expected)),
      api_(std::move(api)) {}

bool gone(const SourceError& e) {
  if (std::holds_alternative<SourceError::Gone>(e.v)) return true;
  auto* p = std::get_if<SourceError::Provider>(&e.v);
  return p != nullptr && p->value.kind == orvel_source::FailureKind::NotFound;
}

std::unique_ptr<Gmail> Gmail::make(std::shared_ptr<http::Api> api, std::string account,
                                   std::optional<std::string> expected,
                                   std::vector<ReplicaEntry> list) {
  Entries map;
  for (auto& e : list) {
    std::string key = e.id;
    map.insert_or_assign(std::move(key), std::move(e));  // a later entry of the same id wins
  }
  return std::make_unique<Gmail>(std::move(api), std::move(account), std::move(expected),
                                 std::move(map));
}

std::string Gmail::mid(std::string_view message) const {
  return joined(account_, kMessageInfix, message);
}

SourceResult<std::string_view> Gmail::native(std::string_view entry) const {
  auto rest = after_prefix(entry, account_, kMessageInfix);
  if (!rest) return orvel_core::Err(SourceError(SourceError::Gone{}));
  return valid(*rest);
}

SourceResult<std::string_view> Gmail::label_id(std::string_view collection) const {
  auto rest = after_prefix(collection, account_, kLabelInfix);
  if (!rest) return orvel_core::Err(protocol());
  return valid(*rest);
}

void Gmail::erased(Entries& held, std::string_view message, std::vector<Change>& changes) const {
  std::string entry = mid(message);
  if (held.erase(entry) == 0) return;
  changes.push_back(Change::RemoveEntry{std::move(entry)});
}

std::string mailbox(std::string_view account, std::string_view label) {
  return joined(account, kLabelInfix, label);
}

std::string conversation_id(std::string_view account, std::string_view thread) {
  return joined(account, kThreadInfix, thread);
}

std::string all_mail(std::string_view account) {
  std::string out(account);
  out += ":g:all";
  return out;
}

http::Query query(std::initializer_list<std::pair<std::string_view, std::string_view>> pairs) {
  http::Query out;
  out.reserve(pairs.size());
  for (const auto& [k, v] : pairs) out.emplace_back(std::string(k), std::string(v));
  return out;
}

const std::array<std::string_view, 23> kMetadataHeaders = {
    "Message-ID",
    "References",
    "In-Reply-To",
    "Reply-To",
    "Delivered-To",
    "X-Original-To",
    "X-Forwarded-To",
    "X-Forwarded-For",
    "Bcc",
    "Subject",
    "From",
    "To",
    "Cc",
    "List-Id",
    "List-Unsubscribe",
    "List-Unsubscribe-Post",
    "Precedence",
    "Auto-Submitted",
    "X-Auto-Response-Suppress",
    "Feedback-ID",
    "Authentication-Results",
    "Content-Type",
    "Content-Disposition",
};

http::Query headers(bool thread) {
  constexpr std::string_view kMessageFields =
      "id,threadId,historyId,labelIds,internalDate,sizeEstimate,snippet,payload(mimeType,filename,"
      "headers)";
  http::Query out;
  out.reserve(2 + kMetadataHeaders.size());
  out.emplace_back("format", "metadata");
  // A thread's answer holds the same fields for each of its messages.
  out.emplace_back("fields",
                   thread ? "messages(" + std::string(kMessageFields) + ")" : std::string(kMessageFields));
  for (auto h : kMetadataHeaders) out.emplace_back("metadataHeaders", std::string(h));
  return out;
}

orvel_source::Collection collection(std::string_view account, std::string_view label,
                                    std::string name, bool system) {
  using orvel_source::CollectionRole;
  static constexpr std::pair<std::string_view, CollectionRole> kRoles[] = {
      {"INBOX", CollectionRole::Inbox},         {"TRASH", CollectionRole::Trash},
      {"DRAFT", CollectionRole::Drafts},        {"STARRED", CollectionRole::Flagged},
      {"SPAM", CollectionRole::Junk},           {"SENT", CollectionRole::Sent},
      {"IMPORTANT", CollectionRole::Important}, {"UNREAD", CollectionRole::Unread},
  };
  CollectionRole role = system ? CollectionRole::System : CollectionRole::Custom;
  bool named = false;
  for (const auto& [id, r] : kRoles) {
    if (label == id) {
      role = r;
      named = true;
      break;
    }
  }
  if (!named && label.starts_with("CATEGORY_")) role = CollectionRole::Category;
  return orvel_source::Collection{mailbox(account, label), std::move(name), role};
}

}  // namespace source_gmail
