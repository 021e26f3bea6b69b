#pragma once

// Recognition of sign-in mail: whether a message is a sign-in or verification
// mail, its sign-in link, and how long its code or link lasts. Fixed word
// lists over bounded prefixes of the texts (512 bytes of subject, 600 of
// preview, 512 KiB of HTML, 16 KiB of plain text), so a long message costs a
// bounded amount of work. Pure, never fails, any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvel_core::signin {

// True when the subject or preview reads as a sign-in or verification mail,
// and the subject names none of the words of bulk or commercial mail.
bool intent(std::string_view subject, std::string_view preview);

// The sign-in or verification link of a message (at most 2048 bytes): an
// anchor of the HTML whose text begins with a sign-in phrase, else an https
// link of the plain text shortly after such a phrase; either must point to
// the sender's own site. None without a sender.
std::optional<std::string> link(std::optional<std::string_view> html, std::string_view text,
                                std::optional<std::string_view> sender);

// How long the code or link lasts, in milliseconds, read after "expire",
// "valid for", "good for", "only work for" or "works for" (minutes and hours
// only).
std::optional<std::int64_t> lasts(std::string_view text);

// Whether `word` occurs in `text` with no ASCII letter or digit right before
// or after it. Exact bytes: callers lower-case first. An empty word is never
// found.
bool has(std::string_view text, std::string_view word);

// The text with "&amp;", "&#38;", "&quot;", "&#39;" and "&nbsp;" replaced, in
// that order, each over the whole text.
std::string decode(std::string_view text);

// The host of a link written "https://...", as written (case kept), when it
// holds a dot.
std::optional<std::string> host(std::string_view link);

// A host's site domain by a rule of thumb: its last two labels, or three
// under a two-letter country code with a second level such as "co" or "com".
// Lower case; independent of the Public Suffix List.
std::string registrable(std::string_view host);

// Whether the link's site is the site of the sender's address.
bool own(std::string_view link, std::optional<std::string_view> sender);

// The first "number unit" pair of a window of words, in milliseconds.
std::optional<std::int64_t> duration(std::string_view window);

// The link at the start of `from` as written in plain text: up to white space
// or a quote, ")", "<" or ">", without trailing ".", ",", ":" or ";". A
// prefix of `from`.
std::string_view text_link(std::string_view from);

}  // namespace orvel_core::signin
