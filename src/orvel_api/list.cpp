#include "orvel_api/list.hpp"

#include <string_view>

namespace orvel_api::list {
namespace {

// "%" first, so that the escapes of ":" and "/" are not escaped again.
void append_escaped(std::string& out, std::string_view text) {
  for (char c : text) {
    switch (c) {
      case '%':
        out += "%25";
        break;
      case ':':
        out += "%3A";
        break;
      case '/':
        out += "%2F";
        break;
      default:
        out += c;
    }
  }
}

}  // namespace

std::string Key::row_key() const {
  std::string out = "thread:";
  out.reserve(out.size() + account.size() + id.size() + 1);
  append_escaped(out, account);
  out += ':';
  append_escaped(out, id);
  return out;
}

}  // namespace orvel_api::list

std::size_t std::hash<orvel_api::list::Key>::operator()(
    const orvel_api::list::Key& k) const noexcept {
  const std::size_t a = std::hash<std::string>{}(k.account);
  const std::size_t b = std::hash<std::string>{}(k.id);
  // Not symmetric, so (x, y) and (y, x) hash apart.
  return a ^ (b + 0x9e3779b97f4a7c15ull + (a << 6) + (a >> 2));
}
