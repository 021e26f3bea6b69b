#pragma once

// `google-client`: the person's own Google OAuth client registrations, kept
// by the engine. These words turn into the engine's client commands and its
// answers into key=value lines; a client secret read from standard input is
// wiped when it is dropped and never printed.

#include <functional>
#include <string>

#include "orvel_core/result.hpp"
#include "orvel_core/secret.hpp"
#include "orvelctl/engine_session.hpp"
#include "orvelctl/reading/view_commands.hpp"

namespace orvelctl::engine {
struct Call;
}

namespace orvelctl::engine::google {

// Where the client secret comes from: all of standard input in the program.
using ReadSecret = std::function<orvel_core::Result<orvel_core::SecretText, std::string>()>;

// All of the bytes of `fd`, white space trimmed at both ends.
orvel_core::Result<orvel_core::SecretText, std::string> secret_from(int fd);

// `google-client WORDS`: `words` are the words after "google-client".
Outcome clients(Link& link, Words words, const ReadSecret& read);

Outcome clients_call(Call& call);

}  // namespace orvelctl::engine::google
