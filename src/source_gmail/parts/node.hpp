#pragma once

// The payload tree of a Gmail message as the API answers for it: one Node per
// MIME part, with its headers, its body (inline data or the id of an
// attachment to fetch) and its child parts. Read from answers, never written
// back. Plain values: each node owns its headers, body and children.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvel_core/json/json.hpp"

namespace source_gmail::parts {

using orvel_core::json::FieldOpts;
using orvel_core::json::Presence;

// The body of one payload node; also the whole answer of an attachment fetch.
// `data` is base64url text exactly as sent, not decoded here.
struct Body {
  std::uint64_t size = 0;
  std::optional<std::string> data;
  std::optional<std::string> attachment_id;
  static constexpr FieldOpts json_fields[] = {
      {"size", {}, Presence::Defaulted},
      {"data", {}, Presence::Defaulted},
      {"attachment_id", "attachmentId", Presence::Defaulted},
  };
  bool operator==(const Body&) const = default;
};
ORVEL_RECORD(Body, size, data, attachment_id)

// One header of a node, name and value exactly as sent.
struct Header {
  std::string name;
  std::string value;
  static constexpr FieldOpts json_fields[] = {
      {"name", {}, Presence::Defaulted},
      {"value", {}, Presence::Defaulted},
  };
  bool operator==(const Header&) const = default;
};
ORVEL_RECORD(Header, name, value)

struct Node {
  std::string part_id;   // empty when the answer gives none
  std::string mime_type;  // as sent; empty when the answer gives none
  std::optional<std::string> filename;  // absent differs from present and empty
  std::vector<Header> headers;
  Body body;
  std::vector<Node> parts;
  static constexpr FieldOpts json_fields[] = {
      {"part_id", "partId", Presence::Defaulted},
      {"mime_type", "mimeType", Presence::Defaulted},
      {"filename", {}, Presence::Defaulted},
      {"headers", {}, Presence::Defaulted},
      {"body", {}, Presence::Defaulted},
      {"parts", {}, Presence::Defaulted},
  };

  // The value of the first header named `name`, ASCII case ignored.
  std::optional<std::string_view> header(std::string_view name) const;

  bool operator==(const Node&) const = default;
};
ORVEL_RECORD(Node, part_id, mime_type, filename, headers, body, parts)

// The root hint of a payload that is one plain or HTML text part with nothing
// else to it: "gmail-root-plain" or "gmail-root-html"; none otherwise.
std::optional<std::string_view> root_hint(const Node& node);

inline constexpr std::string_view kRootHtml = "gmail-root-html";
inline constexpr std::string_view kRootPlain = "gmail-root-plain";
inline constexpr std::string_view kComplex = "gmail-complex";

// ASCII white space trimmed from both ends.
std::string_view trim_space(std::string_view s);

}  // namespace source_gmail::parts
