#pragma once

// What the part materialization saw and decided for each part of one message,
// kept only when the API client's diagnostic switch is on and written to
// standard error, one line per part, when the trace is dropped. Part ids are
// never written: the lines show a message's shape, not its content. Belongs
// to one materialization call.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "source_gmail/parts/node.hpp"

namespace source_gmail::parts {

struct Shape {
  std::optional<std::uint64_t> decoded;  // decoded length of a text body
  std::string_view mime;                 // a fixed label (mime_label)
  std::string_view check = "none";       // a fixed reason text
  unsigned depth = 0;
  std::uint64_t declared = 0;
  bool filename = false;
  bool inline_data = false;
  bool attachment_id = false;
  bool operator==(const Shape&) const = default;
};

// The label a trace line gives a media type: one of a fixed list, else "other".
std::string_view mime_label(std::string_view mime_type);

class Trace {
 public:
  Trace() = default;
  Trace(const Trace&) = delete;
  Trace& operator=(const Trace&) = delete;
  ~Trace();  // writes the report

  // Adds the tree's parts (at most 512 entries in all), replacing an entry of
  // the same part id.
  void tree(const Node& root);
  // Sets the check of an entry that exists.
  void set(std::string_view part_id, std::string_view check);
  // Sets the check of every entry at one of `depths`.
  void set_depths(const std::set<unsigned>& depths, std::string_view check);
  // The entry of a part, when there is one.
  Shape* find(std::string_view part_id);

  bool empty() const { return shapes_.empty(); }
  // The report lines, by depth and then part id bytes.
  std::vector<std::string> lines() const;

 private:
  std::map<std::string, Shape, std::less<>> shapes_;
};

}  // namespace source_gmail::parts
