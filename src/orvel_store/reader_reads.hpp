#pragma once

// What the conversation reader reads of one message beyond its header: the
// markup facts found in its HTML (Store::markup), its cut text, the domain
// that authenticated it and its extra headers; and of a conversation, how
// many of its messages are ready and which message a Gmail conversation
// opens on (reader_reads.cpp).

#include <optional>
#include <string>

#include "orvel_core/json/describe.hpp"
#include "orvel_store/store.hpp"

namespace orvel_store {

// One structured-markup fact of a message, in the order the scan found it.
struct MarkupFact {
  std::string kind;  // the schema.org type
  std::optional<std::string> name;
  std::optional<std::string> target;  // view and track actions only
  std::optional<std::string> domain;  // of `target`
  bool operator==(const MarkupFact&) const = default;
};
ORVEL_RECORD(MarkupFact, kind, name, target, domain)

// The message a conversation opens on, and an older message to read from so
// that some context shows above it.
struct Focus {
  std::string message;
  std::optional<std::string> boundary;
  bool operator==(const Focus&) const = default;
};
ORVEL_RECORD(Focus, message, boundary)

// What html_bundle adds to the HTML text.
struct HtmlOptions {
  bool inline_images = false;  // the stored pictures the HTML shows by content id
};

}  // namespace orvel_store
