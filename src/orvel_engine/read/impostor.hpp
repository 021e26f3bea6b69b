#pragma once

// Whether the sender of one message should be shown with a warning: a
// look-alike of a domain the person knows or of a much-imitated brand, a
// known person's name on another address, or an unauthenticated Google
// message that asks for money or sign-in details. Read-only, never fails
// (a store failure counts as nothing known); any thread, several at once.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvel_api/mail_header.hpp"
#include "orvel_api/reader_notes.hpp"
#include "orvel_store/store.hpp"

namespace orvel_engine::impostor {

using Domains = std::shared_ptr<const std::vector<std::string>>;

// The warning for the message of `header` in `account`, judged with the
// sender's display name as it came (`raw_name`) and the account's own
// addresses. Cheap for a sender the person has written to.
std::optional<orvel_api::reader::Impostor> check(orvel_store::Store& store, std::string_view account,
                                                 const orvel_api::mail::Header& header,
                                                 std::string_view raw_name,
                                                 const std::vector<std::string>& own);

// The registrable domain by a short rule of thumb (last two labels, three
// under "co.uk"-like endings), lower case.
std::string registrable(std::string_view host);

// The part of an address after its last "@"; empty without one.
std::string domain_of(std::string_view address);

// The domain with its Punycode labels in Unicode; a label that does not
// decode stays as written.
std::string decoded(std::string_view domain);

// A folded form of a label in which look-alike spellings are equal.
std::string skeleton(std::string_view label);

// The display name lower-cased, unquoted, with single spaces.
std::string name_of(std::string_view name);

// Whether a normalized name looks like a person's name.
bool counts(std::string_view name);

// Whether a name is a relay name ("Ann via Service").
bool via(std::string_view name);

// The start of a message text, lower-cased, with single spaces.
std::string read_text(std::string_view text);

// True when the normalized text asks for money, false when it asks for
// account details or a password, none otherwise.
std::optional<bool> asks(std::string_view text);

// The registrable domains the person wrote to at the account, kept for a
// minute per account and shared by every caller.
Domains written_domains(orvel_store::Store& store, std::string_view account);

// The number of single-character edits (insert, delete, substitute, swap of
// neighbours) between two character sequences.
std::size_t edit_distance(std::u32string_view a, std::u32string_view b);

namespace detail {
// How many accounts the written-domains cache holds.
std::size_t written_entries();
// Forgets every cached account.
void forget_written();
}  // namespace detail

}  // namespace orvel_engine::impostor
