#pragma once

// Previews of IMAP messages whose sync brought none (upkeep/snippets.cpp):
// what a plan of the account's previews holds, and the short task that
// reads them over a connection of its own.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "orvel_api/accounts_directory.hpp"
#include "orvel_api/list.hpp"

namespace orvel_engine::worker {

// One preview to read: the conversation, its newest message and the part.
struct SnippetEntry {
  orvel_api::list::Key key;
  std::string message;
  std::string part;
  bool operator==(const SnippetEntry&) const = default;
};

// What the account's previews need: its warm status and the entries to read.
struct SnippetPlan {
  orvel_api::accounts::PrefetchStatus status;
  std::vector<SnippetEntry> entries;
};

// At most this many previews are read by one task.
inline constexpr std::size_t kSnippetBatch = 20;

}  // namespace orvel_engine::worker
