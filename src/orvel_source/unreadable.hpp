#pragma once

// Whether the failure to read one message makes that message unreadable for
// good, so that a placeholder stands in for it. Pure; any thread.

#include <optional>

#include "orvel_source/error.hpp"
#include "orvel_source/intern.hpp"

namespace orvel_source {

// The reason word under which a message whose reading failed with `error` is
// unreadable ("messageTooLarge", "unreadableMessage", or the failure's
// interned "reason at IMAP ..." text), or none when the failure is one of the
// whole operation.
std::optional<Kept> unreadable(const SourceError& error);

}  // namespace orvel_source
