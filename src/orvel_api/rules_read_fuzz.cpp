// Fuzzes the plain-English rule reader on any bytes: never crash; the same
// sentence reads the same twice; nothing read is empty or repeated; what is
// left unread is whole words with single spaces; a reading of UTF-8 text
// writes as JSON and reads back equal; matching the reading against a mail
// made of the same bytes never crashes. Inputs are cut at 64 KiB so one run
// stays short; the reader itself is linear in its input.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>
#include <variant>

#include "orvel_api/rules_match.hpp"
#include "orvel_api/rules_read.hpp"
#include "orvel_core/json/json.hpp"
#include "orvel_text/utf8.hpp"

namespace {

using namespace orvel_api::rules;

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "rules_read_fuzz: %s\n", what);
  std::abort();
}

constexpr std::size_t kMaxInput = 64 * 1024;

// Every text value is set, and no two entries are equal (the variant and the
// value's bytes).
template <class Sum>
void check_values(const std::vector<Sum>& list, const char* what) {
  std::set<std::string> seen;
  for (const auto& entry : list) {
    std::string key(1, static_cast<char>(entry.v.index()));
    std::visit(
        [&](const auto& x) {
          if constexpr (requires { x.value.size(); }) {
            if (x.value.empty()) die(what);
            key += x.value;
          } else if constexpr (requires { x.value; }) {
            key += static_cast<char>(x.value);
          }
        },
        entry.v);
    if (!seen.insert(std::move(key)).second) die("a condition or action read twice");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), std::min(size, kMaxInput));
  const Reading got = read(in);
  if (read(in) != got) die("two readings differ");
  check_values(got.when, "an empty condition value");
  check_values(got.then, "an empty action value");
  for (const auto& piece : got.unread) {
    if (piece.empty()) die("an empty unread piece");
    if (piece.front() == ' ' || piece.back() == ' ' || piece.find("  ") != std::string::npos)
      die("unread words not joined by single spaces");
  }
  for (const auto& c : got.when)
    if (const auto* to = std::get_if<Condition::To>(&c.v); to && to->value.find('@') == std::string::npos)
      die("a recipient without @");

  if (orvel_text::valid_utf8(in)) {
    auto back = orvel_core::json::from_text<Reading>(orvel_core::json::to_text(got));
    if (!back || *back != got) die("the reading does not come back from JSON");
  }

  Facts mail;
  const std::size_t half = in.size() / 2;
  mail.name = std::string(in.substr(0, half));
  mail.address = std::string(in.substr(half));
  mail.recipients = {mail.address, mail.name};
  mail.subject = std::string(in);
  mail.text = std::string(in.substr(0, std::min<std::size_t>(in.size(), 2000)));
  mail.list = size % 2 == 0;
  mail.attachment = size % 3 == 0;
  mail.kind = from_bundle(in);
  (void)matches(got.when, mail);
  return 0;
}
