#pragma once

// The small answers and header readers that every handler of the service
// uses. Pure functions; none of them fails.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orvel_server/http/message.hpp"

namespace orvel_server::http {

// That status, content type "application/json" and the body {"error": text}.
Answer error(unsigned status, std::string_view text);

// That status, no headers of its own and an empty body.
Answer empty(unsigned status);

// 303 See Other to the path.
Answer redirect(std::string_view path);

// The finishing step of every answer: the security headers set (a handler's
// own Content-Security-Policy kept) and Cache-Control "no-store" added when
// the answer has none.
Answer answered(Answer answer);

// Whether every byte is visible ASCII (space included) or a tab: the only
// header values the service reads as text.
bool visible(std::string_view value);

// The Content-Length as a number: present only when the header exists, is
// visible text and is a decimal number (one leading '+' allowed) that fits.
std::optional<std::uint64_t> declared(const Headers& headers);

// Whether the declared Content-Length is above the limit of the route:
// 64 MiB for POST /api/files, 32 MiB for POST /api/command, 8 KiB for
// /login and everything under /auth/, 1 MiB for the rest. A body of no
// readable declared length is not judged here.
bool over_limit(std::string_view method, std::string_view path, const Headers& headers);

// Content-Type is visible text beginning, after leading white space, with
// "application/json" in any letter case.
bool is_json(const Headers& headers);

// One name or value of a form (application/x-www-form-urlencoded): '+' is a
// space and "%XX" a byte; a '%' without two hexadecimal digits stays; bytes
// that are no UTF-8 become U+FFFD.
std::string form_decode(std::string_view text);
// The decoded (name, value) pairs of a form in body order, repeats kept;
// empty pieces are skipped and a piece without '=' has an empty value.
std::vector<std::pair<std::string, std::string>> form_fields(std::string_view body);

// The three fields of a sign-in form (application/x-www-form-urlencoded); the
// last of repeated fields wins, missing ones are empty, others are ignored.
struct FormLogin {
  std::string username;
  std::string password;
  std::string device;
};
FormLogin form_login(std::string_view body);

// The User-Agent text; empty when absent or not visible text.
std::string user_agent(const Headers& headers);

// "Firefox on Linux", "Chrome", ... from a user-agent text; "Browser" when no
// browser is recognised.
std::string browser_name(std::string_view agent);

// The content type a stored file is served with: one of a few safe types,
// lower-cased, or "application/octet-stream".
std::string file_content_type(std::string_view media_type);

// The Content-Disposition value of a downloaded file: an ASCII form of the
// name and its UTF-8 form percent-encoded.
std::string disposition(std::string_view name);

}  // namespace orvel_server::http
