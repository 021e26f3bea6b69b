#include "source_imap/entry_id.hpp"

#include <limits>

namespace source_imap {

namespace {

template <class T>
std::optional<T> decimal(std::string_view text) noexcept {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  T value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const T digit = static_cast<T>(c - '0');
    if (value > (std::numeric_limits<T>::max() - digit) / 10) return std::nullopt;
    value = static_cast<T>(value * 10 + digit);
  }
  return value;
}

}  // namespace

std::optional<uint32_t> decimal_u32(std::string_view text) noexcept { return decimal<uint32_t>(text); }
std::optional<uint64_t> decimal_u64(std::string_view text) noexcept { return decimal<uint64_t>(text); }

std::string b64(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  out.reserve((bytes.size() * 4 + 2) / 3);
  std::size_t i = 0;
  const auto at = [&](std::size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(bytes[k])); };
  for (; i + 3 <= bytes.size(); i += 3) {
    const uint32_t n = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
    out.push_back(kAlphabet[n >> 18 & 63]);
    out.push_back(kAlphabet[n >> 12 & 63]);
    out.push_back(kAlphabet[n >> 6 & 63]);
    out.push_back(kAlphabet[n & 63]);
  }
  const std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    const uint32_t n = at(i) << 16;
    out.push_back(kAlphabet[n >> 18 & 63]);
    out.push_back(kAlphabet[n >> 12 & 63]);
  } else if (rest == 2) {
    const uint32_t n = at(i) << 16 | at(i + 1) << 8;
    out.push_back(kAlphabet[n >> 18 & 63]);
    out.push_back(kAlphabet[n >> 12 & 63]);
    out.push_back(kAlphabet[n >> 6 & 63]);
  }
  return out;
}

std::string folder_id(std::string_view account, std::string_view mailbox) {
  std::string id(account);
  id += ":box:";
  id += b64(mailbox);
  return id;
}

std::string entry_id(std::string_view folder, uint32_t uidvalidity, uint32_t uid) {
  std::string id(folder);
  id += ':';
  id += std::to_string(uidvalidity);
  id += ':';
  id += std::to_string(uid);
  return id;
}

std::string gmail_entry_id(std::string_view account, uint64_t msgid) {
  std::string id(account);
  id += ":gm:";
  id += std::to_string(msgid);
  return id;
}

std::string gmail_conversation_id(std::string_view account, uint64_t thrid) {
  std::string id(account);
  id += ":gmt:";
  id += std::to_string(thrid);
  return id;
}

std::optional<EntryParts> split_entry_id(std::string_view id) noexcept {
  const std::size_t last = id.rfind(':');
  if (last == std::string_view::npos || last == 0) return std::nullopt;
  const std::size_t second = id.rfind(':', last - 1);
  if (second == std::string_view::npos) return std::nullopt;
  const auto uidvalidity = decimal_u32(id.substr(second + 1, last - second - 1));
  const auto uid = decimal_u32(id.substr(last + 1));
  if (!uidvalidity || !uid) return std::nullopt;
  return EntryParts{id.substr(0, second), *uidvalidity, *uid};
}

std::optional<uint64_t> gmail_msgid(std::string_view account, std::string_view id) noexcept {
  if (id.size() <= account.size() + 4 || id.substr(0, account.size()) != account ||
      id.substr(account.size(), 4) != ":gm:") {
    return std::nullopt;
  }
  return decimal_u64(id.substr(account.size() + 4));
}

}  // namespace source_imap
