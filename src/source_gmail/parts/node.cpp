#include "source_gmail/parts/node.hpp"

#include "orvel_text/ascii.hpp"

namespace source_gmail::parts {

namespace {

using orvel_text::ascii_iequals;

bool starts_with_icase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && ascii_iequals(s.substr(0, prefix.size()), prefix);
}

}  // namespace

std::string_view trim_space(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

std::optional<std::string_view> Node::header(std::string_view name) const {
  for (const Header& h : headers)
    if (ascii_iequals(h.name, name)) return std::string_view(h.value);
  return std::nullopt;
}

std::optional<std::string_view> root_hint(const Node& node) {
  if (!node.filename || !node.filename->empty() || !node.parts.empty()) return std::nullopt;
  const Header* content_type = nullptr;
  for (const Header& h : node.headers) {
    if (!ascii_iequals(h.name, "Content-Type")) continue;
    if (content_type != nullptr) return std::nullopt;  // two of them
    content_type = &h;
  }
  if (content_type == nullptr) return std::nullopt;
  std::string_view value = content_type->value;
  size_t semi = value.find(';');
  if (!ascii_iequals(trim_space(value.substr(0, semi)), node.mime_type)) return std::nullopt;
  while (semi != std::string_view::npos) {
    value.remove_prefix(semi + 1);
    semi = value.find(';');
    if (!starts_with_icase(trim_space(value.substr(0, semi)), "charset=")) return std::nullopt;
  }
  for (const Header& h : node.headers)
    if (ascii_iequals(h.name, "Content-Disposition") && !ascii_iequals(trim_space(h.value), "inline"))
      return std::nullopt;
  if (ascii_iequals(node.mime_type, "text/html")) return kRootHtml;
  if (ascii_iequals(node.mime_type, "text/plain")) return kRootPlain;
  return std::nullopt;
}

}  // namespace source_gmail::parts
