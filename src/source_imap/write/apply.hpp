#pragma once

// The bodies of an IMAP write batch behind Imap::apply_bound: the folder-set
// write of flags and moves, and Gmail's label and flag writes. Each takes
// the session lock itself and answers one result per target, in target
// order, or one error for the whole batch.

#include <optional>
#include <string>
#include <string_view>

#include "source_imap/imap.hpp"

namespace source_imap::write {

// Every target in one folder: flags stored for the messages not yet as
// wanted, or the messages moved (MOVE, or COPY and the copies' originals
// deleted), each move confirmed by COPYUID.
Pending<orvel_source::ApplyReport> apply_set(Imap& imap, orvel_source::BoundOperation operation);

// On a server with X-GM-EXT-1: each target found anew by its Gmail id and
// its labels or its flag stored, one target at a time.
Pending<orvel_source::ApplyReport> gmail_apply(Imap& imap, orvel_source::BoundOperation operation);

// The label a Gmail folder stands for; none for the all-mail folder.
std::optional<std::string> gmail_label(const Folder& folder);

// A label as written in X-GM-LABELS: system labels bare, others quoted;
// none when it holds a byte outside printable ASCII.
std::optional<std::string> label_word(std::string_view label);

}  // namespace source_imap::write
