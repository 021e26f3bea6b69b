#pragma once

// The read-side answers the desktop application lives on, as lines: the
// account directory and its mailboxes, a scope's change feed, the arrivals,
// conversation summaries and month counts. None of them changes anything.

#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "orvel_api/accounts_directory.hpp"
#include "orvel_api/list.hpp"
#include "orvel_api/list_search.hpp"
#include "orvel_api/list_summary.hpp"
#include "orvelctl/reading/view_commands.hpp"

namespace orvelctl::engine {

// The upper-case form of the first character of `name` (it may grow to more
// than one character); "?" for an empty name.
std::string mark_of(std::string_view name);

void print_directory(std::ostream& out, const orvel_api::accounts::DirectoryPage& page);
// `names` shows the names of boxes and labels; without it only their lengths.
void print_boxes(std::ostream& out, const orvel_api::accounts::DirectoryPage& page, bool names);
// "reload" when there is no feed.
void print_changes(std::ostream& out, const std::optional<orvel_api::list::ChangeFeed>& feed);
void print_arrivals(std::ostream& out, const orvel_api::list::ArrivalPage& page);
void print_summaries(std::ostream& out, const std::vector<orvel_api::list::Summary>& rows);
void print_months(std::ostream& out, const std::vector<std::tuple<std::int32_t, std::uint8_t, std::uint64_t>>& months);

// KEYS of `summaries`: pieces split at ",", each at its first "/" into
// account and id; a piece without "/" is skipped.
std::vector<orvel_api::list::Key> keys_of(std::string_view text);

// The commands, `words` holding the command word first.
Outcome directory(Link& link, Words words);
Outcome changes(Link& link, Words words);
Outcome new_mail(Link& link, Words words);
Outcome summaries(Link& link, Words words);
Outcome months(Link& link, Words words);

}  // namespace orvelctl::engine
