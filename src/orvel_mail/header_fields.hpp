#pragma once

// Header fields as frozen messages carry them: text values with RFC 2047
// encoded words for anything outside plain ASCII, mailbox lists with their
// display names bare, quoted or encoded, and the attachment disposition with
// its RFC 2231 file name; folded before a word would pass 76 characters.
// Every field ends in CRLF. Pure; any thread.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvel_mail {

struct Mailbox {
  std::optional<std::string> name;
  std::string address;
  bool operator==(const Mailbox&) const = default;
};

// "name: value" with the value cut after each space into words; plain
// words folded, runs of words holding NUL, CR, LF or bytes above 127
// written as "=?utf-8?b?...?=" words.
std::string text_field(std::string_view name, std::string_view value);

// "name: " and the mailboxes separated by ", ".
std::string mailbox_field(std::string_view name, const std::vector<Mailbox>& mailboxes);

// "Content-Disposition: attachment; filename=..." for a safe file name.
std::string attachment_disposition(std::string_view filename);

}  // namespace orvel_mail
