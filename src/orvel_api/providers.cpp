#include "orvel_api/providers.hpp"

#include <algorithm>
#include <cstdlib>
#include <string>

#include "orvel_text/ascii.hpp"
#include "orvel_text/space.hpp"

namespace orvel_api::providers {
namespace {

// The text a lookup searches for: white space around it and every trailing
// "." removed.
std::string_view key_of(std::string_view text) {
  text = orvel_text::trim_white_space(text);
  while (text.ends_with('.')) text.remove_suffix(1);
  return text;
}

// Byte order of `row` against `key`, with the key's ASCII capitals folded.
int compare_folded(std::string_view row, std::string_view key) {
  const std::size_t n = std::min(row.size(), key.size());
  for (std::size_t i = 0; i < n; ++i) {
    const auto a = static_cast<unsigned char>(row[i]);
    const auto b = static_cast<unsigned char>(orvel_text::ascii_lower(key[i]));
    if (a != b) return a < b ? -1 : 1;
  }
  if (row.size() == key.size()) return 0;
  return row.size() < key.size() ? -1 : 1;
}

}  // namespace

std::optional<std::uint16_t> find_domain(std::span<const DomainRow> rows, std::string_view domain) {
  const std::string_view key = key_of(domain);
  if (key.empty()) return std::nullopt;
  auto it = std::lower_bound(rows.begin(), rows.end(), key,
                             [](const DomainRow& row, std::string_view k) { return compare_folded(row.domain, k) < 0; });
  if (it == rows.end() || compare_folded(it->domain, key) != 0) return std::nullopt;
  return it->provider;
}

std::optional<std::pair<MxMatch, std::uint16_t>> find_mx(std::span<const MxRow> rows, std::string_view host,
                                                          std::size_t providers) {
  const std::string whole = orvel_text::ascii_lower(key_of(host));
  std::string_view key = whole;
  while (!key.empty()) {
    auto it = std::lower_bound(rows.begin(), rows.end(), key,
                               [](const MxRow& row, std::string_view k) { return row.suffix < k; });
    if (it != rows.end() && it->suffix == key) {
      if (it->kind == MxMatch::Shared || it->provider >= providers) return std::nullopt;
      return std::pair{it->kind, it->provider};
    }
    const auto dot = key.find('.');
    if (dot == std::string_view::npos) break;
    key.remove_prefix(dot + 1);
  }
  return std::nullopt;
}

const Provider* by_domain(std::string_view domain) {
  const auto index = find_domain(DOMAINS, domain);
  if (!index || *index >= PROVIDERS.size()) return nullptr;
  return &PROVIDERS[*index];
}

std::optional<std::pair<MxMatch, const Provider*>> by_mx(std::string_view host) {
  const auto found = find_mx(MX, host, PROVIDERS.size());
  if (!found) return std::nullopt;
  return std::pair{found->first, &PROVIDERS[found->second]};
}

}  // namespace orvel_api::providers

namespace orvel_api::provider {

bool google_sign_in_offered() {
  // A function-local static: initialised once, other first callers wait.
  static const bool OFFERED = [] {
    const char* value = std::getenv("TOVRA_GOOGLE_SIGN_IN");
    return value != nullptr && std::string_view(value) == "1";
  }();
  return OFFERED;
}

}  // namespace orvel_api::provider
