#pragma once

// Records that describe conversations and messages to clients: the list card
// of a conversation, people found, senders whose images show, HTML bodies with
// their inline images, and facts about the account's sending addresses.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "orvel_api/bytes.hpp"
#include "orvel_core/json/describe.hpp"
#include "orvel_core/kept_json.hpp"

namespace orvel_api::mail {

using orvel_domain::statics::Kept;

// A conversation as one list entry. `sender`, `preview`, `sender_address` and
// `arrived_at` all describe the one message the card shows.
struct Card {
  std::string account;
  std::string id;
  std::string subject;
  int64_t date = 0;      // ms since the epoch, in the list scope
  std::string category;  // the bundle it was filed into, else its category
  bool team = false;
  bool unread = false;
  bool starred = false;
  bool attachment = false;
  bool invite = false;
  uint64_t messages = 0;
  std::string sender;  // display name of the shown message's author
  std::string preview;
  std::optional<std::string> sender_address;
  uint64_t unread_count = 0;  // 0 whenever `unread` is false
  bool draft = false;
  std::string basis;                      // why it was filed; empty when it was not
  std::optional<std::string> arrived_at;  // own address the shown message came to
  bool operator==(const Card&) const = default;
};
ORVEL_RECORD(Card, account, id, subject, date, category, team, unread, starred, attachment, invite,
             messages, sender, preview, sender_address, unread_count, draft, basis, arrived_at)

// A person as a message names them.
struct Person {
  std::string name;  // may be empty
  std::optional<std::string> address;
  bool operator==(const Person&) const = default;
};
ORVEL_RECORD(Person, name, address)

// A correspondent found by a people search.
struct PersonHit {
  std::string name;
  std::string address;
  bool written_to = false;
  int64_t last_seen_ms = 0;
  uint32_t written_recently = 0;  // messages sent to them in the last 90 days
  bool operator==(const PersonHit&) const = default;
};
ORVEL_RECORD(PersonHit, name, address, written_to, last_seen_ms, written_recently)

// An address or whole domain whose remote images always show.
struct ImageSender {
  std::string sender;
  std::optional<std::string> account;  // where the choice was made
  int64_t added_ms = 0;
  bool operator==(const ImageSender&) const = default;
};
ORVEL_RECORD(ImageSender, sender, account, added_ms)

// One part of a message as stored.
struct PartMeta {
  std::string id;
  std::string mime;
  uint64_t bytes = 0;
  bool attachment = false;  // the part has a file name
  bool cached = false;      // its bytes as received are in the profile database
  bool operator==(const PartMeta&) const = default;
};
ORVEL_RECORD(PartMeta, id, mime, bytes, attachment, cached)

// An image an HTML body refers to by content id.
struct InlineImage {
  std::string content_id;
  std::string mime;
  bytes::Bytes bytes;  // base64 in JSON
  bool operator==(const InlineImage&) const = default;
};
ORVEL_RECORD(InlineImage, content_id, mime, bytes)

struct HtmlBody {
  std::string html;  // decoded to UTF-8
  std::vector<InlineImage> inline_images;
  bool legacy_metadata = false;  // no declared character set was known
  bool operator==(const HtmlBody&) const = default;
};
ORVEL_RECORD(HtmlBody, html, inline_images, legacy_metadata)

// What is known about one sending address of an account.
struct IdentityFact {
  std::string address;
  std::optional<Kept> unusable;  // why mail cannot go out from it now
  std::optional<int64_t> checked_ms;
  std::optional<bool> passed;
  std::optional<std::string> why;
  // The array form may end right after `address`; it then fails on `checked_ms`.
  static constexpr orvel_core::json::FieldOpts json_fields[] = {
      {"unusable", {}, orvel_core::json::Presence::Defaulted}};
  bool operator==(const IdentityFact&) const = default;
};
ORVEL_RECORD(IdentityFact, address, unusable, checked_ms, passed, why)

}  // namespace orvel_api::mail
