#pragma once

// The web application folder and the pages the service builds itself. The
// pure rules (which paths are safe, content types, cache policy, entity
// tags, compressed variants) are separate functions so that each can be
// checked on its own.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "orvel_server/http/message.hpp"

namespace orvel_server::web {

namespace asio = boost::asio;

class Site {
 public:
  explicit Site(std::filesystem::path folder) : folder_(std::move(folder)) {}

  // The folder ../share/tovra/web beside the running executable, when its
  // index.html is a regular file.
  static std::optional<Site> find();
  // The same rule for the folder of a given executable path.
  static std::optional<Site> find_beside(const std::filesystem::path& executable);

  const std::filesystem::path& folder() const { return folder_; }

  // One path of the folder (without the query): the file, its .br variant,
  // 304, the application's index.html for an extension-less route, or 404.
  // File-system work runs on the current runtime's blocking pool.
  asio::awaitable<http::Answer> serve(std::string path, std::string accept_encoding,
                                      std::optional<std::string> if_none_match) const;

 private:
  std::filesystem::path folder_;
};

// False when the path holds "..", a backslash or a NUL byte, or a segment
// that begins with '.'.
bool safe_path(std::string_view path);

// The content type by the file name's extension, compared exactly.
std::string_view content_type(const std::filesystem::path& file);

// "no-cache" for index.html and for .js and .wasm files (any case), else
// "max-age=86400".
std::string_view cache_control(const std::filesystem::path& file);

// Whether an Accept-Encoding value accepts "br" (with no q or q above 0).
bool accepts_br(std::string_view accept_encoding);

// The entity tag: "size-mtime" in lower-case hexadecimal, quotes included;
// the time in nanoseconds since the epoch, 0 when unknown or earlier.
struct FileFacts {
  std::uint64_t size = 0;
  std::optional<std::int64_t> modified_ns;
};
std::string tag(const FileFacts& facts);

// Whether an If-None-Match value names the tag (or is "*").
bool none_match(std::string_view if_none_match, std::string_view tag);

// 404, empty body, with the security headers.
http::Answer not_found();

// Sets the six security headers of the service's pages, replacing any value.
void security_headers(http::Answer& answer);

// A 200 HTML page: the shared frame and style sheet around the fragment.
http::Answer page(std::string_view fragment);

// The sign-in form posting to /auth/login; with `failed` the line saying the
// user name or password was wrong.
http::Answer login_page(bool failed);

// The form that connects a device with a pairing code, or, with
// `used_or_expired`, the line saying the link no longer works.
http::Answer connect_page(std::string_view code, bool used_or_expired);

// The page of a set-up link: go on with the current password, or set a new
// one; with `error` the line saying what the password must be.
http::Answer setup_page(bool error);

// Text made safe inside HTML: & < > " and ' as character references.
std::string escape(std::string_view text);

}  // namespace orvel_server::web
