#include "orvel_source/headers.hpp"

#include <algorithm>
#include <array>
#include <unordered_set>

#include "orvel_text/ascii.hpp"
#include "orvel_text/space.hpp"
#include "orvel_text/utf8.hpp"

namespace orvel_source {
namespace {

using orvel_text::append_lossy_utf8;
using orvel_text::trim_white_space;

// Appends the trimmed UTF-8 form of `bytes` to `out`, decoded in place.
void append_trimmed(std::string& out, std::string_view bytes) {
  const std::size_t at = out.size();
  append_lossy_utf8(out, bytes);
  const std::string_view added(out.data() + at, out.size() - at);
  const std::string_view kept = trim_white_space(added);
  if (kept.empty()) {
    out.resize(at);
    return;
  }
  const auto lead = static_cast<std::size_t>(kept.data() - added.data());
  out.resize(at + lead + kept.size());
  out.erase(at, lead);
}

std::string trimmed(std::string_view bytes) {
  std::string out;
  append_trimmed(out, bytes);
  return out;
}

// Where an address candidate is cut apart.
bool is_address_cut(char32_t c) {
  return c == '"' || c == ',' || c == ';' || c == '<' || c == '>' || orvel_text::is_white_space(c);
}

bool is_address_wrap(char c) { return c == '\'' || c == '(' || c == ')' || c == '[' || c == ']'; }

// Collects the distinct, bounded address list.
class Addresses {
 public:
  void take(std::string_view piece) {
    while (!piece.empty() && is_address_wrap(piece.front())) piece.remove_prefix(1);
    while (!piece.empty() && is_address_wrap(piece.back())) piece.remove_suffix(1);
    if (piece.size() > kAddressMaxBytes) return;
    const auto at = piece.find('@');
    if (at == std::string_view::npos || at == 0 || at + 1 == piece.size()) return;
    if (piece.find('@', at + 1) != std::string_view::npos) return;
    if (out_.size() >= kDeliveryLimit) return;
    std::string address = orvel_text::ascii_lower(piece);
    if (!seen_.insert(address).second) return;
    out_.push_back(std::move(address));
  }

  // Every piece of `value` between cut characters.
  void take_all(std::string_view value) {
    std::size_t start = 0, i = 0;
    while (i < value.size()) {
      const auto ch = orvel_text::decode(value, i);
      if (is_address_cut(ch.c)) {
        take(value.substr(start, i - start));
        start = i + ch.len;
      }
      i += ch.len;
    }
    take(value.substr(start));
  }

  std::vector<std::string> done() && { return std::move(out_); }

 private:
  std::vector<std::string> out_;
  std::unordered_set<std::string> seen_;
};

}  // namespace

HeaderFields header_fields(std::string_view raw) {
  HeaderFields out;
  std::size_t pos = 0;
  while (pos < raw.size()) {
    const std::size_t nl = raw.find('\n', pos);
    std::string_view line =
        nl == std::string_view::npos ? raw.substr(pos) : raw.substr(pos, nl - pos);
    pos = nl == std::string_view::npos ? raw.size() : nl + 1;
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) break;

    if (line.front() == ' ' || line.front() == '\t') {
      if (out.empty()) continue;
      std::string& value = out.back().second;
      value += ' ';
      append_trimmed(value, line);
      continue;
    }
    // ':' is ASCII, so splitting the bytes before decoding gives the same
    // halves as splitting the decoded line.
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    out.emplace_back(trimmed(line.substr(0, colon)), trimmed(line.substr(colon + 1)));
  }
  return out;
}

DeliveryHeaders delivery_order(const HeaderFields& fields) {
  // Groups in visiting order; Delivered-To is visited from the last field up.
  static constexpr std::array<std::string_view, 5> kNames = {
      "Delivered-To", "X-Forwarded-For", "X-Forwarded-To", "X-Original-To", "Bcc"};
  std::array<std::vector<std::string_view>, kNames.size()> groups;
  for (const auto& [name, value] : fields) {
    for (std::size_t g = 0; g < kNames.size(); ++g) {
      if (orvel_text::ascii_iequals(name, kNames[g])) {
        groups[g].push_back(value);
        break;
      }
    }
  }

  DeliveryHeaders out;
  Addresses addresses;
  for (auto it = groups[0].rbegin(); it != groups[0].rend(); ++it) addresses.take_all(*it);
  for (std::size_t g = 1; g < groups.size(); ++g) {
    for (std::string_view value : groups[g]) addresses.take_all(value);
  }
  out.addresses = std::move(addresses).done();

  const std::size_t kept = std::min(groups[0].size(), kDeliveryLimit);
  out.delivered_to.reserve(kept);
  for (std::size_t k = 0; k < kept; ++k) out.delivered_to.emplace_back(groups[0][k]);
  return out;
}

}  // namespace orvel_source
