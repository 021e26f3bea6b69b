#include "source_gmail/discover/tables.hpp"

#include <algorithm>

#include "orvel_text/ascii.hpp"
#include "orvel_text/space.hpp"

namespace source_gmail::discover {
namespace {

std::string_view key_of(std::string_view text) {
  text = orvel_text::trim_white_space(text);
  while (text.ends_with('.')) text.remove_suffix(1);
  return text;
}

}  // namespace

ProviderTables::ProviderTables(std::vector<ProviderRow> rows, std::vector<std::pair<std::string, std::size_t>> domains,
                               std::vector<MxEntry> mx)
    : rows_(std::move(rows)), domains_(std::move(domains)), mx_(std::move(mx)) {
  std::sort(domains_.begin(), domains_.end());
  std::sort(mx_.begin(), mx_.end(), [](const MxEntry& a, const MxEntry& b) { return a.suffix < b.suffix; });
}

const ProviderRow* ProviderTables::by_domain(std::string_view domain) const {
  const std::string key = orvel_text::ascii_lower(key_of(domain));
  if (key.empty()) return nullptr;
  auto it = std::lower_bound(domains_.begin(), domains_.end(), key,
                             [](const auto& row, const std::string& k) { return row.first < k; });
  if (it == domains_.end() || it->first != key || it->second >= rows_.size()) return nullptr;
  return &rows_[it->second];
}

std::optional<std::pair<const ProviderRow*, bool>> ProviderTables::by_mx(std::string_view host) const {
  const std::string whole = orvel_text::ascii_lower(key_of(host));
  std::string_view key = whole;
  for (;;) {
    auto it = std::lower_bound(mx_.begin(), mx_.end(), key,
                               [](const MxEntry& e, std::string_view k) { return e.suffix < k; });
    if (it != mx_.end() && it->suffix == key) {
      if (it->match == MxEntry::Match::Shared || it->row >= rows_.size()) return std::nullopt;
      return std::pair{&rows_[it->row], it->match == MxEntry::Match::Named};
    }
    const auto dot = key.find('.');
    if (dot == std::string_view::npos) return std::nullopt;
    key.remove_prefix(dot + 1);
  }
}

const ProviderTables& ProviderTables::built_in() {
  // The rows are the account inputs' to fill; until they are, every address
  // goes to the network.
  static const ProviderTables tables;
  return tables;
}

}  // namespace source_gmail::discover
