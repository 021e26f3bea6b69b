#pragma once

// Records of the previews kept for IMAP messages (snippets.cpp).

#include <optional>
#include <string>

namespace orvel_store {

// The newest message of a conversation and the part to read for its preview.
struct SnippetTarget {
  std::string conversation;
  std::string entry;
  // The first downloadable part without a file name and without stored
  // bytes, text/plain first; none when there is none.
  std::optional<std::string> part;
  bool has_preview = false;  // from sync or a stored preview
  bool operator==(const SnippetTarget&) const = default;
};

}  // namespace orvel_store
