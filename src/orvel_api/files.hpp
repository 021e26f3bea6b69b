#pragma once

// Pages of the attachment finder.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "orvel_api/list.hpp"
#include "orvel_core/json/describe.hpp"

namespace orvel_api::files {

struct FileHit {
  list::Key key;  // the conversation of the file's message
  std::string message;
  std::string part;
  std::string name;                        // the safe name to show and save under
  std::optional<std::string> original_name;  // as the message gave it, when different
  std::string mime;
  std::optional<std::string> detected;
  uint64_t size = 0;
  bool size_estimated = false;
  bool cached = false;
  int64_t date_ms = 0;
  std::string from;
  std::optional<std::string> address;
  bool from_me = false;
  std::string subject;
  bool operator==(const FileHit&) const = default;
};
ORVEL_RECORD(FileHit, key, message, part, name, original_name, mime, detected, size, size_estimated,
             cached, date_ms, from, address, from_me, subject)

struct FilePage {
  std::vector<FileHit> files;
  std::optional<std::string> next;  // the cursor of the following page
  uint64_t total = 0;               // up to 5000; 0 on a page asked for with a cursor
  bool capped = false;
  // Messages known to carry attachments whose files are not stored yet.
  std::vector<std::pair<list::Key, std::string>> unlisted;
  static constexpr orvel_core::json::FieldOpts json_fields[] = {
      {"unlisted", {}, orvel_core::json::Presence::Defaulted}};
  bool operator==(const FilePage&) const = default;
};
ORVEL_RECORD(FilePage, files, next, total, capped, unlisted)

}  // namespace orvel_api::files
