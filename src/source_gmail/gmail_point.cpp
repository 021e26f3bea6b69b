// The Gmail source's point reads: single messages read on request, outside
// the regular pull. A part of a message (with its readable text) or its raw
// bytes into a sink, the whole message in RFC 5322 form, a message read again
// as a new entry, the one message of a mailbox with a given Message-ID, and
// the present labels and flags of a list of messages. None keeps anything
// between calls.
#include <algorithm>
#include <iostream>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "orvel_mail/compose.hpp"
#include "source_gmail/gmail.hpp"
#include "source_gmail/http/call_inline.hpp"
#include "source_gmail/parts/data.hpp"
#include "source_gmail/parts/materialize.hpp"
#include "source_gmail/parts/node.hpp"

namespace source_gmail {

namespace gmail_point {

// The placeholder root part of a message whose part list is not stored yet.
constexpr std::string_view kManifest = "gmail-manifest";
// The most a hydrated message is materialized to.
constexpr std::uint64_t kHydrateCap = 16'777'216;
// A message of at most this estimated size is read whole in one request.
constexpr std::uint32_t kBoundedFull = 262'144;
// Room for the JSON around a raw answer.
constexpr std::uint64_t kRawSlack = 65'536;
constexpr std::uint32_t kRawUnits = 60;
constexpr std::uint64_t kFindLimit = 65'536;
constexpr std::uint32_t kFindUnits = 5;

// The answer limit of a raw read of a message of at most `limit` bytes: its
// base64 growth and the JSON around it; the largest limit when that does not fit.
std::uint64_t raw_answer_limit(std::uint64_t limit) {
  constexpr std::uint64_t kMost = std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t quads = limit / 3;
  if (quads > (kMost - kRawSlack) / 4) return kMost;
  return quads * 4 + kRawSlack;
}

bool carries(const std::vector<std::string>& labels, std::string_view label) {
  return std::find(labels.begin(), labels.end(), label) != labels.end();
}

}  // namespace gmail_point

Pending<std::vector<orvel_source::FetchedPart>> Gmail::materialize_sized(
    std::string_view entry, std::string_view root, uint64_t cap,
    std::optional<uint32_t> size_estimate, bool demand) {
  // Held until the parts are made; given back on every way out.
  auto permit = co_await api_->read_permits.acquire();
  if (!permit) co_return orvel_core::Err(SourceError(SourceError::Offline{}));
  auto checked = co_await verify_identity();
  if (!checked) co_return orvel_core::Err(std::move(checked).error());
  auto native_id = native(entry);
  if (!native_id) co_return orvel_core::Err(native_id.error());
  const std::string id(*native_id);

  std::string part(root);
  std::optional<uint32_t> size = size_estimate;
  if (!demand && part == gmail_point::kManifest && !size) {
    // What the message holds decides what to ask for first.
    auto message = co_await fetch(id, true);
    if (!message) co_return orvel_core::Err(std::move(message).error());
    size = message->size_estimate;
    std::optional<std::string_view> hint;
    if (message->payload) hint = parts::root_hint(*message->payload);
    part = std::string(hint.value_or(parts::kComplex));
  }

  const bool bounded = demand && (!size || *size <= gmail_point::kBoundedFull);
  if (demand && api_->tracing.load())
    std::cerr << "reader_plan=" << (bounded ? "bounded-full" : "targeted")
              << " size_estimate=" << (size ? std::to_string(*size) : "unknown") << '\n';
  auto made = co_await http::demand_read(
      demand, parts::materialize(std::nullopt, api_, id, part, cap, bounded, demand));
  if (!made) co_return orvel_core::Err(std::move(made).error());
  co_return std::move(*made);
}

Pending<orvel_source::PartWrite> Gmail::hydrate(orvel_source::PartRequest request,
                                                orvel_source::PartSink& sink) {
  auto made = co_await materialize_sized(request.entry, gmail_point::kManifest,
                                         gmail_point::kHydrateCap, std::nullopt, true);
  if (!made) co_return orvel_core::Err(std::move(made).error());
  const orvel_source::FetchedText* content = nullptr;
  for (const auto& p : *made) {
    if (p.part.id == request.part && p.text) {
      content = &*p.text;
      break;
    }
  }
  if (content == nullptr) co_return orvel_core::Err(SourceError(SourceError::Unsupported{}));
  if (content->bytes.size() > request.limit)
    co_return orvel_core::Err(SourceError(SourceError::Limit{}));
  auto wrote = co_await sink.write(content->bytes);
  if (!wrote) co_return orvel_core::Err(std::move(wrote).error());
  co_return orvel_source::PartWrite{content->text, content->bytes.size(), false};
}

Pending<orvel_source::PartWrite> Gmail::fetch_part(orvel_source::PartRequest request,
                                                   orvel_source::PartSink& sink) {
  auto checked = co_await verify_identity();
  if (!checked) co_return orvel_core::Err(std::move(checked).error());
  auto id = native(request.entry);
  if (!id) co_return orvel_core::Err(id.error());
  auto bytes = co_await parts::part_bytes(api_, *id, request.part, request.limit);
  if (!bytes) co_return orvel_core::Err(std::move(bytes).error());
  auto wrote = co_await sink.write(*bytes);
  if (!wrote) co_return orvel_core::Err(std::move(wrote).error());
  // The count lets the caller check that its sink took every byte.
  co_return orvel_source::PartWrite{std::nullopt, bytes->size(), false};
}

Pending<std::vector<std::byte>> Gmail::raw_message(std::string_view entry, uint64_t limit) {
  std::string asked(entry);  // borrowed; kept across the identity check
  auto checked = co_await verify_identity();
  if (!checked) co_return orvel_core::Err(std::move(checked).error());
  auto id = native(asked);
  if (!id) co_return orvel_core::Err(id.error());
  std::string path = "messages/";
  path += *id;
  http::Query q = query({{"format", "raw"}, {"fields", "raw"}});
  auto raw = co_await api_->get<Raw>(path, std::move(q), gmail_point::raw_answer_limit(limit),
                                     gmail_point::kRawUnits);
  if (!raw) co_return orvel_core::Err(std::move(raw).error());
  std::string_view text = raw->raw;
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  // Without its padding the text must read as unpadded base64url; an "="
  // anywhere else, "+" or "/" does not.
  auto bytes = parts::base64url(text, text);
  if (!bytes) co_return orvel_core::Err(SourceError(SourceError::Protocol{}));
  if (bytes->size() > limit) co_return orvel_core::Err(SourceError(SourceError::Limit{}));
  co_return std::move(*bytes);
}

Pending<std::vector<Change>> Gmail::reread(std::string_view entry) {
  std::string asked(entry);  // borrowed; kept across the identity check
  auto checked = co_await verify_identity();
  if (!checked) co_return orvel_core::Err(std::move(checked).error());
  auto id = native(asked);
  if (!id) co_return orvel_core::Err(id.error());
  auto message = co_await fetch(*id, true);
  if (!message) co_return orvel_core::Err(std::move(message).error());
  std::vector<Change> changes;
  changes.push_back(Change::RemoveEntry{std::move(asked)});
  // Against no entries of its own: the message always comes back as new,
  // and the object's entries stay as they were.
  Entries none;
  Seen fresh;
  auto taken = co_await observe(none, std::move(*message), std::move(fresh), changes, std::nullopt);
  if (!taken) co_return orvel_core::Err(std::move(taken).error());
  co_return std::move(changes);
}

Pending<std::optional<orvel_source::FoundMail>> Gmail::find_mail(std::string_view message_id,
                                                                 std::string_view box) {
  std::string wanted_mid(message_id);  // both borrowed; kept across the identity check
  std::string wanted_box(box);
  auto checked = co_await verify_identity();
  if (!checked) co_return orvel_core::Err(std::move(checked).error());
  std::optional<std::string> bare = orvel_mail::bare_id(wanted_mid);
  if (!bare) co_return orvel_core::Err(SourceError(SourceError::Protocol{}));
  auto label = label_id(wanted_box);
  if (!label) co_return orvel_core::Err(label.error());
  const std::string label_text(*label);

  // Two candidates at most: enough to tell one from several.
  std::string q_text = "rfc822msgid:" + *bare;
  http::Query q = query({{"q", q_text},
                         {"labelIds", label_text},
                         {"maxResults", "2"},
                         {"fields", "messages(id,threadId),nextPageToken"}});
  constexpr std::string_view kListPath = "messages";
  auto listed = co_await api_->get<Listing>(kListPath, std::move(q), gmail_point::kFindLimit,
                                            gmail_point::kFindUnits);
  if (!listed) co_return orvel_core::Err(std::move(listed).error());
  const auto& candidates = listed->messages.items;
  if (candidates.empty()) co_return std::optional<orvel_source::FoundMail>();
  if (candidates.size() > 1 || listed->next_page_token)
    co_return orvel_core::Err(SourceError(SourceError::Uncertain{}));

  auto message = co_await fetch(candidates.front().id, true);
  if (!message) co_return orvel_core::Err(std::move(message).error());
  // The search may match another header form: only the very Message-ID in
  // the very label counts.
  bool same = gmail_point::carries(message->label_ids, label_text) && message->payload;
  if (same) {
    auto header = message->payload->header("Message-ID");
    std::optional<std::string> carried = header ? orvel_mail::bare_id(*header) : std::nullopt;
    same = carried && *carried == *bare;
  }
  if (!same) co_return orvel_core::Err(SourceError(SourceError::Uncertain{}));

  std::string entry = mid(message->id);
  if (!valid(message->thread_id)) co_return orvel_core::Err(SourceError(SourceError::Protocol{}));
  std::string conversation = conversation_id(account_, message->thread_id);
  std::vector<Change> changes;
  Entries none;
  Seen fresh;
  auto taken = co_await observe(none, std::move(*message), std::move(fresh), changes, std::nullopt);
  if (!taken) co_return orvel_core::Err(std::move(taken).error());
  std::optional<Change> place;
  for (const auto& c : changes) {
    if (auto* e = std::get_if<Change::Entry>(&c.v)) {
      place = Change::Place{e->value.id, e->value.boxes, e->value.unread, e->value.starred};
      break;
    }
  }
  if (place) changes.push_back(std::move(*place));
  co_return orvel_source::FoundMail{std::move(entry), std::move(conversation), std::move(changes)};
}

Pending<std::optional<std::vector<Change>>> Gmail::probe(orvel_source::ProbeRequest request) {
  auto checked = co_await verify_identity();
  if (!checked) co_return orvel_core::Err(std::move(checked).error());
  std::vector<Change> changes;
  changes.reserve(request.targets.size());
  // One after another: the first message that is gone ends the probe.
  for (auto& target : request.targets) {
    auto id = native(target.id);
    if (!id) co_return orvel_core::Err(id.error());
    auto message = co_await fetch(*id, false);
    if (!message && gone(message.error())) co_return std::optional<std::vector<Change>>();
    if (!message) co_return orvel_core::Err(std::move(message).error());
    std::vector<std::string> boxes;
    boxes.reserve(message->label_ids.size());
    for (const auto& label : message->label_ids) boxes.push_back(mailbox(account_, label));
    const bool unread = gmail_point::carries(message->label_ids, "UNREAD");
    const bool starred = gmail_point::carries(message->label_ids, "STARRED");
    changes.push_back(Change::Place{std::move(target.id), std::move(boxes), unread, starred});
  }
  co_return std::move(changes);
}

}  // namespace source_gmail
