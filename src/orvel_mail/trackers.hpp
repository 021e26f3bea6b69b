#pragma once

// Remote images of an HTML body and the open-tracking addresses among them:
// which images a message shows from the web, which are tracking pixels
// (tiny, hidden or served by a known tracking host), whether one address is
// an open-tracking address at all, and where a redirecting link really
// leads. Pure, never fails, any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvel_mail::trackers {

// The two lists one body yields, of canonical https addresses: the images it
// shows (at most 64, no repeats, none also a tracker, in document order) and
// the trackers (no repeats, in order of first appearance).
struct RemoteImages {
  std::vector<std::string> images;
  std::vector<std::string> trackers;
};

// Reads the first 1 MiB of `html` in one pass over its tokens.
RemoteImages extract_remote_images(std::string_view html);

// Whether the URL is an open-tracking address: a known tracking host, a
// bulk-mail service's open path, or a path that names an open or a pixel.
// Only host and path count.
bool is_tracker(std::string_view url);

// The destination behind a known click-tracking or link-protection redirect
// (one level deep), serialised; none for any other link, or when the
// redirect's destination is missing, no http or https URL, or the wrapper
// itself. `link` is trimmed by the caller.
std::optional<std::string> unwrap(std::string_view link);

// The parts of the extraction, for its tests.
namespace detail {
// The absolute https address of a text (trimmed; "//" taken as https:),
// serialised; none for any other scheme or a text that is no URL.
std::optional<std::string> canonical_https(std::string_view text);
std::vector<std::string> inline_bg_urls(std::string_view style);
bool style_display_none(std::string_view style);
std::optional<std::uint32_t> css_px_decl(std::string_view style, std::string_view property);
std::optional<std::uint32_t> parse_px(std::string_view text);
std::optional<std::uint32_t> length(std::string_view text);
bool pixel_attributes(std::string_view width, std::string_view height, std::string_view style);
}  // namespace detail

}  // namespace orvel_mail::trackers
