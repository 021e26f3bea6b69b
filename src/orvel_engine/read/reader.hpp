#pragma once

// The conversation reader's pages, built on a query thread from its snapshot.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvel_api/fault.hpp"
#include "orvel_api/reader_notes.hpp"
#include "orvel_core/result.hpp"
#include "orvel_store/store.hpp"

namespace orvel_engine::read {

// The impostor note of the newest message of a conversation, judged against
// the account's `own` addresses.
orvel_core::Result<std::optional<orvel_api::reader::Impostor>, orvel_api::fault::Fault> newest_impostor(
    orvel_store::Store& store, std::string_view account, std::string_view conversation,
    const std::vector<std::string>& own);

}  // namespace orvel_engine::read
