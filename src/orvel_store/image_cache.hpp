#pragma once

// The profile's on-disk cache of remote images: one file per image address
// in cache/images under the profile folder, named by the lower-case hex
// SHA-256 of the address, with the pictures' sizes in dims.tsv beside them,
// kept within 128 MiB and 4096 images by dropping the oldest. And what the
// cache reads of image bytes: the kind and the size in pixels. The cache may
// be used from any thread; writes are serialised inside it.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace orvel_store::image_cache {

struct Dimensions {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const Dimensions&) const = default;
};

// Width and height from the header of a PNG, GIF, JPEG, WebP or BMP picture.
std::optional<Dimensions> image_size(std::string_view bytes);
// A picture of one of those kinds whose size can be read.
bool is_picture(std::string_view bytes);
// A side of 0 or above 16,384 pixels, more than 16,777,216 pixels in all, or
// a size that cannot be read.
bool image_too_large(std::string_view bytes);

class ImageDiskCache {
 public:
  static constexpr std::uint64_t kMaxBytes = 134217728;
  static constexpr std::size_t kMaxImages = 4096;

  // Never fails: a folder that cannot be made makes every put fail.
  static std::shared_ptr<ImageDiskCache> open(const std::filesystem::path& profile);

  bool contains(std::string_view url) const;
  // Stores the image under its address, replacing an older copy, and drops
  // the oldest images while the cache is over its limits; whether it was
  // stored.
  bool put(std::string_view url, std::string_view bytes, std::optional<Dimensions> dims);
  // The stored size of an image, when known.
  std::optional<Dimensions> dimensions(std::string_view url) const;
  // The file an address is kept in.
  std::filesystem::path file_for(std::string_view url) const;

  explicit ImageDiskCache(std::filesystem::path folder);

 private:
  void write_dims();

  std::filesystem::path folder_;
  mutable std::mutex mu_;
  std::map<std::string, Dimensions, std::less<>> dims_;  // by file name
};

}  // namespace orvel_store::image_cache
