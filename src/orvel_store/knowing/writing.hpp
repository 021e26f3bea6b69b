#pragma once

// What drafting in the person's manner is handed: a conversation's recent
// messages and examples of the person's own writing, each cut down to the
// person's own words. The text functions are pure (any thread); the query
// pieces build the statements of the store operations in writing.cpp.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvel_source/account_records.hpp"
#include "orvel_store/error.hpp"
#include "orvel_store/sql.hpp"

namespace orvel_store::writing {

// One candidate example message of the person's own.
struct Candidate {
  std::string id;       // the message's id
  std::string subject;  // its composed subject, else its conversation's title, else empty
  std::string preview;  // the stored preview, possibly empty
  bool operator==(const Candidate&) const = default;
};

// One message of the conversation being answered.
struct Said {
  std::string author;    // the sender's name, empty when none
  std::string endpoint;  // the sender's address as stored, empty when none
  std::string text;      // own words, capped at 4000 bytes
  std::int64_t date_ms = 0;
  bool mine = false;  // sent from one of the person's own addresses
  bool operator==(const Said&) const = default;
};

// One example of the person's writing.
struct Example {
  std::string subject;
  std::string name;                    // the first 'to' recipient's name
  std::optional<std::string> address;  // and address
  std::string text;                    // own words, capped at 1500 bytes
  bool operator==(const Example&) const = default;
};

// The context for writing in one conversation.
struct Context {
  std::string address;  // the person's address; empty when the account has none
  std::string name;     // the name the person last signed with, empty when unknown
  std::vector<Said> said;  // oldest first
  std::string subject;     // of the reply
  std::vector<std::string> to;  // the newest message's addressees
  std::vector<std::string> cc;
  std::optional<orvel_source::SendAs> identity;  // the send-as matching `address`
  bool operator==(const Context&) const = default;
};

// The person's own words of a message text: quoted earlier mail (from its
// attribution or separator line on), trailing quoted lines and the
// signature cut off, trimmed.
std::string own_words(std::string_view text);

// own_words of a one-line preview, in which quoted mail runs on inline.
std::string preview_words(std::string_view preview);

// The text when it has at most `max` bytes; otherwise cut back to its last
// whitespace before byte `max` (or to the character boundary there) with
// "…" appended.
std::string capped(std::string_view text, std::size_t max);

// A full-text expression of the text's first 8 distinct words of 4
// characters or more that are no stop words, joined by OR; none without one.
std::optional<std::string> search_expr(std::string_view text);

// The statement listing candidate examples: ?1 the account, ?2 a
// conversation to leave out or null, ?3 the JSON list of own addresses
// (used when not `sent`). `sent` lists the Sent mailbox rather than the own
// addresses; `hits` takes the rows of a `hit` table (row, rank) the caller
// defines in front. `extra` is appended to the conditions as it stands (empty,
// or beginning " AND "); `order` follows ORDER BY. At most 400 rows.
std::string candidates(bool sent, bool hits, std::string_view extra, std::string_view order);

// Columns 0 to 2 of a row of that statement.
Result<Candidate> candidate(const Statement& row);

// The texts as a JSON array, the form the statements read with json_each.
Result<std::string> json_list(const std::vector<std::string>& texts);

// A scalar expression: the first `chars` characters of the readable text of
// the `entries` row `alias`'s first part without a file name, plain text
// first, then by part id; null when it has none.
std::string readable(std::string_view alias, std::size_t chars);

}  // namespace orvel_store::writing
