#pragma once

// The Gmail API's message records: one message as it arrives (WireMessage)
// and as the rest of the Gmail source works with it (Message), a raw message,
// one page of the message list and a thread. The requests narrow answers with
// field masks, so every key but a message's "id" may be missing and takes a
// fixed default.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "orvel_core/json/json.hpp"
#include "source_gmail/answers_records.hpp"
#include "source_gmail/parts/node.hpp"

namespace source_gmail {

// One message exactly as the answer gives it; only read, then made a Message.
struct WireMessage {
  std::string id;
  std::string thread_id;
  std::vector<std::string> label_ids;
  Millis internal_date;
  std::optional<uint32_t> size_estimate;
  std::optional<std::string> snippet;
  std::optional<parts::Node> payload;
  Position history_id;
  static constexpr FieldOpts json_fields[] = {
      {"thread_id", "threadId", Presence::Defaulted},
      {"label_ids", "labelIds", Presence::Defaulted},
      {"internal_date", "internalDate", Presence::Defaulted},
      {"size_estimate", "sizeEstimate", Presence::Defaulted},
      {"snippet", {}, Presence::Defaulted},
      {"payload", {}, Presence::Defaulted},
      {"history_id", "historyId", Presence::Defaulted},
  };
  bool operator==(const WireMessage&) const = default;
};
ORVEL_RECORD(WireMessage, id, thread_id, label_ids, internal_date, size_estimate, snippet, payload,
             history_id)

// One message. Its thread id is never empty unless its id is: a message the
// answer gave no thread takes its own id. Read only through WireMessage.
struct Message {
  std::string id;
  std::string thread_id;
  std::vector<std::string> label_ids;  // the raw Gmail label ids, in answer order
  std::optional<int64_t> internal_date;  // milliseconds since 1970
  std::optional<uint32_t> size_estimate;
  std::optional<std::string> snippet;
  std::optional<parts::Node> payload;
  uint64_t history_id = 0;

  static Message from(WireMessage wire);
  bool operator==(const Message&) const = default;
};

template <class Src>
bool json_read(Src& s, Message& out) {
  WireMessage wire;
  if (!orvel_core::json::read(s, wire)) return false;
  out = Message::from(std::move(wire));
  return true;
}

// The answer of messages.get in the raw format: the whole message as URL-safe
// base64, kept as received.
struct Raw {
  std::string raw;
  bool operator==(const Raw&) const = default;
};
ORVEL_RECORD(Raw, raw)

// One page of messages.list: the listed ids in answer order and the token of
// the next page.
struct Listing {
  Listed messages;
  std::optional<std::string> next_page_token;
  static constexpr FieldOpts json_fields[] = {
      {"messages", {}, Presence::Defaulted},
      {"next_page_token", "nextPageToken"},
  };
  bool operator==(const Listing&) const = default;
};
ORVEL_RECORD(Listing, messages, next_page_token)

// The answer of threads.get: the messages that read, in answer order.
struct Thread {
  Lenient<Message> messages;
  static constexpr FieldOpts json_fields[] = {{"messages", {}, Presence::Defaulted}};
  bool operator==(const Thread&) const = default;
};
ORVEL_RECORD(Thread, messages)

}  // namespace source_gmail
