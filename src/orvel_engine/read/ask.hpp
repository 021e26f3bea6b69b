#pragma once

// Questions over mail: the answer read from the store alone (the passages
// that answer a question and the sentence among them), the prompt that asks
// the agent server's model for a written answer, and the checks its replies
// must pass before they are shown. Nothing here keeps state; `read` and `ask`
// run on either query thread with its snapshot or on the owner with the
// writable store, the rest on any thread.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orvel_api/fault.hpp"
#include "orvel_api/know.hpp"
#include "orvel_core/result.hpp"
#include "orvel_core/time.hpp"
#include "orvel_store/store.hpp"

namespace orvel_engine::knowing {

// The longest question, in bytes after trimming.
inline constexpr std::size_t kQuestionBytes = 1024;
// How many passages a question is answered from.
inline constexpr std::size_t kAskPassages = 4;
// The longest written answer, in characters.
inline constexpr std::size_t kWrittenChars = 600;

// Any request answered from the store: a question by `ask`, a written answer
// as the unwritten one it was asked for (no longer writable), a search to
// rewrite as itself without query, the morning briefing.
orvel_core::Result<orvel_api::know::KnowAnswer, orvel_api::fault::Fault> read(
    orvel_store::Store& store, const orvel_api::know::Know& request, const orvel_core::time::LocalClock& clock);

// The answer to a question without any language model: its sources, the
// sentence that answers it and whether a written answer may be asked for.
// Invalid for a question empty or longer than kQuestionBytes once trimmed;
// otherwise fails only when the store does.
orvel_core::Result<orvel_api::know::Asked, orvel_api::fault::Fault> ask(orvel_store::Store& store,
                                                                        std::string_view question,
                                                                        std::int64_t now_ms);

// The whole prompt asking the model to answer `asked` from its numbered
// sources, dated by `clock`.
std::string prompt(const orvel_api::know::Asked& asked, const orvel_core::time::LocalClock& clock);

// The model's reply read as a written answer: its text with the citations
// taken out, and the sources they cite (0-based, in order of first mention).
// None for a reply that says nothing usable, NONE, or is too long.
std::optional<std::pair<std::string, std::vector<std::uint64_t>>> written(const orvel_api::know::Asked& asked,
                                                                          std::string_view reply);

// `asked` once the model was asked: with the written answer when the reply
// (none: the server gave none) passes `written`, as it was otherwise; never
// writable again.
orvel_api::know::Asked finish_asked(orvel_api::know::Asked asked, std::optional<std::string_view> reply);

// The model's rewrite of the search `text` into the search language, when it
// holds at least one known operator and only words of the search itself.
std::optional<std::string> interpreted(std::string_view text, std::string_view reply);

}  // namespace orvel_engine::knowing
