#pragma once

// Runs of RFC 2047 encoded words in one charset, merged into one word so that
// a character split across words decodes whole. Linear in the text; pure,
// any thread.

#include <optional>
#include <string>
#include <string_view>

namespace orvel_mail {

// `text` with every run of two or more encoded words that share a charset
// (ASCII case aside) and stand apart only by white space replaced by one
// B-encoded word of that charset holding the run's decoded bytes. None when
// no run was merged. Never fails.
std::optional<std::string> join_encoded_words(std::string_view text);

}  // namespace orvel_mail
