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

// How a Google sign-in run goes: shown to the person and awaited; started
// and cancelled as soon as the engine reports its address; or cancelled at
// once.
enum class SignInFlow { Interactive, CancelAtUrl, CancelAtOnce };

// Google sign-in: `add` chooses between the engine's Add and Test (and
// whether an access upgrade may be asked), `words` are the option words.
// Standard output takes the address and the result line, `err` the guidance.
Outcome auth(Link& link, bool add, Words words, SignInFlow flow, const ReadRedirect& read, std::ostream& err);

// Cancels the running sign-in `request` and waits, until `deadline`, for the
// engine to end it and to answer the cancel.
Outcome cancel_flow(Link& link, std::uint64_t request, Instant deadline);

// Whether a Google sign-in may go ahead while Google sign-in is not offered
// for new accounts: only to upgrade access, to move a client or for an
// existing Google account; else the app-password explanation.
Outcome app_password_instead(Link& link, Words words);

// The engine words: `account add google`, `account test google`,
// `account authorize NAME`, `account move-client NAME` and
// `account cancel-check google`.
Outcome add_google_call(Call& call);
Outcome test_google_call(Call& call);
Outcome authorize_call(Call& call);
Outcome move_client_call(Call& call);
Outcome cancel_check_call(Call& call);

// `account add microsoft OPTIONS`: `words` are the option words after the
// three command words. `err` takes the guidance lines.
Outcome microsoft(Link& link, Words words, const ReadRedirect& read, std::ostream& err);

Outcome microsoft_call(Call& call);

}  // namespace orvelctl::engine::google
