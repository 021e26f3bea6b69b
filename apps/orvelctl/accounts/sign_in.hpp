#pragma once

// Signing an account in through the browser from the command line: the
// engine builds the authorization address, listens for the browser's return
// on loopback and saves the account; these commands only choose what to ask
// for, show the address, pass a pasted redirect on when the engine wants one,
// follow the engine's events for the request and print the outcome as
// key=value lines (the guidance on standard error).

#include <chrono>
#include <functional>
#include <iosfwd>
#include <string>

#include "orvel_core/result.hpp"
#include "orvel_core/secret.hpp"
#include "orvelctl/engine_session.hpp"
#include "orvelctl/reading/view_commands.hpp"

namespace orvelctl::engine {
struct Call;
}

namespace orvelctl::engine::google {

// How long a sign-in may take, from the moment the engine took the command.
inline constexpr std::chrono::seconds kSignInLimit{320};

// Where a pasted redirected address is read; in the program the terminal
// without echo or one line of standard input (`redirect`).
using ReadRedirect = std::function<orvel_core::Result<orvel_core::SecretText, std::string>()>;

// The pasted redirected address: prompt "Paste the full redirected URL
// (hidden): " at a terminal, else one line of standard input; "callback too
// long" for a line of 8193 bytes or more with its line feed.
orvel_core::Result<orvel_core::SecretText, std::string> redirect();

// `account add microsoft OPTIONS`: `words` are the option words after the
// three command words. `err` takes the guidance lines.
Outcome microsoft(Link& link, Words words, const ReadRedirect& read, std::ostream& err);

Outcome microsoft_call(Call& call);

}  // namespace orvelctl::engine::google
