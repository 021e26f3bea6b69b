#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "orvel_core/json/writer.hpp"
#include "orvel_store/repl.hpp"

namespace orvel_store::repl {

namespace {

using orvel_core::Err;

constexpr std::size_t kChunk = 65'536;      // JSON gathered before it is compressed
constexpr std::size_t kInputStep = 32'768;  // packed bytes handed to the inflater at once

Error invalid(Kept text) { return Error(Error::Invalid{text}); }

// A raw DEFLATE stream being written into `out`.
class Deflater {
 public:
  explicit Deflater(std::string& out) : out_(out) {
    ok_ = deflateInit2(&z_, 1, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) == Z_OK;
  }
  ~Deflater() {
    if (ok_) deflateEnd(&z_);
  }
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;

  bool ok() const { return ok_; }
  bool feed(std::string_view in, bool last) {
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z_.avail_in = static_cast<uInt>(in.size());
    const int flush = last ? Z_FINISH : Z_NO_FLUSH;
    for (;;) {
      unsigned char buf[16'384];
      z_.next_out = buf;
      z_.avail_out = sizeof buf;
      const int rc = deflate(&z_, flush);
      if (rc == Z_STREAM_ERROR) return false;
      out_.append(reinterpret_cast<const char*>(buf), sizeof buf - z_.avail_out);
      if (last ? rc == Z_STREAM_END : (z_.avail_in == 0 && z_.avail_out != 0)) return true;
      if (rc != Z_OK && rc != Z_BUF_ERROR) return false;
    }
  }

 private:
  std::string& out_;
  z_stream z_{};
  bool ok_ = false;
};

}  // namespace

orvel_core::Result<std::string, Error> Page::pack() const {
  std::string packed;
  Deflater z(packed);
  if (!z.ok()) return Err(Error::io(ENOMEM, "the page compressor could not start"));
  // Everything but the items as the record layer writes it, which ends in
  // an empty "items" array; the items then follow it one by one, so the
  // page's whole text is never held at once.
  Page top{term, after, seed, resume, atomic, to, head, caught_up, {}};
  std::string json;
  json.reserve(kChunk + 4'096);
  orvel_core::json::append_text(json, top);
  constexpr std::string_view kNoItems = "[]}";
  if (!json.ends_with(kNoItems)) return Err(invalid("invalid page"));
  json.resize(json.size() - kNoItems.size());
  json += '[';
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) json += ',';
    orvel_core::json::append_text(json, items[i]);
    if (json.size() >= kChunk) {
      if (!z.feed(json, false)) return Err(Error::io(EIO, "the page could not be compressed"));
      json.clear();
    }
  }
  json += "]}";
  if (!z.feed(json, true)) return Err(Error::io(EIO, "the page could not be compressed"));
  return packed;
}

orvel_core::Result<Page, Error> Page::unpack(std::string_view bytes, uint64_t limit) {
  z_stream z{};
  if (inflateInit2(&z, -15) != Z_OK) return Err(Error::io(ENOMEM, "the page inflater could not start"));
  struct End {
    z_stream& z;
    ~End() { inflateEnd(&z); }
  } end{z};
  // Output beyond the limit is never kept: one byte past it is enough to
  // know the page is too large.
  const uint64_t room = limit == std::numeric_limits<uint64_t>::max() ? limit : limit + 1;
  std::string json;
  std::size_t fed = 0;
  bool ended = false;
  bool full = false;  // the last call filled its output and may have more
  while (!ended) {
    if (z.avail_in == 0 && !full) {
      if (fed == bytes.size()) break;
      const std::size_t step = std::min(kInputStep, bytes.size() - fed);
      z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data() + fed));
      z.avail_in = static_cast<uInt>(step);
      fed += step;
    }
    if (json.size() >= room) break;
    const std::size_t grow = static_cast<std::size_t>(std::min<uint64_t>(room - json.size(), kChunk));
    const std::size_t had = json.size();
    json.resize(had + grow);
    z.next_out = reinterpret_cast<Bytef*>(json.data() + had);
    z.avail_out = static_cast<uInt>(grow);
    const int rc = inflate(&z, Z_NO_FLUSH);
    full = z.avail_out == 0;
    json.resize(had + (grow - z.avail_out));
    if (rc == Z_STREAM_END) ended = true;
    else if (rc != Z_OK && !(rc == Z_BUF_ERROR && z.avail_in == 0)) return Err(invalid("deflated page"));
  }
  if (json.size() > limit) return Err(invalid("page size"));
  if (!ended) {
    // Cut off at the limit with the stream not finished, or the input ended
    // before the stream did.
    if (json.size() >= room) return Err(invalid("page size"));
    return Err(invalid("deflated page"));
  }
  if (z.avail_in != 0 || fed != bytes.size()) return Err(invalid("page size"));
  // Peer bytes: every key and string is checked for UTF-8 as it is read.
  auto page = orvel_core::json::from_bytes<Page>(json);
  if (!page) return Err(invalid("invalid page"));
  return std::move(*page);
}

uint64_t account_hash(std::string_view account) {
  uint64_t h = 14695981039346656037ULL;
  for (const char c : account) {
    h ^= static_cast<unsigned char>(c);
    h *= 1099511628211ULL;
  }
  return h;
}

SeedCursor SeedCursor::fresh(std::string_view account, uint64_t term, uint64_t head) {
  SeedCursor c;
  c.account = account_hash(account);
  c.term = term;
  c.upper = head;
  return c;
}

}  // namespace orvel_store::repl
