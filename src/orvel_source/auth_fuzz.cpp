// Fuzzes the Authentication-Results and DKIM-Signature readers with what any
// sender can put into a message: never crash, never read out of bounds, and
// keep the promised shape (bounded results, lower-case identifiers, answers
// that are the sender's registrable domain or a clean signing domain).

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "orvel_source/domain.hpp"
#include "orvel_source/headers.hpp"
#include "orvel_text/ascii.hpp"
#include "orvel_text/control.hpp"
#include "orvel_text/space.hpp"
#include "orvel_text/utf8.hpp"

namespace {

using namespace orvel_source;

void require(bool ok) {
  if (!ok) std::abort();
}

bool has_upper(std::string_view s) {
  for (char c : s) {
    if (c >= 'A' && c <= 'Z') return true;
  }
  return false;
}

bool clean_word(std::string_view w) {
  if (!orvel_text::valid_utf8(w)) return false;
  if (!w.empty() && (w.front() == '"' || w.back() == '"')) return false;
  for (std::size_t i = 0; i < w.size();) {
    const orvel_text::Decoded ch = orvel_text::decode(w, i);
    if (orvel_text::is_white_space(ch.c) || orvel_text::is_control(ch.c)) {
      return false;
    }
    if (ch.c == ';') return false;
    i += ch.len;
  }
  return true;
}

void check_parse(std::string_view value) {
  const auto parsed = domain::parse(value);
  if (!parsed) return;
  require(!parsed->authserv_id.empty() && !has_upper(parsed->authserv_id));
  require(orvel_text::valid_utf8(parsed->authserv_id));
  require(parsed->results.size() <= domain::kMaxResults);
  for (const auto& result : parsed->results) {
    require(!result.empty());
    for (const auto& word : result) require(clean_word(word));
  }
}

// The answer of `authenticated` can only ever be the sender's own domain.
void check_authenticated(const std::vector<std::string_view>& results, std::string_view sender,
                         const domain::Trust& trust) {
  const auto got = domain::authenticated(results, sender, trust);
  if (!got) return;
  const auto at = sender.rfind('@');
  require(at != std::string_view::npos);
  std::string_view host = sender.substr(at + 1);
  while (!host.empty() && host.back() == '>') host.remove_suffix(1);
  require(domain::registrable(host) == got);
}

void check_one_click(const std::vector<std::string_view>& signatures,
                     const std::vector<std::string_view>& results, const domain::Trust& trust) {
  const auto got = domain::one_click_signed(signatures, results, trust);
  if (!got) return;
  require(!got->empty() && got->back() != '.' && !has_upper(*got));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string_view raw(reinterpret_cast<const char*>(data), size);
  const domain::Trust anyone = [](std::string_view) { return true; };
  const domain::Trust ours = [](std::string_view id) {
    const auto d = domain::registrable(id);
    return d && *d == "example.net";
  };

  // The input as one field value, and split into a field, a signature and a
  // sender that never went through the header reader.
  check_parse(raw);
  const std::size_t third = size / 3;
  const std::vector<std::string_view> one = {raw.substr(0, 2 * third)};
  const std::vector<std::string_view> sigs = {raw.substr(third), raw};
  const std::string_view sender = raw.substr(2 * third);
  check_authenticated(one, sender, anyone);
  check_one_click(sigs, one, anyone);

  // The input as a header section, read the way a provider reads it.
  const HeaderFields fields = header_fields(raw);
  std::vector<std::string_view> results;
  std::vector<std::string_view> signatures;
  std::string_view from;
  for (const auto& [name, value] : fields) {
    if (orvel_text::ascii_iequals(name, "Authentication-Results")) {
      check_parse(value);
      results.push_back(value);
    } else if (orvel_text::ascii_iequals(name, "DKIM-Signature")) {
      signatures.push_back(value);
    } else if (orvel_text::ascii_iequals(name, "From")) {
      from = value;
    }
  }
  for (const auto* trust : {&anyone, &ours}) {
    check_authenticated(results, from, *trust);
    check_one_click(signatures, results, *trust);
  }
  return 0;
}
