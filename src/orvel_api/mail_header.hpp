#pragma once

// The header block of one message as the reader shows it, with its files and
// the invitation it carries.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "orvel_api/mail.hpp"
#include "orvel_api/mail_card.hpp"
#include "orvel_core/json/describe.hpp"
#include "orvel_core/kept_json.hpp"
#include "orvel_mail/facts.hpp"

namespace orvel_api::mail {

// A calendar invitation in brief.
struct Invitation {
  std::string title;
  int64_t start = 0;
  int64_t end = 0;
  std::string location;  // may be empty
  bool operator==(const Invitation&) const = default;
};
ORVEL_RECORD(Invitation, title, start, end, location)

// One file of a message.
struct FileInfo {
  std::string id;    // the part's id
  std::string name;  // safe for saving, unique among the message's files
  uint64_t size = 0;
  std::string mime;
  bool downloadable = false;
  bool inline_ = false;  // shown inside the body
  bool cached = false;
  std::optional<std::string> detected;
  bool size_estimated = false;
  bool too_large = false;
  std::optional<orvel_mail::facts::CalendarFacts> calendar;
  std::optional<orvel_mail::facts::MessageFacts> message;
  std::optional<std::string> original_name;
  static constexpr orvel_core::json::FieldOpts json_fields[] = {{"inline_", "inline"}};
  bool operator==(const FileInfo&) const = default;
};
ORVEL_RECORD(FileInfo, id, name, size, mime, downloadable, inline_, cached, detected, size_estimated,
             too_large, calendar, message, original_name)

// A file above 64 MiB is too large; an estimated size is allowed 2 per cent
// more (rounded down).
inline constexpr uint64_t kFileLimit = 67108864;
inline constexpr uint64_t kEstimatedFileLimit = kFileLimit + kFileLimit * 2 / 100;
constexpr bool file_too_large(uint64_t size, bool size_estimated) {
  return size > (size_estimated ? kEstimatedFileLimit : kFileLimit);
}

struct Header {
  std::optional<Kept> automated;  // why it counts as automated mail
  bool images_allowed = false;
  std::optional<Unsubscribe> unsubscribe;
  std::optional<std::string> problem;
  std::optional<std::string> arrived_at;
  bool starred = false;
  std::optional<uint32_t> size_estimate;
  bool unread = false;
  std::vector<PartMeta> parts;
  std::vector<std::string> mailboxes;
  std::string id;
  int64_t date = 0;
  Person from;
  std::vector<Person> to;
  std::vector<Person> cc;
  std::string preview;
  std::optional<std::pair<std::string, std::string>> quoted;  // attribution, quoted text
  std::optional<Invitation> invite;
  std::vector<FileInfo> attachments;
  std::optional<std::string> mime;  // of the readable body part
  bool fetchable = false;
  std::optional<std::string> text;  // at most 65536 characters
  bool clipped = false;
  // The array form may leave `automated` off; it then fails on `images_allowed`.
  static constexpr orvel_core::json::FieldOpts json_fields[] = {
      {"automated", {}, orvel_core::json::Presence::Defaulted}};
  bool operator==(const Header&) const = default;
};
ORVEL_RECORD(Header, automated, images_allowed, unsubscribe, problem, arrived_at, starred,
             size_estimate, unread, parts, mailboxes, id, date, from, to, cc, preview, quoted, invite,
             attachments, mime, fetchable, text, clipped)

}  // namespace orvel_api::mail
