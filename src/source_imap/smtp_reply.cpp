#include "source_imap/smtp_reply.hpp"

#include <charconv>

#include "orvel_text/ascii.hpp"
#include "orvel_text/space.hpp"
#include "source_imap/facts/text.hpp"

namespace source_imap::smtp {

namespace {

ClientError unreadable(std::string text) {
  ClientError e;
  e.kind = ClientError::Kind::Unreadable;
  e.text = std::move(text);
  return e;
}

bool digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::optional<orvel_core::Result<Reply, ClientError>> take_reply(std::string_view in,
                                                                 std::size_t& used) {
  Reply r;
  std::size_t at = 0;
  for (std::size_t i = 0; i < kReplyLines; ++i) {
    const std::size_t lf = in.find('\n', at);
    if (lf == std::string_view::npos) {
      if (in.size() - at > kReplyLineLimit) return orvel_core::Err(unreadable("reply line too long"));
      return std::nullopt;
    }
    std::string_view s = in.substr(at, lf - at);
    at = lf + 1;
    if (!s.empty() && s.back() == '\r') s.remove_suffix(1);
    if (s.size() > kReplyLineLimit) return orvel_core::Err(unreadable("reply line too long"));
    if (s.size() < 3 || !digit(s[0]) || !digit(s[1]) || !digit(s[2]) ||
        (s.size() > 3 && s[3] != ' ' && s[3] != '-'))
      return orvel_core::Err(unreadable("unreadable reply"));
    const auto code =
        static_cast<std::uint16_t>((s[0] - '0') * 100 + (s[1] - '0') * 10 + (s[2] - '0'));
    if (i > 0 && code != r.code) return orvel_core::Err(unreadable("unreadable reply"));
    r.code = code;
    r.lines.push_back(facts::text(s.size() > 4 ? s.substr(4) : std::string_view{}));
    if (s.size() <= 3 || s[3] == ' ') {
      used = at;
      return orvel_core::Result<Reply, ClientError>(std::move(r));
    }
  }
  return orvel_core::Err(unreadable("reply too long"));
}

std::optional<std::uint64_t> size_in(const Reply& ehlo) {
  for (const auto& line : ehlo.lines) {
    const auto words = orvel_text::split_white_space(line);
    if (words.size() < 2 || words[0].size() != 4 || !orvel_text::ascii_iequals(words[0], "SIZE"))
      continue;
    std::string_view n = words[1];
    if (n.starts_with('+')) n.remove_prefix(1);
    if (n.empty() || !digit(n[0])) continue;
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(n.data(), n.data() + n.size(), value);
    if (ec != std::errc{} || end != n.data() + n.size()) continue;
    if (value > 0) return value;
  }
  return std::nullopt;
}

}  // namespace source_imap::smtp
