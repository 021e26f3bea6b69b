// Remote images and tracking pixels of an HTML body (trackers.hpp): one
// streaming pass over the tokenizer's tags, no document tree.

#include "orvel_mail/trackers.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <set>

#include "orvel_domain/web.hpp"
#include "orvel_mail/html_tokens.hpp"
#include "orvel_text/space.hpp"
#include "orvel_text/utf8.hpp"

namespace orvel_mail::trackers {

namespace {

constexpr std::size_t kHtmlRead = 1048576;
constexpr std::size_t kImages = 64;
constexpr std::size_t kLongestAddress = 4096;

// Hosts whose images are all open-tracking pixels: mail-merge and sales-mail
// trackers, newsletter and marketing platforms, mail-delivery services, a
// blog platform's statistics pixel, two web-analytics services, an ad server.
constexpr std::array<std::string_view, 22> kTrackerHosts = {
    "mailtrack.io",          "t.yesware.com",           "t.sidekickopen.com",     "mailfoogae.appspot.com",
    "track.mixmax.com",      "app.bananatag.com",       "t.senal.io",             "tracking.getmailspring.com",
    "open.convertkit-mail.com", "trk.klclick.com",      "track.customer.io",      "opens.mailerlite.com",
    "email.opens.hubspot.net", "trk.mailjet.com",       "track.postmarkapp.com",  "spgo.io",
    "open.sendinblue.com",   "pixel.wp.com",            "google-analytics.com",   "pixel.quantserve.com",
    "ad.doubleclick.net",    "pixel.mailchimp.com"};

enum class PathTest { Contains, BeginsWith, BeginsWithEither, Any };

struct SenderService {
  std::string_view host;
  PathTest test;
  std::string_view path;
  std::string_view other = {};
};

// Bulk-mail and mail-delivery services, each with the path of its opens.
constexpr std::array<SenderService, 7> kSenderServices = {{
    {"list-manage.com", PathTest::Contains, "/track/open"},
    {"sendgrid.net", PathTest::BeginsWithEither, "/wf/open", "/ls/open"},
    {"mandrillapp.com", PathTest::Contains, "/track/open"},
    {"exct.net", PathTest::Any, {}},
    {"linkedin.com", PathTest::BeginsWith, "/emimp/"},
    {"mailgun.org", PathTest::Any, {}},
    {"hubspotlinks.com", PathTest::BeginsWith, "/e/eo"},
}};

constexpr std::array<std::string_view, 12> kPathEndings = {
    "/open",  "/open.php",  "/open.gif",  "/open.aspx",  "/o.gif",  "/pixel",
    "/pixel.gif", "/pixel.png", "/track/open", "/tracking/open", "/beacon", "/beacon.gif"};

constexpr std::array<std::string_view, 2> kPathPieces = {"/e/o/", "/wf/open"};

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool under(std::string_view host, std::string_view table_host) {
  if (host == table_host) return true;
  return host.size() > table_host.size() && host.ends_with(table_host) &&
         host[host.size() - table_host.size() - 1] == '.';
}

std::string_view trim(std::string_view s) { return orvel_text::trim_white_space(s); }

// The value without a final "!important" (all lower or all upper case).
std::string_view without_important(std::string_view value) {
  if (value.size() >= 10) {
    const auto tail = value.substr(value.size() - 10);
    if (tail == "!important" || tail == "!IMPORTANT") return trim(value.substr(0, value.size() - 10));
  }
  return value;
}

struct Declaration {
  std::string_view name;   // trimmed
  std::string_view value;  // as written
};

std::vector<Declaration> declarations(std::string_view style) {
  std::vector<Declaration> out;
  std::size_t start = 0;
  while (start <= style.size()) {
    std::size_t end = style.find(';', start);
    if (end == std::string_view::npos) end = style.size();
    const std::string_view decl = style.substr(start, end - start);
    if (const auto colon = decl.find(':'); colon != std::string_view::npos)
      out.push_back({trim(decl.substr(0, colon)), decl.substr(colon + 1)});
    start = end + 1;
  }
  return out;
}

std::size_t ifind(std::string_view hay, std::string_view needle, std::size_t from = 0) {
  if (needle.size() > hay.size()) return std::string_view::npos;
  for (std::size_t i = from; i + needle.size() <= hay.size(); ++i)
    if (iequal(hay.substr(i, needle.size()), needle)) return i;
  return std::string_view::npos;
}

// A single-precision number: optional sign, digits, fraction, exponent; the
// words for infinity and not-a-number parse too.
std::optional<float> parse_float(std::string_view text) {
  if (text.empty()) return std::nullopt;
  bool negative = false;
  if (text.front() == '+' || text.front() == '-') {
    negative = text.front() == '-';
    text.remove_prefix(1);
    if (text.empty() || text.front() == '+' || text.front() == '-') return std::nullopt;
  }
  float value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) {
    // Out of range: a huge magnitude reads as infinite, a tiny one as zero.
    if (ec == std::errc::result_out_of_range && end == text.data() + text.size()) {
      const bool tiny = text.find_first_of("eE") != std::string_view::npos &&
                        text.substr(text.find_first_of("eE") + 1).starts_with('-');
      value = tiny ? 0.0f : std::numeric_limits<float>::infinity();
    } else {
      return std::nullopt;
    }
  }
  return negative ? -value : value;
}

std::string_view without_px(std::string_view text) {
  text = trim(text);
  if (text.size() >= 2 && iequal(text.substr(text.size() - 2), "px")) text = trim(text.substr(0, text.size() - 2));
  return text;
}

bool small(const std::optional<std::uint32_t>& m) { return m && *m < 3; }

bool strip(const std::optional<std::uint32_t>& a, const std::optional<std::uint32_t>& b) {
  if (!a || !b) return false;
  return std::max(*a, *b) >= 100 && std::min(*a, *b) < 3;
}

bool is_raw_text(std::string_view n) {
  return n == "xmp" || n == "style" || n == "title" || n == "iframe" || n == "noembed" || n == "textarea" ||
         n == "noframes";
}

bool is_void(std::string_view n) {
  return n == "br" || n == "hr" || n == "img" || n == "col" || n == "wbr" || n == "meta" || n == "link" ||
         n == "area" || n == "image" || n == "input";
}

bool has_background_attribute(std::string_view n) {
  return n == "td" || n == "th" || n == "tr" || n == "body" || n == "table" || n == "tbody" || n == "thead" ||
         n == "tfoot";
}

void lower_saturating(std::uint32_t& c) {
  if (c > 0) --c;
}
void raise_saturating(std::uint32_t& c) {
  if (c < std::numeric_limits<std::uint32_t>::max()) ++c;
}

const std::string* attribute(const html_tokens::Tag& tag, std::string_view name) {
  for (const auto& a : tag.attributes)
    if (a.name == name) return &a.value;
  return nullptr;
}

class Sink final : public html_tokens::Sink {
 public:
  std::vector<std::string> images;
  std::vector<std::string> trackers;
  std::set<std::string, std::less<>> tracker_set;

  html_tokens::Next tag(const html_tokens::Tag& tag) override {
    using Next = html_tokens::Next;
    const std::string_view n = tag.name;
    if (tag.end) {
      if (n == "svg") lower_saturating(svg_depth_);
      if (n == "noscript" || n == "template") lower_saturating(template_depth_);
      if (!hidden_stack_.empty() && hidden_stack_.back() == n) hidden_stack_.pop_back();
      return Next::Continue;
    }
    if (is_raw_text(n)) return Next::RawText;
    if (n == "script") return Next::ScriptData;
    if (n == "svg") {
      if (!tag.self_closing) raise_saturating(svg_depth_);
      return Next::Continue;
    }
    if (n == "noscript" || n == "template") {
      if (!tag.self_closing) raise_saturating(template_depth_);
      return Next::Continue;
    }
    if (svg_depth_ > 0 || template_depth_ > 0) return Next::Continue;

    const std::string* style = attribute(tag, "style");
    const bool hidden = attribute(tag, "hidden") != nullptr || (style && detail::style_display_none(*style));
    if (!tag.self_closing && hidden && !is_void(n)) hidden_stack_.emplace_back(n);
    const std::size_t depth = hidden_stack_.size();

    if (n == "img" || n == "image") {
      image(tag, hidden, depth);
      return Next::Continue;
    }
    if (hidden || depth != 0) return Next::Continue;
    if (has_background_attribute(n)) {
      if (const std::string* bg = attribute(tag, "background")) {
        if (auto u = detail::canonical_https(*bg)) found(std::move(*u));
      }
    }
    if (style)
      for (auto& u : detail::inline_bg_urls(*style)) found(std::move(u));
    return Next::Continue;
  }

  void characters(std::string_view) override {}

  void push_tracker(std::string u) {
    if (tracker_set.contains(u)) return;
    tracker_set.insert(u);
    trackers.push_back(std::move(u));
  }

 private:
  // A background address: a tracker by its address, else an image.
  void found(std::string u) {
    if (is_tracker(u))
      push_tracker(std::move(u));
    else
      images.push_back(std::move(u));
  }

  void image(const html_tokens::Tag& tag, bool hidden, std::size_t depth) {
    const std::string* src = attribute(tag, "src");
    const std::string* data_src = attribute(tag, "data-src");
    std::string_view source;
    const std::string_view s = src ? trim(*src) : std::string_view();
    if (!s.empty()) {
      source = s;
      if (s.starts_with("data:image/gif;base64,R0lGODlhAQAB") && data_src) source = *data_src;
    } else if (data_src) {
      source = *data_src;
    } else {
      return;
    }
    auto u = detail::canonical_https(source);
    if (!u) return;

    static const std::string kEmpty;
    const std::string& width = attribute(tag, "width") ? *attribute(tag, "width") : kEmpty;
    const std::string& height = attribute(tag, "height") ? *attribute(tag, "height") : kEmpty;
    const std::string& style = attribute(tag, "style") ? *attribute(tag, "style") : kEmpty;
    const auto wa = detail::parse_px(width);
    const auto ha = detail::parse_px(height);
    const auto cw = detail::css_px_decl(style, "width");
    const auto ch = detail::css_px_decl(style, "height");

    std::optional<bool> tracker;
    if (strip(cw, ch)) {
      if (hidden || (small(wa) && small(ha))) tracker = true;
    } else if (strip(wa, ha)) {
      if (hidden) tracker = true;
    } else if (small(wa) || small(ha) || small(cw) || small(ch) || hidden) {
      tracker = true;
    }
    if (!tracker) tracker = detail::pixel_attributes(width, height, style) || is_tracker(*u);
    if (*tracker)
      push_tracker(std::move(*u));
    else if (depth == 0)
      images.push_back(std::move(*u));
  }

  std::vector<std::string> hidden_stack_;
  std::uint32_t svg_depth_ = 0;
  std::uint32_t template_depth_ = 0;
};

}  // namespace

namespace detail {

std::optional<std::string> canonical_https(std::string_view text) {
  text = trim(text);
  if (text.empty() || text.size() > kLongestAddress) return std::nullopt;
  std::string written(text);
  if (text.starts_with("//")) written = "https:" + written;
  auto parsed = orvel_domain::parse_url(written);
  if (!parsed || parsed->scheme != "https") return std::nullopt;
  return std::move(parsed->url);
}

std::vector<std::string> inline_bg_urls(std::string_view style) {
  std::vector<std::string> out;
  for (const auto& d : declarations(style)) {
    if (!iequal(d.name, "background") && !iequal(d.name, "background-image")) continue;
    if (ifind(d.value, "image-set(") != std::string_view::npos) continue;
    std::size_t at = 0;
    for (;;) {
      const auto open = ifind(d.value, "url(", at);
      if (open == std::string_view::npos) break;
      const auto close = d.value.find(')', open + 4);
      if (close == std::string_view::npos) break;
      std::string_view inner = trim(d.value.substr(open + 4, close - open - 4));
      while (!inner.empty() && (inner.front() == '"' || inner.front() == '\'')) inner.remove_prefix(1);
      while (!inner.empty() && (inner.back() == '"' || inner.back() == '\'')) inner.remove_suffix(1);
      if (auto u = canonical_https(trim(inner))) out.push_back(std::move(*u));
      at = close + 1;
    }
  }
  return out;
}

bool style_display_none(std::string_view style) {
  for (const auto& d : declarations(style))
    if (iequal(d.name, "display") && iequal(without_important(trim(d.value)), "none")) return true;
  return false;
}

std::optional<std::uint32_t> css_px_decl(std::string_view style, std::string_view property) {
  const auto all = declarations(style);
  for (auto it = all.rbegin(); it != all.rend(); ++it) {
    if (!iequal(it->name, property)) continue;
    const std::string_view v = trim(without_important(trim(it->value)));
    if (v.ends_with('%') || iequal(v, "auto")) return std::nullopt;
    return parse_px(v);
  }
  return std::nullopt;
}

std::optional<std::uint32_t> parse_px(std::string_view text) {
  const auto f = parse_float(without_px(text));
  if (!f || !std::isfinite(*f) || *f < 0) return std::nullopt;
  const double r = std::round(static_cast<double>(*f));
  if (r >= 4294967295.0) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(r);
}

std::optional<std::uint32_t> length(std::string_view text) {
  text = without_px(text);
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
    if (v > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  }
  return static_cast<std::uint32_t>(v);
}

bool pixel_attributes(std::string_view width, std::string_view height, std::string_view style) {
  const auto w = length(width);
  const auto h = length(height);
  if (w && h && *w < 4 && *h < 4) return true;
  bool small_width = false;
  bool small_height = false;
  for (const auto& d : declarations(style)) {
    const std::string_view value = trim(d.value);
    if (iequal(d.name, "opacity")) {
      if (auto f = parse_float(value); f && *f == 0.0f) return true;
    } else if (iequal(d.name, "display")) {
      if (iequal(value, "none")) return true;
    } else if (iequal(d.name, "max-height")) {
      if (auto l = length(value); l && *l == 0) return true;
    } else if (iequal(d.name, "visibility")) {
      if (iequal(value, "hidden")) return true;
    } else if (iequal(d.name, "width")) {
      if (auto l = length(value); l && *l < 4) small_width = true;
    } else if (iequal(d.name, "height")) {
      if (auto l = length(value); l && *l < 4) small_height = true;
    }
  }
  return small_width && small_height;
}

}  // namespace detail

RemoteImages extract_remote_images(std::string_view html) {
  if (html.size() > kHtmlRead) {
    std::size_t cut = kHtmlRead;
    // Back to the start of a character.
    while (cut > 0 && (static_cast<unsigned char>(html[cut]) & 0xC0) == 0x80) --cut;
    html = html.substr(0, cut);
  }
  Sink sink;
  html_tokens::tokenize(html, sink);
  RemoteImages out;
  std::set<std::string, std::less<>> taken;
  for (auto& u : sink.images) {
    if (out.images.size() >= kImages) break;
    if (sink.tracker_set.contains(u) || taken.contains(u)) continue;
    taken.insert(u);
    out.images.push_back(std::move(u));
  }
  out.trackers = std::move(sink.trackers);
  return out;
}

bool is_tracker(std::string_view url) {
  auto parsed = orvel_domain::parse_url(url);
  if (!parsed) return false;
  const std::string host = lower(parsed->host);
  const std::string path = lower(parsed->path);
  for (auto h : kTrackerHosts)
    if (under(host, h)) return true;
  for (const auto& s : kSenderServices) {
    if (!under(host, s.host)) continue;
    switch (s.test) {
      case PathTest::Contains:
        if (path.find(s.path) != std::string::npos) return true;
        break;
      case PathTest::BeginsWith:
        if (path.starts_with(s.path)) return true;
        break;
      case PathTest::BeginsWithEither:
        if (path.starts_with(s.path) || path.starts_with(s.other)) return true;
        break;
      case PathTest::Any:
        return true;
    }
  }
  if ((host.starts_with("email.") || host.starts_with("mg.")) && path.starts_with("/o/")) return true;
  for (auto e : kPathEndings)
    if (path.ends_with(e)) return true;
  for (auto p : kPathPieces)
    if (path.find(p) != std::string::npos) return true;
  return false;
}

namespace {

enum class HostMatch { Under, Equal, EqualOrWww, UnderShim };
enum class PathMatch { Embedded, Equal, Any };

struct Wrapper {
  std::string_view host;
  HostMatch host_match;
  PathMatch path_match;
  std::string_view path;
  std::string_view parameter = {};
  std::string_view other = {};  // tried when `parameter` is missing
  bool plus_space = false;
};

// Click-redirect wrappers: a link-protection service's version 3 links, a
// search engine's redirect, two social networks' link shims, a mail-security
// service's safe links, a team-chat redirector, a professional network's
// redirector, a video site's redirect, a social network's away page and a
// discussion site's outbound links.
constexpr std::array<Wrapper, 10> kWrappers = {{
    {"urldefense.com", HostMatch::Under, PathMatch::Embedded, "/v3/__"},
    {"google.com", HostMatch::EqualOrWww, PathMatch::Equal, "/url", "q", "url", true},
    {"facebook.com", HostMatch::UnderShim, PathMatch::Equal, "/l.php", "u"},
    {"l.instagram.com", HostMatch::Equal, PathMatch::Equal, "/", "u"},
    {"safelinks.protection.outlook.com", HostMatch::Under, PathMatch::Any, {}, "url"},
    {"slack-redir.net", HostMatch::Equal, PathMatch::Equal, "/link", "url"},
    {"www.linkedin.com", HostMatch::Equal, PathMatch::Equal, "/redir/redirect", "url"},
    {"youtube.com", HostMatch::EqualOrWww, PathMatch::Equal, "/redirect", "q"},
    {"vk.com", HostMatch::Equal, PathMatch::Equal, "/away.php", "to"},
    {"out.reddit.com", HostMatch::Under, PathMatch::Any, {}, "url"},
}};

bool host_matches(const Wrapper& w, std::string_view host) {
  switch (w.host_match) {
    case HostMatch::Under: return under(host, w.host);
    case HostMatch::Equal: return host == w.host;
    case HostMatch::EqualOrWww: return host == w.host || (host.starts_with("www.") && host.substr(4) == w.host);
    case HostMatch::UnderShim: return under(host, w.host) && (host.starts_with("l.") || host.starts_with("lm."));
  }
  return false;
}

struct LinkParts {
  std::string_view host;
  std::string_view path;
  std::string_view query;
};

std::optional<LinkParts> parts(std::string_view url) {
  std::size_t scheme = 0;
  if (url.size() >= 8 && iequal(url.substr(0, 8), "https://")) scheme = 8;
  else if (url.size() >= 7 && iequal(url.substr(0, 7), "http://")) scheme = 7;
  else return std::nullopt;
  std::string_view rest = url.substr(scheme);
  const std::size_t end = std::min(rest.find_first_of("/?#"), rest.size());
  std::string_view host = rest.substr(0, end);
  if (const auto at = host.rfind('@'); at != std::string_view::npos) host.remove_prefix(at + 1);
  host = host.substr(0, host.find(':'));
  rest.remove_prefix(end);
  rest = rest.substr(0, rest.find('#'));
  const std::size_t q = rest.find('?');
  LinkParts p{host, rest.substr(0, q), {}};
  if (q != std::string_view::npos) p.query = rest.substr(q + 1);
  return p;
}

std::optional<std::string_view> parameter(std::string_view query, std::string_view name) {
  for (;;) {
    const std::size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    if (const auto eq = pair.find('='); eq != std::string_view::npos && pair.substr(0, eq) == name)
      return pair.substr(eq + 1);
    if (amp == std::string_view::npos) return std::nullopt;
    query.remove_prefix(amp + 1);
  }
}

int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent(std::string_view text, bool plus_space) {
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%' && text.size() - i >= 3 && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
      bytes.push_back(static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2])));
      i += 2;
    } else if (c == '+' && plus_space) {
      bytes.push_back(' ');
    } else {
      bytes.push_back(c);
    }
  }
  std::string out;
  orvel_text::append_lossy_utf8(out, bytes);
  return out;
}

constexpr std::size_t kLongestDestination = 2048;

std::optional<std::string> destination(std::string_view candidate, std::string_view wrapper_host) {
  if (candidate.size() > kLongestDestination) return std::nullopt;
  for (std::size_t i = 0; i < candidate.size();) {
    char32_t c;
    i += orvel_text::next_char(candidate, i, c);
    if (orvel_text::is_white_space(c) || c < 0x20 || (c >= 0x7F && c <= 0x9F)) return std::nullopt;
  }
  auto parsed = orvel_domain::parse_url(candidate);
  if (!parsed || (parsed->scheme != "http" && parsed->scheme != "https")) return std::nullopt;
  if (!parsed->host.empty() && iequal(parsed->host, wrapper_host)) return std::nullopt;
  return std::move(parsed->url);
}

}  // namespace

std::optional<std::string> unwrap(std::string_view link) {
  const auto p = parts(link);
  if (!p) return std::nullopt;
  const std::string host = lower(p->host);
  const std::string path = lower(p->path);
  const auto row = std::find_if(kWrappers.begin(), kWrappers.end(), [&](const Wrapper& w) { return host_matches(w, host); });
  if (row == kWrappers.end()) return std::nullopt;
  switch (row->path_match) {
    case PathMatch::Embedded: {
      if (!path.starts_with(row->path)) return std::nullopt;
      std::string_view embedded = p->path.substr(row->path.size());
      if (const auto cut = embedded.find("__;"); cut != std::string_view::npos)
        embedded = embedded.substr(0, cut);
      else if (p->path.size() >= 8 && embedded.ends_with("__"))
        embedded.remove_suffix(2);
      return destination(embedded, host);
    }
    case PathMatch::Equal:
      if (path != row->path) return std::nullopt;
      break;
    case PathMatch::Any:
      break;
  }
  auto value = parameter(p->query, row->parameter);
  if (!value && !row->other.empty()) value = parameter(p->query, row->other);
  if (!value) return std::nullopt;
  return destination(percent(*value, row->plus_space), host);
}

}  // namespace orvel_mail::trackers
