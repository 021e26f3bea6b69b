#include "orvel_store/safe_name.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "orvel_text/utf8.hpp"

namespace orvel_store::attach {

namespace {

// Longer names are refused by common file systems.
constexpr std::size_t kNameBytes = 255;

std::string lower_type(std::string_view mime) {
  mime = mime.substr(0, mime.find(';'));
  while (!mime.empty() && (mime.back() == ' ' || mime.back() == '\t')) mime.remove_suffix(1);
  while (!mime.empty() && (mime.front() == ' ' || mime.front() == '\t')) mime.remove_prefix(1);
  std::string out(mime);
  for (char& ch : out)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  return out;
}

constexpr std::array<std::pair<std::string_view, std::string_view>, 34> kExtensions = {{
    {"application/gzip", "gz"},
    {"application/ics", "ics"},
    {"application/json", "json"},
    {"application/msword", "doc"},
    {"application/pdf", "pdf"},
    {"application/rtf", "rtf"},
    {"application/vnd.ms-excel", "xls"},
    {"application/vnd.ms-powerpoint", "ppt"},
    {"application/vnd.oasis.opendocument.presentation", "odp"},
    {"application/vnd.oasis.opendocument.spreadsheet", "ods"},
    {"application/vnd.oasis.opendocument.text", "odt"},
    {"application/vnd.openxmlformats-officedocument.presentationml.presentation", "pptx"},
    {"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet", "xlsx"},
    {"application/vnd.openxmlformats-officedocument.wordprocessingml.document", "docx"},
    {"application/x-7z-compressed", "7z"},
    {"application/x-tar", "tar"},
    {"application/xml", "xml"},
    {"application/zip", "zip"},
    {"audio/mpeg", "mp3"},
    {"audio/ogg", "ogg"},
    {"audio/wav", "wav"},
    {"image/bmp", "bmp"},
    {"image/gif", "gif"},
    {"image/heic", "heic"},
    {"image/jpeg", "jpg"},
    {"image/png", "png"},
    {"image/svg+xml", "svg"},
    {"image/tiff", "tif"},
    {"image/webp", "webp"},
    {"message/rfc822", "eml"},
    {"text/calendar", "ics"},
    {"text/csv", "csv"},
    {"text/html", "html"},
    {"text/plain", "txt"},
}};

bool refused(char32_t c) {
  if (c < 0x20 || c == 0x7f || (c >= 0x80 && c < 0xa0)) return true;
  switch (c) {
    case '/': case '\\': case ':': case '*': case '?': case '"': case '<': case '>': case '|':
      return true;
    default:
      return false;
  }
}

bool trimmed(char32_t c) { return c == ' ' || c == '.' || c == 0xa0 || c == 0x3000; }

// The cleaned name; empty when nothing usable remains.
std::string clean(std::string_view name) {
  const auto slash = name.find_last_of("/\\");
  if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
  std::string out;
  for (std::size_t i = 0; i < name.size();) {
    const auto d = orvel_text::decode(name, i);
    const bool bad = d.c == orvel_text::kReplacement &&
                     !(d.len == 3 && name.substr(i, 3) == "\xef\xbf\xbd");
    if (bad || refused(d.c)) {
      out += '_';
    } else {
      out.append(name.substr(i, d.len));
    }
    i += d.len;
  }
  // Trim spaces and dots at both ends (a leading dot hides the file).
  std::size_t start = 0;
  while (start < out.size()) {
    const auto d = orvel_text::decode(out, start);
    if (!trimmed(d.c)) break;
    start += d.len;
  }
  std::size_t end = out.size();
  while (end > start) {
    std::size_t at = 0;
    const auto d = orvel_text::decode_before(out, end, at);
    if (!trimmed(d.c)) break;
    end = at;
  }
  out = out.substr(start, end - start);
  // A name of underscores alone says nothing.
  if (std::all_of(out.begin(), out.end(), [](char ch) { return ch == '_'; })) out.clear();
  return out;
}

// Cuts `s` to at most `bytes` on a character boundary.
void cut(std::string& s, std::size_t bytes) {
  if (s.size() <= bytes) return;
  std::size_t at = bytes;
  while (at > 0 && !orvel_text::is_boundary(s, at)) --at;
  s.resize(at);
}

std::string_view fallback_stem(const std::string& type) {
  if (type.starts_with("message/")) return "message";
  if (type.starts_with("image/")) return "image";
  if (type == "text/calendar" || type == "application/ics") return "invitation";
  return "attachment";
}

}  // namespace

std::string_view extension_for(std::string_view mime) {
  const std::string type = lower_type(mime);
  for (const auto& [t, ext] : kExtensions)
    if (t == type) return ext;
  return {};
}

std::string safe_name(std::optional<std::string_view> name, std::string_view mime,
                      std::uint32_t ordinal) {
  const std::string_view ext = extension_for(mime);
  std::string out = name ? clean(*name) : std::string();
  if (out.empty()) {
    out = std::string(fallback_stem(lower_type(mime))) + "-" + std::to_string(ordinal) + "." +
          std::string(ext.empty() ? std::string_view("bin") : ext);
    return out;
  }
  const auto dot = out.rfind('.');
  const bool has_extension = dot != std::string::npos && dot > 0 && dot + 1 < out.size();
  if (!has_extension && !ext.empty()) {
    out += '.';
    out += ext;
  }
  if (out.size() > kNameBytes) {
    // Keep the extension; shorten the stem.
    const auto last = out.rfind('.');
    std::string tail = last != std::string::npos && last > 0 && out.size() - last <= 16
                           ? out.substr(last)
                           : std::string();
    std::string stem = out.substr(0, out.size() - tail.size());
    cut(stem, kNameBytes - tail.size());
    out = stem + tail;
  }
  return out;
}

}  // namespace orvel_store::attach
