#pragma once

// The `account` commands that keep existing accounts in order (rename,
// read-only, remove, password, identity, client adoption and old grants) and
// the IMAP account set-up and test forms. Each sends engine commands through
// the link and prints key=value lines; a password is only ever read from the
// terminal or standard input, never from the words, and never reaches a line
// or an error text.

#include <chrono>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>

#include "orvel_api/accounts_input.hpp"
#include "orvel_core/result.hpp"
#include "orvel_core/secret.hpp"
#include "orvelctl/engine_session.hpp"
#include "orvelctl/reading/view_commands.hpp"

namespace orvelctl::engine {

// Where a command that takes a password reads it; in the program the terminal
// or standard input (orvelctl::imap::password).
using ReadPassword = std::function<orvel_core::Result<orvel_core::SecretText, std::string>()>;

// How long `account adopt` waits for adoptions still being tried, and how
// often it asks again meanwhile.
struct AdoptPace {
  std::chrono::milliseconds limit{60'000};
  std::chrono::milliseconds step{300};
};

// `words` holding "account" first; a count of words no form takes ends with
// the usage text.
Outcome account_rename(Link& link, Words words);
Outcome account_read_only(Link& link, Words words);
Outcome account_remove(Link& link, Words words);
Outcome account_identity(Link& link, Words words);
Outcome account_adopt_now(Link& link, Words words);
Outcome account_old_grant(Link& link, Words words);
Outcome account_adopt(Link& link, Words words, AdoptPace pace);
Outcome account_password(Link& link, Words words, const ReadPassword& read);

// The IMAP input the words after "imap" describe, with the password `read`
// gives; every refusal comes before anything is sent.
struct ImapSetup {
  orvel_api::accounts::ImapInput connection;
  std::optional<orvel_api::accounts::MailIdentity> identity;
};
orvel_core::Result<ImapSetup, std::string> imap_setup(Words options, const ReadPassword& read);

// `account add|test|test-add|test-discard imap ...` on `profile`; the fault of
// a failed test or add is written to `err` as "error={debug form}" first.
Outcome account_imap(Link& link, Words words, const std::filesystem::path& profile,
                     const ReadPassword& read, std::ostream& err);

// The rows of the engine word table: the program's password input, pace and
// standard error.
Outcome account_password_call(Call& call);
Outcome account_adopt_call(Call& call);
Outcome account_imap_call(Call& call);

}  // namespace orvelctl::engine
