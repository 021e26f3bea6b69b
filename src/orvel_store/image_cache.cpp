// The on-disk image cache and the picture headers it reads (image_cache.hpp).

#include "orvel_store/image_cache.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <system_error>
#include <vector>

namespace orvel_store::image_cache {

namespace {

constexpr std::string_view kDims = "dims.tsv";
constexpr std::uint32_t kLongestSide = 16384;
constexpr std::uint64_t kMostPixels = 16777216;

std::uint32_t be16(std::string_view b, std::size_t at) {
  return (static_cast<std::uint32_t>(static_cast<unsigned char>(b[at])) << 8) |
         static_cast<unsigned char>(b[at + 1]);
}
std::uint32_t le16(std::string_view b, std::size_t at) {
  return (static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8) |
         static_cast<unsigned char>(b[at]);
}
std::uint32_t be32(std::string_view b, std::size_t at) { return (be16(b, at) << 16) | be16(b, at + 2); }
std::uint32_t le24(std::string_view b, std::size_t at) {
  return le16(b, at) | (static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 2])) << 16);
}
std::uint32_t le32(std::string_view b, std::size_t at) { return le16(b, at) | (le16(b, at + 2) << 16); }

std::optional<Dimensions> jpeg_size(std::string_view b) {
  std::size_t i = 2;
  while (i + 4 <= b.size()) {
    if (static_cast<unsigned char>(b[i]) != 0xFF) return std::nullopt;
    const auto marker = static_cast<unsigned char>(b[i + 1]);
    if (marker == 0xFF) {  // fill byte
      ++i;
      continue;
    }
    if (marker == 0xD8 || marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {
      i += 2;
      continue;
    }
    const std::uint32_t len = be16(b, i + 2);
    if (len < 2) return std::nullopt;
    const bool frame = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
    if (frame) {
      if (i + 9 > b.size()) return std::nullopt;
      return Dimensions{be16(b, i + 7), be16(b, i + 5)};
    }
    i += 2 + len;
  }
  return std::nullopt;
}

std::string sha256_hex(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(text.data(), text.size(), digest, &n, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (unsigned int i = 0; i < n; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0xF]);
  }
  return out;
}

// Writes `bytes` to `path` through a temporary file beside it: the file
// holds the old bytes or the new ones, never a part.
bool replace_file(const std::filesystem::path& path, std::string_view bytes) {
  const auto tmp = path.string() + "." + std::to_string(::getpid()) + ".tmp";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = true;
  for (std::size_t at = 0; ok && at < bytes.size();) {
    const auto n = ::write(fd, bytes.data() + at, bytes.size() - at);
    if (n <= 0) ok = false;
    else at += static_cast<std::size_t>(n);
  }
  ok = ::fsync(fd) == 0 && ok;
  ok = ::close(fd) == 0 && ok;
  std::error_code ec;
  if (ok) std::filesystem::rename(tmp, path, ec);
  if (!ok || ec) {
    std::filesystem::remove(tmp, ec);
    return false;
  }
  return true;
}

bool is_image_name(const std::string& name) {
  return name.size() == 64 && name.find_first_not_of("0123456789abcdef") == std::string::npos;
}

}  // namespace

std::optional<Dimensions> image_size(std::string_view b) {
  if (b.size() >= 24 && b.starts_with("\x89PNG\r\n\x1a\n") && b.substr(12, 4) == "IHDR")
    return Dimensions{be32(b, 16), be32(b, 20)};
  if (b.size() >= 10 && (b.starts_with("GIF87a") || b.starts_with("GIF89a"))) return Dimensions{le16(b, 6), le16(b, 8)};
  if (b.size() >= 4 && static_cast<unsigned char>(b[0]) == 0xFF && static_cast<unsigned char>(b[1]) == 0xD8 &&
      static_cast<unsigned char>(b[2]) == 0xFF)
    return jpeg_size(b);
  if (b.size() >= 30 && b.starts_with("RIFF") && b.substr(8, 4) == "WEBP") {
    const auto chunk = b.substr(12, 4);
    if (chunk == "VP8 ") return Dimensions{le16(b, 26) & 0x3FFF, le16(b, 28) & 0x3FFF};
    if (chunk == "VP8L") {
      const std::uint32_t bits = le32(b, 21);
      return Dimensions{(bits & 0x3FFF) + 1, ((bits >> 14) & 0x3FFF) + 1};
    }
    if (chunk == "VP8X") return Dimensions{le24(b, 24) + 1, le24(b, 27) + 1};
    return std::nullopt;
  }
  if (b.size() >= 26 && b.starts_with("BM")) {
    const auto w = static_cast<std::int32_t>(le32(b, 18));
    const auto h = static_cast<std::int32_t>(le32(b, 22));
    auto side = [](std::int32_t v) {
      return v < 0 ? static_cast<std::uint32_t>(-static_cast<std::int64_t>(v)) : static_cast<std::uint32_t>(v);
    };
    return Dimensions{side(w), side(h)};
  }
  return std::nullopt;
}

bool is_picture(std::string_view bytes) { return image_size(bytes).has_value(); }

bool image_too_large(std::string_view bytes) {
  const auto d = image_size(bytes);
  if (!d) return true;
  if (d->width == 0 || d->height == 0 || d->width > kLongestSide || d->height > kLongestSide) return true;
  return static_cast<std::uint64_t>(d->width) * d->height > kMostPixels;
}

ImageDiskCache::ImageDiskCache(std::filesystem::path folder) : folder_(std::move(folder)) {
  std::ifstream in(folder_ / kDims);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string name;
    Dimensions d;
    if (std::getline(fields, name, '\t') && fields >> d.width >> d.height && is_image_name(name))
      dims_.insert_or_assign(std::move(name), d);
  }
}

std::shared_ptr<ImageDiskCache> ImageDiskCache::open(const std::filesystem::path& profile) {
  const auto folder = profile / "cache" / "images";
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  return std::make_shared<ImageDiskCache>(folder);
}

std::filesystem::path ImageDiskCache::file_for(std::string_view url) const { return folder_ / sha256_hex(url); }

bool ImageDiskCache::contains(std::string_view url) const {
  std::error_code ec;
  return std::filesystem::is_regular_file(file_for(url), ec);
}

std::optional<Dimensions> ImageDiskCache::dimensions(std::string_view url) const {
  std::lock_guard lock(mu_);
  const auto it = dims_.find(sha256_hex(url));
  if (it == dims_.end()) return std::nullopt;
  return it->second;
}

bool ImageDiskCache::put(std::string_view url, std::string_view bytes, std::optional<Dimensions> dims) {
  if (bytes.empty() || bytes.size() > kMaxBytes) return false;
  const std::string name = sha256_hex(url);
  std::lock_guard lock(mu_);
  if (!replace_file(folder_ / name, bytes)) return false;

  // The oldest images go first while the cache is over its limits; the one
  // just stored stays.
  struct Held {
    std::filesystem::file_time_type at;
    std::string name;
    std::uint64_t size;
  };
  std::vector<Held> held;
  std::uint64_t total = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(folder_, ec)) {
    std::string file = e.path().filename().string();
    if (!is_image_name(file)) continue;
    std::error_code fe;
    const auto size = e.file_size(fe);
    const auto at = e.last_write_time(fe);
    if (fe) continue;
    total += size;
    held.push_back({at, std::move(file), size});
  }
  std::sort(held.begin(), held.end(), [](const Held& a, const Held& b) { return a.at < b.at; });
  std::size_t count = held.size();
  for (const auto& h : held) {
    if (total <= kMaxBytes && count <= kMaxImages) break;
    if (h.name == name) continue;
    std::error_code re;
    if (std::filesystem::remove(folder_ / h.name, re)) {
      total -= h.size;
      --count;
      dims_.erase(h.name);
    }
  }
  if (dims)
    dims_.insert_or_assign(name, *dims);
  else
    dims_.erase(name);
  write_dims();
  return true;
}

void ImageDiskCache::write_dims() {
  std::string text;
  for (const auto& [name, d] : dims_)
    text += name + "\t" + std::to_string(d.width) + "\t" + std::to_string(d.height) + "\n";
  // The sizes are a help to the reader, not the images themselves: a failed
  // write leaves the older list.
  replace_file(folder_ / kDims, text);
}

}  // namespace orvel_store::image_cache
