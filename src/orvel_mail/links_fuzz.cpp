// Fuzzes the link reader: any text as an HTML body and as a plain text
// gives at most 200 distinct destinations, each of an accepted scheme, and
// the plain-text links are ascending, apart and inside the display text.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include "orvel_domain/web.hpp"
#include "orvel_mail/links.hpp"
#include "orvel_text/utf8.hpp"

namespace {

[[noreturn]] void die(const char* what, std::string_view out) {
  std::fprintf(stderr, "links_fuzz: %s\n%.*s\n", what, static_cast<int>(out.size()), out.data());
  std::abort();
}

void check(const orvel_mail::links::Destinations& d) {
  if (d.list.size() > orvel_mail::links::kMostDestinations) die("too many destinations", "");
  std::set<std::string_view> seen;
  for (const auto& link : d.list) {
    if (!seen.insert(link).second) die("a repeated destination", link);
    const auto parsed = orvel_domain::parse_url(link);
    if (!parsed || (parsed->scheme != "http" && parsed->scheme != "https" && parsed->scheme != "mailto"))
      die("a destination of another scheme", link);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace links = orvel_mail::links;
  std::string text;
  orvel_text::append_lossy_utf8(text, std::string_view(reinterpret_cast<const char*>(data), size));
  check(links::destinations(text, {}));
  check(links::destinations(std::nullopt, text));
  const auto l = links::detail::linkify(text);
  std::size_t last = 0;
  for (const auto& link : l.links) {
    if (link.begin < last || link.end < link.begin || link.end > l.display.size()) die("a link out of place", text);
    last = link.end;
  }
  if (l.display.size() > text.size()) die("the display text grew", text);
  return 0;
}
