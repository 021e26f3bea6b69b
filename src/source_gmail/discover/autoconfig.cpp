#include "source_gmail/discover/autoconfig.hpp"

#include <charconv>
#include <string>

#include "orvel_text/ascii.hpp"
#include "orvel_text/without_controls.hpp"
#include "orvel_text/space.hpp"

namespace source_gmail::discover {
namespace autoconfig {
namespace {

using orvel_api::provider::Security;
using orvel_api::provider::UsernameForm;

constexpr std::size_t kDisplayNameChars = 80;

std::optional<std::uint16_t> port_of(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text)
    if (c < '0' || c > '9') return std::nullopt;
  unsigned long v = 0;
  // Leading zeros may run long; only the value counts.
  while (text.size() > 1 && text.front() == '0') text.remove_prefix(1);
  if (text.size() > 5) return std::nullopt;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc{} || end != text.data() + text.size() || v > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(v);
}

std::string display_of(std::string_view text) { return orvel_text::without_controls(text, kDisplayNameChars); }

}  // namespace

std::optional<std::string_view> tag(std::string_view text, std::string_view name) {
  const std::string open = "<" + std::string(name);
  const std::size_t start = text.find(open);
  if (start == std::string_view::npos) return std::nullopt;
  const std::size_t gt = text.find('>', start);
  if (gt == std::string_view::npos) return std::nullopt;
  const std::string close = "</" + std::string(name) + ">";
  const std::size_t end = text.find(close, gt + 1);
  if (end == std::string_view::npos) return std::nullopt;
  return orvel_text::trim_white_space(text.substr(gt + 1, end - gt - 1));
}

std::vector<std::string_view> blocks(std::string_view text, std::string_view name, std::string_view kind) {
  const std::string open = "<" + std::string(name);
  const std::string close = "</" + std::string(name) + ">";
  const std::string type = "type=\"" + std::string(kind) + "\"";
  std::vector<std::string_view> out;
  std::string_view rest = text;
  for (;;) {
    const std::size_t start = rest.find(open);
    if (start == std::string_view::npos) break;
    const std::size_t gt = rest.find('>', start);
    if (gt == std::string_view::npos) break;
    const std::size_t end = rest.find(close, gt + 1);
    if (end == std::string_view::npos) break;
    if (rest.substr(start, gt - start).find(type) != std::string_view::npos)
      out.push_back(rest.substr(gt + 1, end - gt - 1));
    rest.remove_prefix(end + close.size());
  }
  return out;
}

std::optional<ServerSetting> setting(std::string_view block) {
  auto host = tag(block, "hostname");
  if (!host || host->empty()) return std::nullopt;
  std::string h(*host);
  orvel_text::ascii_lower_in_place(h);
  if (h.find_first_of(" %/") != std::string::npos) return std::nullopt;

  auto port_text = tag(block, "port");
  if (!port_text || port_text->empty()) return std::nullopt;
  auto port = port_of(*port_text);
  if (!port) return std::nullopt;

  auto socket = tag(block, "socketType");
  if (!socket) return std::nullopt;
  using orvel_text::ascii_iequals;
  Security security;
  if (ascii_iequals(*socket, "SSL") || ascii_iequals(*socket, "TLS")) {
    security = Security::Implicit;
  } else if (ascii_iequals(*socket, "STARTTLS")) {
    security = Security::Starttls;
  } else {
    return std::nullopt;
  }

  const std::string_view user = tag(block, "username").value_or("%EMAILADDRESS%");
  UsernameForm username;
  if (user == "%EMAILLOCALPART%") {
    username = UsernameForm::LocalPart{};
  } else if (user == "%EMAILADDRESS%") {
    username = UsernameForm::Address{};
  } else {
    username = UsernameForm::Literal{std::string(user)};
  }
  return ServerSetting{std::move(h), *port, security, std::move(username)};
}

}  // namespace autoconfig

std::optional<AutoconfigSettings> parse_autoconfig(std::string_view document) {
  if (document.find("<clientConfig") == std::string_view::npos) return std::nullopt;
  AutoconfigSettings out;
  if (auto name = autoconfig::tag(document, "displayName")) out.display_name = autoconfig::display_of(*name);
  for (auto block : autoconfig::blocks(document, "incomingServer", "imap"))
    if (auto s = autoconfig::setting(block)) out.imap.push_back(std::move(*s));
  for (auto block : autoconfig::blocks(document, "outgoingServer", "smtp"))
    if (auto s = autoconfig::setting(block)) out.smtp.push_back(std::move(*s));
  if (out.imap.empty()) return std::nullopt;
  return out;
}

}  // namespace source_gmail::discover
