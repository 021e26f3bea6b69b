#include "orvel_mail/smtp_bytes.hpp"

#include "orvel_text/ascii.hpp"
#include "orvel_text/utf8.hpp"

namespace orvel_mail {

namespace {

bool is_bcc(std::string_view line) {
  return line.size() >= 4 && line[3] == ':' && orvel_text::ascii_iequals(line.substr(0, 3), "bcc");
}

}  // namespace

std::optional<std::string> smtp_bytes(std::string_view raw) {
  if (raw.size() < 4) return std::nullopt;
  const std::size_t end = raw.find("\r\n\r\n");
  if (end == std::string_view::npos) return std::nullopt;
  const std::string_view header = raw.substr(0, end);
  if (!orvel_text::valid_utf8(header)) return std::nullopt;

  std::string out;
  out.reserve(raw.size());
  bool dropping = false;
  for (std::size_t at = 0; at <= header.size();) {
    std::size_t next = header.find("\r\n", at);
    if (next == std::string_view::npos) next = header.size();
    const std::string_view line = header.substr(at, next - at);
    const bool continuation = !line.empty() && (line[0] == ' ' || line[0] == '\t');
    if (!continuation) dropping = is_bcc(line);
    if (!dropping) {
      out += line;
      out += "\r\n";
    }
    at = next + 2;
  }
  out += raw.substr(end + 2);
  return out;
}

}  // namespace orvel_mail
