// Drafts on the server as the compose side checks them, the Message-ID a
// message is stored with, a submitted message found in sent mail, and the
// account's own labels made, renamed and removed.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "orvel_core/json/json.hpp"
#include "orvel_mail/compose.hpp"
#include "source_gmail/gmail.hpp"
#include "source_gmail/http/call_inline.hpp"

namespace source_gmail {

namespace gmail_drafts {

namespace json = orvel_core::json;

constexpr std::string_view kRevisionHeader = "X-Orvel-Draft-Revision";
constexpr uint64_t kDraftReadLimit = 262144;
constexpr uint32_t kDraftReadUnits = 5;
constexpr uint64_t kDraftListLimit = 1048576;
constexpr uint32_t kDraftListUnits = 5;
constexpr int kMostDraftPages = 20;
constexpr uint64_t kSentSearchLimit = 65536;
constexpr uint32_t kSentSearchUnits = 5;
constexpr uint32_t kLabelUnits = 5;
constexpr uint64_t kLabelLimit = 65536;

// A draft read with the headers that tell its copies apart.
struct DraftRead {
  std::string id;
  Message message;
  bool operator==(const DraftRead&) const = default;
};
ORVEL_RECORD(DraftRead, id, message)

struct DraftIds {
  std::string id;
  Id message;
  bool operator==(const DraftIds&) const = default;
};
ORVEL_RECORD(DraftIds, id, message)

struct DraftList {
  Lenient<DraftIds> drafts;
  std::optional<std::string> next_page_token;
  static constexpr FieldOpts json_fields[] = {
      {"drafts", {}, Presence::Defaulted},
      {"next_page_token", "nextPageToken"},
  };
  bool operator==(const DraftList&) const = default;
};
ORVEL_RECORD(DraftList, drafts, next_page_token)

// The search for sent mail that looks like the submission of `look`: same
// subject, every recipient, sent on or after the day before it was
// submitted. None when the look cannot be searched for as it is: an empty
// subject or recipient list, or a text with a character that would change
// the search's own syntax (line breaks, double quote, backslash).
std::optional<std::string> look_search(const orvel_source::SentLook& look) {
  const auto plain = [](std::string_view t) {
    return !t.empty() && t.find_first_of("\r\n\"\\") == std::string_view::npos;
  };
  if (!plain(look.subject) || look.recipients.empty()) return std::nullopt;
  if (!std::all_of(look.recipients.begin(), look.recipients.end(), plain)) return std::nullopt;
  constexpr int64_t kDayMs = 86'400'000;
  int64_t day = look.sent_ms / kDayMs;
  if (look.sent_ms % kDayMs < 0) --day;
  const std::chrono::year_month_day date{std::chrono::sys_days{std::chrono::days{day - 1}}};
  char when[32];
  std::snprintf(when, sizeof when, "%d/%02u/%02u", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()));
  std::string q = "subject:\"" + look.subject + "\"";
  for (const auto& r : look.recipients) q += " to:\"" + r + "\"";
  q += " after:";
  q += when;
  return q;
}

http::Query draft_query() {
  return query({{"format", "metadata"},
                {"metadataHeaders", "Message-ID"},
                {"metadataHeaders", kRevisionHeader},
                {"fields", "id,message(id,threadId,labelIds,internalDate,payload(headers))"}});
}

std::optional<std::string> draft_header(const Message& m, std::string_view name) {
  if (!m.payload) return std::nullopt;
  auto h = m.payload->header(name);
  if (!h) return std::nullopt;
  return std::string(*h);
}

// The draft's message still is the copy of `bare` saved with `revision`.
bool same_copy(const Message& m, const std::string& bare, std::optional<std::string_view> revision) {
  auto carried = draft_header(m, "Message-ID");
  std::optional<std::string> carried_bare = carried ? orvel_mail::bare_id(*carried) : std::nullopt;
  if (!carried_bare || *carried_bare != bare) return false;
  if (!revision) return true;
  auto r = draft_header(m, kRevisionHeader);
  return r && *r == *revision;
}

json::Value label_body(std::string_view name, bool fresh) {
  json::Object body;
  body.push_back({"name", json::Value(name)});
  if (fresh) {
    body.push_back({"labelListVisibility", json::Value("labelShow")});
    body.push_back({"messageListVisibility", json::Value("show")});
  }
  return json::Value(body);
}

}  // namespace gmail_drafts

using namespace gmail_drafts;

Pending<std::optional<std::string>> Gmail::stored_mid(std::string_view entry) {
  std::string asked(entry);
  auto checked = co_await verify_identity();
  if (!checked) co_return orvel_core::Err(std::move(checked).error());
  auto id = native(asked);
  if (!id) co_return orvel_core::Err(id.error());
  auto message = co_await fetch(*id, true);
  if (!message) co_return orvel_core::Err(std::move(message).error());
  auto h = draft_header(*message, "Message-ID");
  if (!h) co_return std::optional<std::string>();
  co_return orvel_mail::bare_id(*h);
}

Pending<orvel_source::DraftCheck> Gmail::check_draft(const orvel_source::DraftCopy& copy, std::string_view message_id,
                                                     std::optional<std::string_view> revision) {
  using orvel_source::DraftCheck;
  const std::string server = copy.server;  // all borrowed; kept across the waits
  const std::string entry = copy.entry;
  std::optional<std::string> bare = orvel_mail::bare_id(message_id);
  std::optional<std::string> wanted_revision;
  if (revision) wanted_revision.emplace(*revision);
  auto checked = co_await verify_identity();
  if (!checked) co_return orvel_core::Err(std::move(checked).error());
  if (!bare || !valid(server)) co_return orvel_core::Err(SourceError(SourceError::Protocol{}));

  const std::string path = "drafts/" + server;
  auto draft = co_await api_->get<DraftRead>(path, draft_query(), kDraftReadLimit, kDraftReadUnits);
  if (draft) {
    if (!valid(draft->message.id)) co_return orvel_core::Err(SourceError(SourceError::Protocol{}));
    std::string now = mid(draft->message.id);
    if (now == entry && same_copy(draft->message, *bare, wanted_revision)) co_return DraftCheck(DraftCheck::Same{});
    co_return DraftCheck(DraftCheck::Changed{std::move(now), draft->message.internal_date.value_or(0)});
  }
  if (!gone(draft.error())) co_return orvel_core::Err(std::move(draft).error());

  // The draft is gone: its message, found by its Message-ID, tells whether
  // it was sent from elsewhere.
  const std::string q_text = "rfc822msgid:" + *bare;
  http::Query q = query({{"q", q_text}, {"labelIds", "SENT"}, {"maxResults", "1"}, {"fields", "messages(id)"}});
  constexpr std::string_view kListPath = "messages";
  auto sent = co_await api_->get<Listing>(kListPath, std::move(q), kSentSearchLimit, kSentSearchUnits);
  if (!sent) co_return orvel_core::Err(std::move(sent).error());
  if (!sent->messages.items.empty()) co_return DraftCheck(DraftCheck::SentElsewhere{});
  co_return DraftCheck(DraftCheck::Deleted{});
}

Pending<std::optional<orvel_source::DraftCopy>> Gmail::find_draft(std::string_view message_id,
                                                                  std::optional<std::string_view> revision) {
  using Answer = std::optional<orvel_source::DraftCopy>;
  std::optional<std::string> bare = orvel_mail::bare_id(message_id);
  std::optional<std::string> wanted_revision;
  if (revision) wanted_revision.emplace(*revision);
  auto checked = co_await verify_identity();
  if (!checked) co_return orvel_core::Err(std::move(checked).error());
  if (!bare) co_return orvel_core::Err(SourceError(SourceError::Protocol{}));
  const std::string q_text = "rfc822msgid:" + *bare;
  http::Query q = query({{"q", q_text}, {"maxResults", "10"}, {"fields", "drafts(id,message(id,threadId))"}});
  constexpr std::string_view kDraftsPath = "drafts";
  auto listed = co_await api_->get<DraftList>(kDraftsPath, std::move(q), kDraftListLimit, kDraftListUnits);
  if (!listed) co_return orvel_core::Err(std::move(listed).error());
  for (const auto& d : listed->drafts.items) {
    if (!valid(d.id)) continue;
    const std::string path = "drafts/" + d.id;
    auto draft = co_await api_->get<DraftRead>(path, draft_query(), kDraftReadLimit, kDraftReadUnits);
    if (!draft) {
      if (gone(draft.error())) continue;  // removed since it was listed
      co_return orvel_core::Err(std::move(draft).error());
    }
    if (!valid(draft->message.id) || !same_copy(draft->message, *bare, wanted_revision)) continue;
    co_return Answer(orvel_source::DraftCopy{draft->id, mid(draft->message.id)});
  }
  co_return Answer();
}

Pending<std::optional<orvel_source::DraftCopy>> Gmail::draft_of(std::string_view entry) {
  using Answer = std::optional<orvel_source::DraftCopy>;
  std::string asked(entry);
  auto checked = co_await verify_identity();
  if (!checked) co_return orvel_core::Err(std::move(checked).error());
  auto id = native(asked);
  if (!id) co_return orvel_core::Err(id.error());
  const std::string wanted(*id);
  std::optional<std::string> token;
  for (int pages = 1;; ++pages) {
    http::Query q = query({{"maxResults", "500"}, {"fields", "drafts(id,message(id,threadId)),nextPageToken"}});
    if (token) q.emplace_back("pageToken", *token);
    constexpr std::string_view kDraftsPath = "drafts";
    auto listed = co_await api_->get<DraftList>(kDraftsPath, std::move(q), kDraftListLimit, kDraftListUnits);
    if (!listed) co_return orvel_core::Err(std::move(listed).error());
    for (const auto& d : listed->drafts.items)
      if (d.message.id == wanted && valid(d.id)) co_return Answer(orvel_source::DraftCopy{d.id, asked});
    if (!listed->next_page_token || pages >= kMostDraftPages) co_return Answer();
    token = std::move(listed->next_page_token);
  }
}

Pending<std::optional<orvel_source::SentCopy>> Gmail::sent_elsewhere(std::span<const std::string> copies,
                                                                     std::span<const std::string> message_ids,
                                                                     std::span<const orvel_source::SentLook> looks,
                                                                     std::optional<std::string_view>) {
  using Answer = std::optional<orvel_source::SentCopy>;
  std::vector<std::string> drafts(copies.begin(), copies.end());  // borrowed; kept across the waits
  std::vector<std::string> ids(message_ids.begin(), message_ids.end());
  std::vector<std::string> searches;
  for (const auto& look : looks)
    if (auto q = gmail_drafts::look_search(look)) searches.push_back(std::move(*q));
  auto checked = co_await verify_identity();
  if (!checked) co_return orvel_core::Err(std::move(checked).error());
  // A draft copy that now carries SENT went out from elsewhere.
  for (const auto& copy : drafts) {
    auto id = native(copy);
    if (!id) continue;
    auto m = co_await fetch(*id, false);
    if (!m) {
      if (gone(m.error())) continue;
      co_return orvel_core::Err(std::move(m).error());
    }
    if (std::find(m->label_ids.begin(), m->label_ids.end(), "SENT") != m->label_ids.end())
      co_return Answer(orvel_source::SentCopy{copy, false});
  }
  for (const auto& message_id : ids) {
    std::optional<std::string> bare = orvel_mail::bare_id(message_id);
    if (!bare) continue;
    const std::string q_text = "rfc822msgid:" + *bare;
    http::Query q = query({{"q", q_text}, {"labelIds", "SENT"}, {"maxResults", "1"}, {"fields", "messages(id)"}});
    constexpr std::string_view kListPath = "messages";
    auto sent = co_await api_->get<Listing>(kListPath, std::move(q), kSentSearchLimit, kSentSearchUnits);
    if (!sent) co_return orvel_core::Err(std::move(sent).error());
    for (const auto& m : sent->messages.items)
      if (valid(m.id)) co_return Answer(orvel_source::SentCopy{mid(m.id), false});
  }
  // Sent mail of the same subject and recipients from about the same time:
  // perhaps the same message. Gmail lists the newest first.
  for (const auto& q_text : searches) {
    http::Query q = query({{"q", q_text}, {"labelIds", "SENT"}, {"maxResults", "1"}, {"fields", "messages(id)"}});
    constexpr std::string_view kListPath = "messages";
    auto sent = co_await api_->get<Listing>(kListPath, std::move(q), kSentSearchLimit, kSentSearchUnits);
    if (!sent) co_return orvel_core::Err(std::move(sent).error());
    for (const auto& m : sent->messages.items)
      if (valid(m.id)) co_return Answer(orvel_source::SentCopy{mid(m.id), true});
  }
  co_return Answer();
}

Pending<std::string> Gmail::create_label(std::string_view name) {
  std::string wanted(name);
  auto checked = co_await verify_identity();
  if (!checked) co_return orvel_core::Err(std::move(checked).error());
  if (auto w = api_->writable(); !w) co_return orvel_core::Err(std::move(w).error());
  constexpr std::string_view kLabelsPath = "labels";
  auto made = co_await api_->request<Id>(kLabelsPath, {}, kLabelLimit, label_body(wanted, true), kLabelUnits);
  api_->forget_catalog();
  if (!made) co_return orvel_core::Err(std::move(made).error());
  if (!valid(made->id)) co_return orvel_core::Err(SourceError(SourceError::Protocol{}));
  co_return mailbox(account_, made->id);
}

Pending<void> Gmail::rename_label(std::string_view label, std::string_view name) {
  std::string box(label);
  std::string wanted(name);
  auto checked = co_await verify_identity();
  if (!checked) co_return orvel_core::Err(std::move(checked).error());
  if (auto w = api_->writable(); !w) co_return orvel_core::Err(std::move(w).error());
  auto id = label_id(box);
  if (!id) co_return orvel_core::Err(id.error());
  const std::string path = "labels/" + std::string(*id);
  auto done = co_await api_->call_m("PATCH", path, {}, kLabelLimit, label_body(wanted, false), kLabelUnits);
  api_->forget_catalog();
  if (!done) co_return orvel_core::Err(std::move(done).error());
  co_return SourceResult<void>();
}

Pending<void> Gmail::delete_label(std::string_view label) {
  std::string box(label);
  auto checked = co_await verify_identity();
  if (!checked) co_return orvel_core::Err(std::move(checked).error());
  if (auto w = api_->writable(); !w) co_return orvel_core::Err(std::move(w).error());
  auto id = label_id(box);
  if (!id) co_return orvel_core::Err(id.error());
  const std::string path = "labels/" + std::string(*id);
  auto done = co_await api_->call_m("DELETE", path, {}, kLabelLimit, std::nullopt, kLabelUnits);
  api_->forget_catalog();
  if (!done) co_return orvel_core::Err(std::move(done).error());
  co_return SourceResult<void>();
}

}  // namespace source_gmail
