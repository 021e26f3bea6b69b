#pragma once

// The Gmail API answer records that the answer checks read, and the lenient
// field readers they use. Gmail sends ids and counts as strings or numbers and
// lists with stray items; the readers take what fits and leave out the rest.
// Plain values that own their texts.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvel_core/json/json.hpp"
#include "orvel_core/result.hpp"
#include "orvel_source/error.hpp"

namespace source_gmail {

using orvel_core::json::FieldOpts;
using orvel_core::json::Presence;

// Reports an item of the wrong shape that a reader left out ("list item",
// "list", "history event"): one line on standard error when ORVEL_LOG is set.
void left_out(std::string_view kind);

// `text` when it is a Gmail id: 1 to 512 bytes of letters, digits, "-" and "_".
orvel_core::Result<std::string_view, orvel_source::SourceError> valid(std::string_view text);

// ---- value and list readers, over a value read whole ----

// A history id: a string of digits (kept as it is) or an unsigned integer;
// else the failure text "historyId".
orvel_core::Result<std::string, std::string_view> text_or_number(const orvel_core::json::Value& v);
// A count: null for none, an unsigned integer, or a string "+"? digits; else "messagesTotal".
orvel_core::Result<std::optional<uint64_t>, std::string_view> count(
    const orvel_core::json::Value& v);
// A position: an unsigned integer or such a string; anything else is 0.
uint64_t position(const orvel_core::json::Value& v);
// A message date in milliseconds, unchanged: null for none, a number or a
// decimal text within signed 64 bits (a fraction is cut off); else the failure
// text "invalid message date".
orvel_core::Result<std::optional<int64_t>, std::string_view> millis(const orvel_core::json::Value& v);

// The message named by one change entry of a history record.
struct HistoryMessage {
  std::string id;
  std::optional<std::string> thread_id;
  std::optional<std::vector<std::string>> label_ids;
  bool operator==(const HistoryMessage&) const = default;
};

// One change entry of a history record.
struct Event {
  HistoryMessage message;
  std::vector<std::string> label_ids;  // the entry's own; empty when it gives none
  bool operator==(const Event&) const = default;
};

// Change entries; an entry without a well-formed message id is left out.
std::vector<Event> events(const orvel_core::json::Value& v);

struct Id;
// Listed messages: entries without a well-formed "id" are left out, and one
// without a well-formed "threadId" takes its id as thread id.
std::vector<Id> listed(const orvel_core::json::Value& v);

// A list whose items that do not read as T are left out (null: empty).
template <class T>
std::vector<T> lenient(const orvel_core::json::Value& v) {
  std::vector<T> out;
  if (v.is_null()) return out;
  if (!v.is_array()) {
    left_out("list");
    return out;
  }
  for (const auto& item : v.as_array()) {
    auto r = orvel_core::json::from_value<T>(item);
    if (r)
      out.push_back(std::move(*r));
    else
      left_out("list item");
  }
  return out;
}

// ---- fields read by those readers ----

struct TextOrNumber {
  std::string value;
  bool operator==(const TextOrNumber&) const = default;
};
struct Count {
  std::optional<uint64_t> value;
  bool operator==(const Count&) const = default;
};
struct Position {
  uint64_t value = 0;
  bool operator==(const Position&) const = default;
};
struct Millis {
  std::optional<int64_t> value;
  bool operator==(const Millis&) const = default;
};
struct Listed;
struct Events {
  std::vector<Event> items;
  bool operator==(const Events&) const = default;
};
template <class T>
struct Lenient {
  std::vector<T> items;
  bool operator==(const Lenient&) const = default;
};

// Each reads the field's whole value first, so a well-formed value is always
// consumed; only the value readers' fixed texts fail the enclosing record.
template <class Src>
bool json_read(Src& s, TextOrNumber& out) {
  orvel_core::json::Value v;
  if (!orvel_core::json::read(s, v)) return false;
  auto r = text_or_number(v);
  if (!r) return s.custom(r.error());
  out.value = std::move(*r);
  return true;
}
template <class Src>
bool json_read(Src& s, Count& out) {
  orvel_core::json::Value v;
  if (!orvel_core::json::read(s, v)) return false;
  auto r = count(v);
  if (!r) return s.custom(r.error());
  out.value = *r;
  return true;
}
template <class Src>
bool json_read(Src& s, Position& out) {
  orvel_core::json::Value v;
  if (!orvel_core::json::read(s, v)) return false;
  out.value = position(v);
  return true;
}
template <class Src>
bool json_read(Src& s, Millis& out) {
  orvel_core::json::Value v;
  if (!orvel_core::json::read(s, v)) return false;
  auto r = millis(v);
  if (!r) return s.custom(r.error());
  out.value = *r;
  return true;
}
template <class Src>
bool json_read(Src& s, Events& out) {
  orvel_core::json::Value v;
  if (!orvel_core::json::read(s, v)) return false;
  out.items = events(v);
  return true;
}
template <class Src, class T>
bool json_read(Src& s, Lenient<T>& out) {
  orvel_core::json::Value v;
  if (!orvel_core::json::read(s, v)) return false;
  out.items = lenient<T>(v);
  return true;
}

// ---- records ----

// A message named by its ids: the answer of a sent message or a created label
// (which has no thread, so its thread id stays empty).
struct Id {
  std::string id;
  std::string thread_id;
  static constexpr FieldOpts json_fields[] = {{"thread_id", "threadId", Presence::Defaulted}};
  bool operator==(const Id&) const = default;
};
ORVEL_RECORD(Id, id, thread_id)

struct Listed {
  std::vector<Id> items;
  bool operator==(const Listed&) const = default;
};
template <class Src>
bool json_read(Src& s, Listed& out) {
  orvel_core::json::Value v;
  if (!orvel_core::json::read(s, v)) return false;
  out.items = listed(v);
  return true;
}

// The answer of getProfile. The history id stays text.
struct Profile {
  std::string email_address;
  TextOrNumber history_id;
  Count messages_total;
  static constexpr FieldOpts json_fields[] = {
      {"email_address", "emailAddress"},
      {"history_id", "historyId"},
      {"messages_total", "messagesTotal", Presence::Defaulted},
  };
  bool operator==(const Profile&) const = default;
};
ORVEL_RECORD(Profile, email_address, history_id, messages_total)

struct LabelColor {
  std::string background_color;
  std::string text_color;
  static constexpr FieldOpts json_fields[] = {
      {"background_color", "backgroundColor", Presence::Defaulted},
      {"text_color", "textColor", Presence::Defaulted},
  };
  bool operator==(const LabelColor&) const = default;
};
ORVEL_RECORD(LabelColor, background_color, text_color)

struct Label {
  std::string id;
  std::string name;
  std::string type;
  std::optional<LabelColor> color;
  static constexpr FieldOpts json_fields[] = {
      {"name", {}, Presence::Defaulted},
      {"type", {}, Presence::Defaulted},
      {"color", {}, Presence::Defaulted},
  };
  bool operator==(const Label&) const = default;
};
ORVEL_RECORD(Label, id, name, type, color)

// The answer of labels.list.
struct Labels {
  Lenient<Label> labels;
  static constexpr FieldOpts json_fields[] = {{"labels", {}, Presence::Defaulted}};
  bool operator==(const Labels&) const = default;
};
ORVEL_RECORD(Labels, labels)

// One step of a mailbox's history.
struct History {
  Position id;
  Events messages_added;
  Events messages_deleted;
  Events labels_added;
  Events labels_removed;
  static constexpr FieldOpts json_fields[] = {
      {"id", {}, Presence::Defaulted},
      {"messages_added", "messagesAdded", Presence::Defaulted},
      {"messages_deleted", "messagesDeleted", Presence::Defaulted},
      {"labels_added", "labelsAdded", Presence::Defaulted},
      {"labels_removed", "labelsRemoved", Presence::Defaulted},
  };
  bool operator==(const History&) const = default;
};
ORVEL_RECORD(History, id, messages_added, messages_deleted, labels_added, labels_removed)

// One page of the answer of history.list.
struct HistoryPage {
  std::string history_id;
  std::optional<std::string> next_page_token;
  Lenient<History> history;
  static constexpr FieldOpts json_fields[] = {
      {"history_id", "historyId"},
      {"next_page_token", "nextPageToken"},
      {"history", {}, Presence::Defaulted},
  };
  bool operator==(const HistoryPage&) const = default;
};
ORVEL_RECORD(HistoryPage, history_id, next_page_token, history)

}  // namespace source_gmail
