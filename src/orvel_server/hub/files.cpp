#include "orvel_server/hub/files.hpp"

#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <iterator>
#include <system_error>

#include "orvel_text/control.hpp"
#include "orvel_text/space.hpp"
#include "orvel_text/utf8.hpp"

namespace orvel_server::hub {

namespace {

// Text without control characters and, when asked, without slashes; then
// trimmed of white space at both ends.
std::string cleaned(std::string_view text, bool slashes, std::string_view otherwise) {
  std::string out(text);
  // Bytes that are no UTF-8 on their own can meet across a removed character
  // and make a control character, so the removal runs until nothing changes.
  for (bool changed = true; changed;) {
    std::string next;
    next.reserve(out.size());
    for (std::size_t i = 0; i < out.size();) {
      const orvel_text::Decoded d = orvel_text::decode(out, i);
      const bool drop = orvel_text::is_control(d.c) || (slashes && (d.c == U'/' || d.c == U'\\'));
      if (!drop) next.append(out, i, d.len);
      i += d.len;
    }
    changed = next.size() != out.size();
    out = std::move(next);
  }
  std::string_view trimmed = orvel_text::trim_white_space(out);
  if (trimmed.empty()) return std::string(otherwise);
  return std::string(trimmed);
}

std::optional<std::string> new_id() {
  std::array<unsigned char, 16> raw{};
  if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1) return std::nullopt;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id;
  id.reserve(raw.size() * 2);
  for (unsigned char b : raw) {
    id.push_back(kHex[b >> 4]);
    id.push_back(kHex[b & 0xF]);
  }
  return id;
}

std::optional<std::uint64_t> size_of(const Content& c) {
  if (const auto* b = std::get_if<Content::Bytes>(&c.v)) return b->bytes.size();
  std::error_code ec;
  const auto n = std::filesystem::file_size(std::get<Content::Path>(c.v).path, ec);  // follows links
  if (ec) return std::nullopt;
  return static_cast<std::uint64_t>(n);
}

// The whole file, or nothing when it cannot be read or has grown too large.
std::optional<std::string> read_whole(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string out;
  std::array<char, 65536> buf{};
  while (in) {
    in.read(buf.data(), buf.size());
    out.append(buf.data(), static_cast<std::size_t>(in.gcount()));
    if (out.size() > kLargestFile) return std::nullopt;
  }
  if (in.bad()) return std::nullopt;
  return out;
}

std::uint64_t sum_of(const std::vector<Entry>& entries) {
  std::uint64_t total = 0;
  for (const auto& e : entries) total += e.size;
  return total;
}

}  // namespace

std::string clean_name(std::string_view name) { return cleaned(name, true, "file"); }
std::string clean_mime(std::string_view mime) { return cleaned(mime, false, "application/octet-stream"); }

Files::Files(Clock now) : now_(std::move(now)) {}

std::optional<std::string> Files::put(std::string_view name, std::string_view mime, Content content) {
  const auto size = size_of(content);
  if (!size || *size > kLargestFile) return std::nullopt;
  auto id = new_id();
  if (!id) return std::nullopt;
  const auto at = now_();
  Entry entry{std::move(content), *id, clean_name(name), clean_mime(mime), at + kFileLifetime, *size};
  std::vector<Entry> expired;  // freed once the lock is released
  auto st = state_.lock();
  auto live_end = std::stable_partition(st->entries.begin(), st->entries.end(),
                                        [&](const Entry& e) { return at < e.expires; });
  expired.assign(std::make_move_iterator(live_end), std::make_move_iterator(st->entries.end()));
  st->entries.erase(live_end, st->entries.end());
  st->total = sum_of(st->entries);
  const std::uint64_t room = kLargestTotal - std::min(st->total, kLargestTotal);
  if (*size > room) return std::nullopt;
  st->total += *size;
  st->entries.push_back(std::move(entry));
  return id;
}

std::optional<Taken> Files::take(std::string_view id) {
  const auto at = now_();
  std::optional<Entry> found;
  std::vector<Entry> dropped;
  {
    auto st = state_.lock();
    std::vector<Entry> kept;
    kept.reserve(st->entries.size());
    for (auto& e : st->entries) {
      if (!(at < e.expires)) {
        dropped.push_back(std::move(e));
      } else if (!found && e.id == id) {
        found.emplace(std::move(e));
      } else {
        kept.push_back(std::move(e));
      }
    }
    st->entries = std::move(kept);
    st->total = sum_of(st->entries);
  }
  if (!found) return std::nullopt;
  if (auto* b = std::get_if<Content::Bytes>(&found->content.v))
    return Taken{std::move(found->name), std::move(found->mime), std::move(b->bytes)};
  auto bytes = read_whole(std::get<Content::Path>(found->content.v).path);
  if (!bytes) return std::nullopt;
  return Taken{std::move(found->name), std::move(found->mime), std::move(*bytes)};
}

}  // namespace orvel_server::hub
