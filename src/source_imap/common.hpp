#pragma once

// Small helpers the IMAP source and its wire share: the failure for a server
// answer that could not be understood, and UID lists written as IMAP text.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "orvel_source/error.hpp"

namespace source_imap {

// The provider failure "invalidResponse" found at "client at COMMAND: ITEM",
// for example "client at IMAP EXAMINE: UIDVALIDITY".
orvel_source::SourceError reply_problem(std::string_view command, std::string_view item);

// The failure of a folder that would not open for reading, named at its
// EXAMINE: refused by the server ("serverRefused"), refused with the words
// of a server that cannot serve it now ("serverUnavailable"), or an answer
// (or a name) that could not be used. Such a failure is the folder's alone:
// the other folders go on. Any other error stays as it is.
orvel_source::SourceError unopened_folder(orvel_source::SourceError error);

// Whether `error` is the failure of a folder that would not open, as
// unopened_folder gives it.
bool folder_unopened(const orvel_source::SourceError& error);

// The UIDs as decimal numbers in the given order, joined by ","; no ranges,
// duplicates kept, empty for an empty list.
std::string uid_set(std::span<const uint32_t> uids);

// The words joined by single spaces; empty for no words.
std::string joined(const std::vector<std::string>& words);

}  // namespace source_imap
