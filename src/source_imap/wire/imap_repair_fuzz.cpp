// Fuzzes the repairs and scanners with raw responses: never crash, scans end
// inside the bytes, and a rewrite happens only when a string needed it.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "source_imap/wire/repair.hpp"

namespace {

void require(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  using namespace source_imap::wire;
  const std::string_view raw(reinterpret_cast<const char*>(data), size);

  const Scan value = value_end(raw, raw.size());
  require(value.end <= raw.size());
  for (std::size_t p = 0; p < std::min<std::size_t>(raw.size(), 8); ++p) {
    const Scan s = string_end(raw, raw.size(), p);
    require(!s.complete || s.end <= raw.size());
  }
  if (auto st = repair_status(raw)) require(st->text.size() >= 3 && st->text.ends_with("..."));
  if (auto d = partial_literal(raw, 1024)) require(raw.size() <= 1024 && d->kind == Data::Kind::Fetch);
  if (auto out = requote(raw)) require(*out != raw);
  (void)repaired(raw);
  if (auto d = repaired_search(raw)) {
    for (uint32_t uid : d->uids) require(uid != 0);
  }
  return 0;
}
