#include "orvel_source/sending_domain.hpp"

#include <optional>

#include "orvel_source/headers.hpp"

namespace orvel_source {

namespace {

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// After the last "@" (all of it without one), trailing ">" removed, lower case.
std::string domain_of(std::string_view address) {
  if (const auto at = address.rfind('@'); at != std::string_view::npos) address.remove_prefix(at + 1);
  while (!address.empty() && address.back() == '>') address.remove_suffix(1);
  return ascii_lower(address);
}

std::optional<std::string> first_field(const HeaderFields& fields, std::string_view name) {
  for (const auto& [n, v] : fields)
    if (n.size() == name.size() && ascii_lower(n) == ascii_lower(name)) return v;
  return std::nullopt;
}

}  // namespace

std::string sending_domain_facts(std::string_view raw, std::string_view from) {
  std::string_view block = raw;
  if (raw.size() > 3)
    if (const auto end = raw.find("\r\n\r\n"); end != std::string_view::npos) block = raw.substr(0, end + 4);
  const auto fields = header_fields(block);
  const std::string own = domain_of(from);
  std::optional<std::string> return_path, sender, dkim;
  if (auto v = first_field(fields, "Return-Path")) return_path = domain_of(*v);
  if (auto v = first_field(fields, "Sender")) sender = domain_of(*v);
  if (auto v = first_field(fields, "DKIM-Signature")) {
    std::string_view rest = *v;
    for (;;) {
      const auto semi = rest.find(';');
      const auto part = trim(rest.substr(0, semi));
      if (part.starts_with("d=")) {
        dkim = ascii_lower(trim(part.substr(2)));
        break;
      }
      if (semi == std::string_view::npos) break;
      rest.remove_prefix(semi + 1);
    }
  }
  std::optional<std::string> via;
  if (sender && *sender != own) via = sender;
  else if (dkim && *dkim != own && !own.ends_with("." + *dkim)) via = dkim;
  std::string out = "return_path=";
  out += !return_path ? std::string("none") : *return_path == own ? std::string("same-domain") : "@" + *return_path;
  out += " sender=" + (sender ? "@" + *sender : std::string("none"));
  out += " dkim=" + (dkim ? "d=" + *dkim : std::string("none"));
  out += " via=" + (via ? "@" + *via : std::string("no"));
  return out;
}

}  // namespace orvel_source
