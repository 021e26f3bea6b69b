#include "orvel_store/search_rows.hpp"

#include "orvel_core/json/json.hpp"
#include "orvel_core/unicode.hpp"
#include "orvel_store/search_fold.hpp"

namespace orvel_store::search {

std::string vocab_upper(std::string_view head) {
  std::string up(head);
  while (!up.empty() && static_cast<unsigned char>(up.back()) == 0xFF) up.pop_back();
  if (!up.empty()) up.back() = static_cast<char>(static_cast<unsigned char>(up.back()) + 1);
  return up;
}

std::set<std::string, std::less<>> own_address_set(const std::vector<std::string>& addresses) {
  std::set<std::string, std::less<>> out;
  for (const auto& a : addresses) out.insert(lowercase(orvel_core::unicode::trim(a)));
  return out;
}

std::set<std::string, std::less<>> own_name_words(const std::vector<std::string>& names) {
  std::set<std::string, std::less<>> out;
  for (const auto& name : names) {
    const auto ps = pieces(name);
    if (ps.size() > 2) continue;
    for (std::string_view p : ps) {
      std::string folded;
      for (std::size_t i = 0; i < p.size();) {
        const auto d = orvel_core::unicode::decode(p, i);
        orvel_core::unicode::append_utf8(folded, ranges_fold(d.c));
        i += d.len;
      }
      out.insert(std::move(folded));
    }
  }
  return out;
}

std::string waiting_key(std::string_view account, std::string_view conversation) {
  std::string out(account);
  out += '\x1f';
  out += conversation;
  return out;
}

std::string waiting_keys(
    const std::vector<std::tuple<std::string, std::string, std::int64_t>>& rows) {
  std::vector<std::string> keys;
  keys.reserve(rows.size());
  for (const auto& [account, conversation, ms] : rows) {
    keys.push_back(waiting_key(account, conversation));
  }
  return orvel_core::json::to_text(keys);
}

Variants variant_pairs(const std::vector<std::tuple<std::string, Variant, std::int64_t>>& found) {
  Variants out;
  out.reserve(found.size());
  for (const auto& [term, kind, count] : found) out.emplace_back(term, kind);
  return out;
}

}  // namespace orvel_store::search
