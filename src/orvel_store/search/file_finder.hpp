#pragma once

// The file finder's reads: the attachments of stored messages, newest first,
// narrowed by a parsed search, a list scope and a conversation, a page at a
// time behind a cursor, with a count and the messages whose files are not
// stored yet: Searcher::files_page (searcher.hpp), defined in file_finder.cpp.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "orvel_api/list.hpp"
#include "orvel_store/store.hpp"

namespace orvel_api::files {
struct FilePage;
}
namespace orvel_store::search {
struct Parsed;
}

namespace orvel_store::files {

// A count stops here; `total` never exceeds it.
inline constexpr std::uint64_t kCountMost = 5000;
// At most this many messages are named as carrying files not stored yet.
inline constexpr std::int64_t kUnlistedMost = 50;
// Pictures smaller than this that carry a content id are part of the text.
inline constexpr std::int64_t kInlinePictureBytes = 24576;
// Stored file names longer than this are not shown as the original name.
inline constexpr std::size_t kOriginalNameMost = 1024;

// What one page is asked.
struct FilesQuery {
  std::string_view scope;  // a list scope or mailbox id; empty: every message
  std::optional<orvel_api::list::Key> conversation;  // only this conversation's files
  std::optional<std::string_view> after;              // an earlier page's `next`
  std::uint32_t limit = 1;                            // the caller keeps it in 1..200
  std::int64_t now_ms = 0;  // anchors the inbox window and is:waiting
  bool count = false;       // count the files and name the unlisted messages
};

// The cursor of a file: the compact JSON array of its message date, account
// id, message id and part id.
std::string cursor(std::int64_t date_ms, std::string_view account, std::string_view message,
                   std::string_view part);

}  // namespace orvel_store::files
