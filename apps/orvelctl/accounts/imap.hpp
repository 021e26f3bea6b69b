#pragma once

// The read-only account commands, answered from the profile's store opened
// read-only (so they run beside an engine writing the same profile), and the
// reading of an account password for the commands that add or change one.

#include <filesystem>
#include <ostream>
#include <span>
#include <string>
#include <string_view>

#include "orvel_core/result.hpp"
#include "orvel_core/secret.hpp"

namespace orvelctl::imap {

using Outcome = orvel_core::Result<void, std::string>;

// "account list", "capabilities NAME [--expect WORD]" and
// "list NAME --scope BOX [--offline] [--counts-only | --ids-only] [--limit N]";
// `words` are the command words after the global options.
Outcome run(const std::filesystem::path& dir, std::span<const std::string_view> words,
            std::ostream& out);

// The password of an account: typed at the terminal without echo when
// standard input is one (prompt "IMAP password: "), otherwise standard input
// read to its end. Never taken from the command line; the text is wiped when
// dropped, and no error text carries it.
orvel_core::Result<orvel_core::SecretText, std::string> password();
// password() reading `fd` in place of standard input.
orvel_core::Result<orvel_core::SecretText, std::string> password_from(int fd);

// What one pasted line may hold, its line feed counted: one byte less.
inline constexpr std::size_t kPastedLimit = 8193;
// One pasted line of `fd`: typed without echo after `prompt` when `fd` is a
// terminal, else read up to its line feed. Trailing carriage returns and
// line feeds are removed; a line that reaches kPastedLimit bytes with its line
// feed is refused with "callback too long". The text is wiped when dropped.
orvel_core::Result<orvel_core::SecretText, std::string> pasted_line(int fd, std::string_view prompt);

}  // namespace orvelctl::imap
