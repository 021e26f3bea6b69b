#pragma once

// The search for a sent message by how it looked when it was submitted.

#include <string>

#include "orvel_source/records.hpp"

namespace source_imap {

// "UID SEARCH SINCE <the day before its UTC day> SUBJECT "<subject>"" and
// one TO key per recipient. The caller has checked that no text holds a
// line break, a quote or a backslash.
std::string sent_look_search(const orvel_source::SentLook& look);

}  // namespace source_imap
