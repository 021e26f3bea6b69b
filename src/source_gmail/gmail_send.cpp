// The Gmail write side that carries whole messages or speaks for the
// account: send-as identities, compose headers, sending and importing a raw
// message, and drafts.
#include <algorithm>
#include <cctype>
#include <set>
#include <string>
#include <utility>

#include "orvel_core/json/json.hpp"
#include "orvel_text/ascii.hpp"
#include "source_gmail/gmail.hpp"
#include "source_gmail/http/call_inline.hpp"
#include "source_gmail/http/upload.hpp"
#include "source_gmail/parts/headers.hpp"
#include "source_gmail/send_as.hpp"

namespace source_gmail {

namespace gmail_send {

namespace json = orvel_core::json;

constexpr uint32_t kSendAsUnits = 1;
constexpr uint64_t kSendAsLimit = 1048576;
constexpr size_t kLongestAddress = 254;
constexpr size_t kLongestName = 512;
constexpr uint32_t kSendUnits = 100;
constexpr uint32_t kImportUnits = 25;
constexpr uint32_t kDraftCreateUnits = 10;
constexpr uint32_t kDraftReplaceUnits = 15;
constexpr uint32_t kDraftDeleteUnits = 10;
constexpr uint64_t kDraftLimit = 65536;

// A draft as the drafts calls answer it.
struct Draft {
  std::string id;
  Id message;
  bool operator==(const Draft&) const = default;
};
ORVEL_RECORD(Draft, id, message)

bool has_control(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f;
  });
}

// One address: some text, "@", some text, no spaces or controls.
bool address_form(std::string_view a) {
  if (a.empty() || a.size() > kLongestAddress || has_control(a)) return false;
  if (a.find(' ') != std::string_view::npos) return false;
  const auto at = a.rfind('@');
  return at != std::string_view::npos && at > 0 && at + 1 < a.size();
}

// The signature's text without its markup.
std::string plain_signature(std::string_view html) {
  std::string out;
  size_t i = 0;
  while (i < html.size()) {
    if (html[i] == '<') {
      const auto close = html.find('>', i);
      if (close == std::string_view::npos) break;
      std::string tag(html.substr(i + 1, close - i - 1));
      for (auto& c : tag) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (tag.starts_with("br") || tag == "/div" || tag == "/p") out += '\n';
      i = close + 1;
      continue;
    }
    if (html[i] == '&') {
      static constexpr std::pair<std::string_view, char> kEntities[] = {
          {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&#39;", '\''}, {"&nbsp;", ' '}};
      bool matched = false;
      for (auto [name, c] : kEntities) {
        if (html.substr(i, name.size()) == name) {
          out += c;
          i += name.size();
          matched = true;
          break;
        }
      }
      if (matched) continue;
    }
    out += html[i++];
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// The draft an upload was to replace does not exist: the start was refused
// as not found.
bool draft_missing(const SourceError& e) {
  if (gone(e)) return true;
  auto* r = std::get_if<SourceError::SendRejected>(&e.v);
  if (r == nullptr) return false;
  auto* no = std::get_if<orvel_source::SendFailure::ServerSaidNo>(&r->value.v);
  return no != nullptr && no->code == 404;
}

}  // namespace gmail_send

using namespace gmail_send;

Pending<std::vector<orvel_source::SendAs>> Gmail::send_as() {
  auto checked = co_await verify_identity();
  if (!checked) co_return orvel_core::Err(std::move(checked).error());
  http::Query q = query(
      {{"fields", "sendAs(sendAsEmail,displayName,isDefault,isPrimary,verificationStatus,signature)"}});
  constexpr std::string_view kPath = "settings/sendAs";
  auto list = co_await api_->get<List>(kPath, std::move(q), kSendAsLimit, kSendAsUnits);
  if (!list) co_return orvel_core::Err(std::move(list).error());
  std::vector<orvel_source::SendAs> out;
  std::set<std::string> seen;
  for (auto& item : list->send_as.items) {
    if (!address_form(item.send_as_email)) continue;
    if (item.display_name.size() > kLongestName || has_control(item.display_name)) continue;
    std::string folded = item.send_as_email;
    for (auto& c : folded) c = orvel_text::ascii_lower(c);
    if (!seen.insert(std::move(folded)).second) continue;  // the first of one address counts
    orvel_source::SendAs s;
    s.address = std::move(item.send_as_email);
    s.name = std::move(item.display_name);
    s.default_ = item.is_default;
    s.verified = item.is_primary || item.verification_status == "accepted";
    s.signature = plain_signature(item.signature);
    s.signature_html = std::move(item.signature);
    out.push_back(std::move(s));
  }
  co_return std::move(out);
}

Pending<orvel_source::MailHeaders> Gmail::compose_headers(std::string_view entry) {
  std::string asked(entry);  // borrowed; kept across the identity check
  auto checked = co_await verify_identity();
  if (!checked) co_return orvel_core::Err(std::move(checked).error());
  auto id = native(asked);
  if (!id) co_return orvel_core::Err(id.error());
  auto message = co_await fetch(*id, true);
  if (!message) co_return orvel_core::Err(std::move(message).error());
  if (!message->payload) co_return orvel_core::Err(SourceError(SourceError::Protocol{}));
  co_return parts::compose_headers(*message->payload);
}

Pending<Id> Gmail::submit_mime_once(std::span<const std::byte> message, std::optional<std::string> thread,
                                    UploadProgress progress, std::shared_ptr<const std::atomic<bool>> cancel) {
  auto checked = co_await verify_identity();
  if (!checked) co_return orvel_core::Err(std::move(checked).error());
  json::Object meta;
  if (thread) {
    if (!valid(*thread)) co_return orvel_core::Err(SourceError(SourceError::Protocol{}));
    meta.push_back({"threadId", json::Value(*thread)});
  }
  http::Upload u{"messages/send", json::Value(meta), message, std::move(progress), std::move(cancel), kSendUnits,
                 false};
  auto sent = co_await http::upload<Id>(api_, std::move(u));
  if (!sent) co_return orvel_core::Err(std::move(sent).error());
  // Sent all the same; ids not of Gmail's form leave its place unknown.
  if (!valid(sent->id) || !valid(sent->thread_id)) co_return orvel_core::Err(SourceError(SourceError::Uncertain{}));
  co_return std::move(*sent);
}

Pending<Id> Gmail::import_mime(std::span<const std::byte> message, std::optional<std::string> thread) {
  auto checked = co_await verify_identity();
  if (!checked) co_return orvel_core::Err(std::move(checked).error());
  json::Object meta;
  meta.push_back({"labelIds", json::Value(json::Array{json::Value("INBOX"), json::Value("UNREAD")})});
  if (thread) {
    if (!valid(*thread)) co_return orvel_core::Err(SourceError(SourceError::Protocol{}));
    meta.push_back({"threadId", json::Value(*thread)});
  }
  http::Upload u{"messages/import", json::Value(meta), message, {}, {}, kImportUnits, false};
  auto stored = co_await http::upload<Id>(api_, std::move(u));
  if (!stored) co_return orvel_core::Err(std::move(stored).error());
  if (!valid(stored->id)) co_return orvel_core::Err(SourceError(SourceError::Uncertain{}));
  co_return std::move(*stored);
}

Pending<Id> Gmail::send_draft(std::string_view draft) {
  std::string asked(draft);
  auto checked = co_await verify_identity();
  if (!checked) co_return orvel_core::Err(std::move(checked).error());
  if (!valid(asked)) co_return orvel_core::Err(SourceError(SourceError::Protocol{}));
  if (auto w = api_->writable(); !w) co_return orvel_core::Err(std::move(w).error());
  json::Object body;
  body.push_back({"id", json::Value(asked)});
  http::Query q = query({{"fields", "id,threadId"}});
  constexpr std::string_view kPath = "drafts/send";
  auto sent = co_await api_->request<Id>(kPath, std::move(q), kDraftLimit, json::Value(body), kSendUnits);
  if (!sent) co_return orvel_core::Err(std::move(sent).error());
  co_return std::move(*sent);
}

Pending<orvel_source::DraftCopy> Gmail::save_draft(std::span<const std::byte> message,
                                                   std::optional<std::string_view> thread,
                                                   const orvel_source::DraftCopy* replaces) {
  std::optional<std::string> in_thread;
  if (thread) in_thread.emplace(*thread);
  std::optional<std::string> replaced;
  if (replaces != nullptr) replaced = replaces->server;
  auto checked = co_await verify_identity();
  if (!checked) co_return orvel_core::Err(std::move(checked).error());
  json::Object inner;
  if (in_thread) {
    if (!valid(*in_thread)) co_return orvel_core::Err(SourceError(SourceError::Protocol{}));
    inner.push_back({"threadId", json::Value(*in_thread)});
  }
  json::Object meta;
  meta.push_back({"message", json::Value(inner)});
  std::optional<SourceResult<Draft>> saved;
  if (replaced) {
    if (!valid(*replaced)) co_return orvel_core::Err(SourceError(SourceError::Protocol{}));
    http::Upload u{"drafts/" + *replaced, json::Value(meta), message, {}, {}, kDraftReplaceUnits, true};
    saved.emplace(co_await http::upload<Draft>(api_, std::move(u)));
    // The draft to replace is gone: the message becomes a new draft.
    if (!*saved && draft_missing(saved->error())) saved.reset();
  }
  if (!saved) {
    http::Upload u{"drafts", json::Value(meta), message, {}, {}, kDraftCreateUnits, false};
    saved.emplace(co_await http::upload<Draft>(api_, std::move(u)));
  }
  if (!*saved) co_return orvel_core::Err(std::move(*saved).error());
  Draft& d = **saved;
  if (!valid(d.id) || !valid(d.message.id)) co_return orvel_core::Err(SourceError(SourceError::Uncertain{}));
  co_return orvel_source::DraftCopy{std::move(d.id), mid(d.message.id)};
}

Pending<void> Gmail::delete_draft(std::string_view server) {
  std::string asked(server);
  auto checked = co_await verify_identity();
  if (!checked) co_return orvel_core::Err(std::move(checked).error());
  if (!valid(asked)) co_return orvel_core::Err(SourceError(SourceError::Protocol{}));
  if (auto w = api_->writable(); !w) co_return orvel_core::Err(std::move(w).error());
  const std::string path = "drafts/" + asked;
  auto done = co_await api_->call_m("DELETE", path, {}, kDraftLimit, std::nullopt, kDraftDeleteUnits);
  // A draft already gone is what was asked for.
  if (!done && !gone(done.error())) co_return orvel_core::Err(std::move(done).error());
  co_return SourceResult<void>();
}

}  // namespace source_gmail
