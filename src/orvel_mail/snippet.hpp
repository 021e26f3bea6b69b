#pragma once

// The preview text of a Gmail message from the snippet Gmail gives for it.
// Pure; any thread.

#include <string>
#include <string_view>

namespace orvel_mail {

// The most characters of a preview.
inline constexpr std::size_t kSnippetChars = 512;

// `snippet` with its HTML character references decoded, cut to at most 512
// characters (code points). A reference that is not one is kept as written.
std::string gmail_snippet(std::string_view snippet);

}  // namespace orvel_mail
