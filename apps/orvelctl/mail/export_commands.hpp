#pragma once

// The commands that work on many messages at once: `export` writes one
// conversation's messages (or one of them) as files into a folder, and
// `search-mail` measures the full-text search, paging through one query or
// replaying it keystroke by keystroke, once the index has caught up.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <string>
#include <vector>

#include "orvel_api/list_search.hpp"
#include "orvelctl/engine_session.hpp"
#include "orvelctl/reading/view_commands.hpp"

namespace orvelctl::engine {

// The whole milliseconds since `start`, as the commands' "ms=" and "t_ms="
// values show them.
std::uint64_t whole_ms_since(std::chrono::steady_clock::time_point start);

// "files=N bytes=[..] ms=M", then "file=NAME" per path in order; a size that
// cannot be read counts 0.
void print_export(std::ostream& out, const std::vector<std::filesystem::path>& files,
                  std::uint64_t ms);

// The page line and the changed line of one search page.
void print_search_page(std::ostream& out, std::uint64_t page, double ms,
                       const orvel_api::list::SearchPage& answer);
// The ranked, entity and key lines (`--keys`).
void print_search_keys(std::ostream& out, const orvel_api::list::SearchPage& answer);
// The hit lines with their address and body lines (`--show`).
void print_search_hits(std::ostream& out, const orvel_api::list::SearchPage& answer);

// The prefixes `--typing` sends: the first 1..n characters of `text`, those
// that are only white space left out.
std::vector<std::string> typed_prefixes(const std::string& text);

// The commands, `words` holding the command word first.
Outcome export_messages(Link& link, Words words);
Outcome search_mail(Link& link, Words words);

}  // namespace orvelctl::engine
