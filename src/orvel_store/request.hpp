#pragma once

// The stored text of a keyed request's result, kept so that a repeat of the
// request is answered with the first run's result instead of a second run.
// The text is {"Ok":answer} or {"Err":fault}, compact; nothing else makes or
// reads it. Pure; any thread.

#include <string>
#include <string_view>

#include "orvel_api/answer/answer.hpp"
#include "orvel_api/fault.hpp"
#include "orvel_core/result.hpp"
#include "orvel_store/error.hpp"

namespace orvel_store::request {

// One command's result: the answer it gave, or the fault it failed with.
using Outcome = orvel_core::Result<orvel_api::answer::Answer, orvel_api::fault::Fault>;

// The stored text of `outcome`, or Invalid "request answer" when the answer
// cannot be written as JSON (a path that is not UTF-8).
orvel_core::Result<std::string, Error> encode(const Outcome& outcome);

// The result held by a stored text, or Invalid "stored request answer" when
// the text does not read; the reader's own words are dropped and nothing
// partial comes back.
orvel_core::Result<Outcome, Error> decode(std::string_view text);

}  // namespace orvel_store::request
