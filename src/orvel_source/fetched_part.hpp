#pragma once

// One part of a message as a source fetched it for the engine: the part
// record, the bytes of an inline image where they were fetched, and the
// decoded body of a text part together with its readable text.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "orvel_source/records.hpp"

namespace orvel_source {

struct FetchedText {
  std::vector<std::byte> bytes;  // the decoded body
  std::string text;              // the readable text made of it
  bool operator==(const FetchedText&) const = default;
};

struct FetchedPart {
  Part part;
  std::optional<std::vector<std::byte>> bytes;  // image bytes
  std::optional<FetchedText> text;
  bool operator==(const FetchedPart&) const = default;
};

}  // namespace orvel_source
