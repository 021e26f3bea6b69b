#include "orvel_api/accounts_setup.hpp"

namespace orvel_api::accounts {
namespace {

int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<TestedImap> TestedImap::parse(std::string_view text) {
  if (text.size() != 36) return std::nullopt;
  TestedImap out;
  size_t b = 0;
  for (size_t i = 0; i < 36;) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i] != '-') return std::nullopt;
      ++i;
      continue;
    }
    int hi = hex(text[i]);
    int lo = hex(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.uuid[b++] = static_cast<uint8_t>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

std::string TestedImap::text() const {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kDigits[uuid[i] >> 4];
    out += kDigits[uuid[i] & 15];
  }
  return out;
}

std::string describe_string(std::string_view s) {
  std::string out = "string ";
  orvel_core::json::append_debug_quoted(out, s);
  return out;
}

void json_debug(std::string& out, const TestedImap& id) {
  out += "TestedImap(";
  out += id.text();
  out += ')';
}

}  // namespace orvel_api::accounts
