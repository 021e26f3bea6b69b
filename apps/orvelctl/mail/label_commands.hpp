#pragma once

// The label commands: create, rename, delete, impact and undo go to the
// engine and print its answer; `labels NAME --safe` lists one account's
// labels and folders from the directory.

#include "orvelctl/engine_session.hpp"
#include "orvelctl/reading/view_commands.hpp"

namespace orvelctl::engine {

// `words` holding "label" (or "labels") first.
Outcome label(Link& link, Words words);
Outcome labels(Link& link, Words words);

}  // namespace orvelctl::engine
