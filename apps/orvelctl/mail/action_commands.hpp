#pragma once

// The local conversation actions: `action` edits one conversation, or one
// stack of the column view, through the engine's undoable local edit, and
// `undo-local` takes such an edit back. Neither asks for a sync.

#include <optional>
#include <string>
#include <string_view>

#include "orvel_api/list_target.hpp"
#include "orvel_api/mail_action.hpp"
#include "orvel_core/result.hpp"
#include "orvelctl/engine_session.hpp"
#include "orvelctl/reading/view_commands.hpp"

namespace orvelctl::engine {

// The edit a verb names: read, unread, star, unstar, archive or delete.
std::optional<orvel_api::mail::Edit> edit_of(std::string_view verb);

// The target of `action A T VERB` or `action --stack ID VERB`; a stack that
// is no section of the column preset fails with "unknown stack".
orvel_core::Result<orvel_api::list::Target, std::string> target_of(Words words);

// The commands, `words` holding the command word first.
Outcome action(Link& link, Words words);
Outcome undo_local(Link& link, Words words);

}  // namespace orvelctl::engine
