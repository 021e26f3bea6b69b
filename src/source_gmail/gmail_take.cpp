// Fetched Gmail messages made into changes: new messages become entries,
// known ones yield what changed; unreadable ones become placeholders.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

#include "orvel_mail/snippet.hpp"
#include "orvel_source/reasons.hpp"
#include "orvel_source/unreadable.hpp"
#include "orvel_text/ascii.hpp"
#include "source_gmail/gmail.hpp"
#include "source_gmail/walk_steps.hpp"
#include "source_gmail/parts/headers.hpp"

namespace source_gmail {

namespace gmail_take {

// The largest row id: a new entry has no place in the account's order yet.
constexpr int64_t kNoRow = 9223372036854775807;

SourceError protocol() { return SourceError(SourceError::Protocol{}); }

bool has_label(const std::vector<std::string>& raw, std::string_view label) {
  return std::find(raw.begin(), raw.end(), label) != raw.end();
}

int64_t clamp_date(int64_t ms) { return std::clamp<int64_t>(ms, 0, orvel_source::kLastDateMs); }

std::string category_of(const std::vector<std::string>& raw, const parts::Node& payload) {
  if (has_label(raw, "CATEGORY_SOCIAL")) return "Social";
  if (has_label(raw, "CATEGORY_PROMOTIONS")) return "Promotions";
  if (payload.header("List-Id")) return "Newsletters";
  if (has_label(raw, "CATEGORY_UPDATES")) return "Notifications";
  return "People";
}

}  // namespace gmail_take

using namespace gmail_take;

namespace gmail_take {

// Announces the collections of label ids not yet known (under the known
// labels' lock) and gives the mailbox ids of the valid ones, sorted, once each.
boost::asio::awaitable<std::vector<std::string>> file_under_labels(
    Gmail& gmail, const std::vector<std::string>& raw, std::vector<Change>& changes) {
  std::vector<std::string> boxes;
  {
    auto known = co_await gmail.known_labels.lock();
    for (const auto& label : raw) {
      if (!valid(label)) {
        left_out("label id");
        continue;
      }
      if (known->insert(label).second) {
        gmail.api()->forget_catalog();
        changes.push_back(
            Change::Collection{collection(gmail.account(), label, label, false)});
      }
      boxes.push_back(mailbox(gmail.account(), label));
    }
  }
  std::sort(boxes.begin(), boxes.end());
  boxes.erase(std::unique(boxes.begin(), boxes.end()), boxes.end());
  co_return boxes;
}

// Stores a given generation in the entry and notes it when it is new there.
void note_generation(Entries& entries, const std::string& entry,
                     const std::optional<std::string>& generation, std::vector<Change>& changes) {
  if (!generation) return;
  auto it = entries.find(entry);
  if (it == entries.end() || it->second.generation == generation) return;
  it->second.generation = *generation;
  changes.push_back(Change::Seen{entry, *generation});
}

}  // namespace gmail_take

Pending<void> Gmail::observe(Entries& entries, Message message, Seen seen,
                             std::vector<Change>& changes, std::optional<std::string> generation) {
  if (!valid(message.id)) co_return orvel_core::Err(protocol());
  const std::string entry = mid(message.id);
  const uint64_t history = seen.told.value_or(message.history_id);
  const bool listed = !seen.told.has_value();
  const bool fresh = seen.floor && (history == 0 || history > *seen.floor);

  std::optional<orvel_source::MailHeaders> compose;
  if (message.payload) compose = parts::compose_headers(*message.payload);

  if (!valid(message.thread_id)) co_return orvel_core::Err(protocol());
  const std::string conversation = conversation_id(account_, message.thread_id);

  std::vector<std::string> labels = co_await file_under_labels(*this, message.label_ids, changes);
  const bool unread = has_label(message.label_ids, "UNREAD");
  const bool starred = has_label(message.label_ids, "STARRED");

  auto known = entries.find(entry);
  if (known != entries.end()) {
    ReplicaEntry& e = known->second;
    if (!e.size_estimate && message.size_estimate) {
      e.size_estimate = message.size_estimate;
      changes.push_back(Change::SizeEstimate{entry, *message.size_estimate});
    }
    if (fresh || e.labels != labels || e.unread != unread || e.starred != starred) {
      changes.push_back(
          Change::Labels{entry, labels, std::move(seen.events), history, unread, starred, listed});
      e.history = std::max(e.history, history);
      e.labels = std::move(labels);
      e.unread = unread;
      e.starred = starred;
    }
  } else {
    if (!message.internal_date || !message.payload) co_return orvel_core::Err(protocol());
    const parts::Node& payload = *message.payload;
    const int64_t date = clamp_date(*message.internal_date);
    auto env = parts::envelope(payload);
    parts::Envelope read = env ? std::move(*env)
                               : parts::Envelope{"(no subject)", {"Unknown", std::nullopt}, {}, {}};

    changes.push_back(Change::Conversation{orvel_source::Conversation{
        conversation, read.subject, category_of(message.label_ids, payload), date, false}});

    orvel_source::Entry made;
    made.id = entry;
    made.conversation = conversation;
    made.author = std::move(read.from);
    made.to = std::move(read.to);
    made.cc = std::move(read.cc);
    made.preview = orvel_mail::gmail_snippet(message.snippet.value_or(""));
    made.boxes = labels;
    orvel_source::Part body;
    body.id = std::string(parts::root_hint(payload).value_or(parts::kComplex));
    body.mime = "message/rfc822";
    body.downloadable = true;
    made.parts.push_back(std::move(body));
    made.size_estimate = message.size_estimate;
    made.date_ms = date;
    made.unread = unread;
    made.starred = starred;
    changes.push_back(Change::Entry{std::move(made)});

    if (fresh && history != 0)
      changes.push_back(Change::Labels{entry, labels, {}, history, unread, starred, listed});
    if (!env)
      changes.push_back(Change::Problem{entry, orvel_source::reasons::kUnreadableHeader.str()});
    else if (parts::encrypted(payload))
      changes.push_back(Change::Problem{entry, "encrypted"});

    ReplicaEntry r;
    r.id = entry;
    r.labels = std::move(labels);
    r.size_estimate = message.size_estimate;
    r.order = kNoRow;
    r.date_ms = date;
    r.history = history;
    r.unread = unread;
    r.starred = starred;
    entries.insert_or_assign(entry, std::move(r));
  }

  if (compose) changes.push_back(Change::Headers{entry, std::move(*compose)});
  note_generation(entries, entry, generation, changes);
  co_return SourceResult<void>();
}

Pending<void> Gmail::take(Entries& entries, Message message, Seen seen,
                          std::vector<Change>& changes, std::optional<std::string> generation) {
  std::string id = message.id;
  std::string thread = message.thread_id;
  std::vector<std::string> labels = message.label_ids;
  std::vector<Change> own;
  auto done = co_await observe(entries, std::move(message), std::move(seen), own, generation);
  if (done) {
    std::move(own.begin(), own.end(), std::back_inserter(changes));
    co_return SourceResult<void>();
  }
  auto reason = orvel_source::unreadable(done.error());
  if (!reason || !valid(id)) co_return orvel_core::Err(std::move(done).error());
  co_await mark(entries, changes, std::move(thread), std::move(generation), std::move(id),
                std::move(labels), std::string(*reason));
  co_return SourceResult<void>();
}

boost::asio::awaitable<void> Gmail::mark(Entries& entries, std::vector<Change>& changes,
                                         std::optional<std::string> thread,
                                         std::optional<std::string> generation,
                                         std::string message, std::vector<std::string> labels,
                                         std::string reason) {
  if (std::getenv("ORVEL_LOG") != nullptr)
    std::cerr << "source-gmail: message " << message << " is unreadable: " << reason << "\n";
  std::vector<std::string> boxes = co_await file_under_labels(*this, labels, changes);
  if (boxes.empty()) boxes.push_back(mailbox(account_, "INBOX"));
  const std::string entry = mid(message);
  const std::string conversation =
      conversation_id(account_, thread && valid(*thread) ? std::string_view(*thread) : message);
  const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  auto placeholder = orvel_source::unreadable_entry(entry, conversation, now, boxes, reason);
  std::move(placeholder.begin(), placeholder.end(), std::back_inserter(changes));
  ReplicaEntry& r = entries[entry];
  if (r.id.empty()) {
    r.id = entry;
    r.order = kNoRow;
    r.date_ms = clamp_date(now);
  }
  r.labels = std::move(boxes);
  note_generation(entries, entry, generation, changes);
}

boost::asio::awaitable<SourceResult<void>> settle_reread(Gmail& gmail, Entries& entries,
                                                         std::string message,
                                                         std::optional<std::string> thread, Got got,
                                                         std::optional<uint64_t> floor,
                                                         std::optional<std::string> generation,
                                                         std::vector<Change>& changes) {
  if (auto* m = std::get_if<Got::Message>(&got.v)) {
    Seen seen{.floor = floor};
    co_return co_await gmail.take(entries, std::move(m->value), std::move(seen), changes,
                                  std::move(generation));
  }
  if (std::holds_alternative<Got::Gone>(got.v)) {
    gmail.erased(entries, message, changes);
    co_return SourceResult<void>();
  }
  std::vector<std::string> labels;
  if (auto held = entries.find(gmail.mid(message)); held != entries.end()) {
    for (const auto& box : held->second.labels)
      if (auto label = gmail.label_id(box)) labels.emplace_back(*label);
  }
  std::string why = std::get<Got::Unreadable>(got.v).reason.str();
  co_await gmail.mark(entries, changes, std::move(thread), std::move(generation),
                      std::move(message), std::move(labels), std::move(why));
  co_return SourceResult<void>();
}

}  // namespace source_gmail
