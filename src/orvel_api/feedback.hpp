#pragma once

// The problem report a person sends to the product's makers: a prefilled
// e-mail or the address of a prefilled new-issue page, both carrying a
// diagnostics block (version, system, theme, accounts and their sync state,
// and the recent warning lines of the service log, redacted). The service
// gathers the facts; everything here is pure and touches no network, file or
// engine. Any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orvel_api/feedback_redact.hpp"

namespace orvel_api::accounts {
struct Account;
}

namespace orvel_api::feedback {

// Product settings: where the e-mail goes and the issue tracker's new-issue page.
inline constexpr std::string_view kFeedbackAddress = "feedback@tovra.example";
inline constexpr std::string_view kIssuePage = "https://tovra.example/issues/new";

// The longest issue-page address; longer ones are cut by leaving out old warnings.
inline constexpr std::size_t kMaxIssueUrl = 7500;

// (provider word, state word) of one account.
using AccountPair = std::pair<std::string, std::string>;

// What the service gathered for one report.
struct Facts {
  std::string version;           // the program's version text, e.g. "1.4.2 · build 77"
  std::string system;            // the operating system; may be empty
  std::string chip;              // the processor; may be empty
  std::string theme;             // the desktop theme in words; may be empty
  std::vector<std::string> log;  // recent service log lines, oldest first
  std::optional<std::vector<AccountPair>> accounts;  // absent when no account list was gathered
  bool operator==(const Facts&) const = default;
};

// A prefilled e-mail.
struct Prefill {
  std::string to;
  std::string subject;
  std::string body;
  bool operator==(const Prefill&) const = default;
};

// Whether a log line reports a problem.
bool warning(std::string_view line);

// The log's warning lines, redacted, neighbouring repeats merged with their
// count, at most the 20 newest, oldest first.
std::vector<std::string> log_summary(const std::vector<std::string>& log);

// The word shown for a provider kind ("imap" gives "IMAP"); unknown kinds
// pass through when they are a plain word, else "Other".
std::string kind_word(std::string_view kind);

// One pair per account that is not being removed, in order.
std::vector<AccountPair> accounts(const std::vector<orvel_api::accounts::Account>& list);

// The diagnostics text; every line ends with a line feed. `left_out` counts
// the oldest warning lines dropped to fit a link.
std::string block(const Facts& facts, const std::vector<std::string>& warnings, uint64_t left_out);

// The issue page's body: a template with the block in a fenced code block.
std::string issue_body(const Facts& facts, const std::vector<std::string>& warnings,
                       uint64_t left_out);

// Percent-encoding of every byte but ASCII letters, digits and "-._~".
std::string encode(std::string_view text);

// The new-issue page address with title, label and body filled in, at most
// kMaxIssueUrl bytes unless it cannot be shortened by leaving out warnings.
std::string issue_url(const Facts& facts, std::string_view issue_page = kIssuePage);

// "Tovra feedback · <version before its first ' · '>", or "Tovra feedback".
std::string subject(std::string_view version);

// The e-mail form: no length limit, no lines left out.
Prefill prefill(const Facts& facts, std::string_view to = kFeedbackAddress);

}  // namespace orvel_api::feedback
