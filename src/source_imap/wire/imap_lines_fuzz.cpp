// Fuzzes the ESEARCH, inventory FETCH and Gmail line parsers: never crash,
// and keep their bounds (3 UIDs, 100000 sorted UIDs, 63 items, non-zero ids).

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "source_imap/wire/lines.hpp"

namespace {

void require(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  using namespace source_imap::wire;
  const std::string_view raw(reinterpret_cast<const char*>(data), size);

  if (auto d = esearch_uids(raw)) require(d->uids.size() <= 3);
  if (auto d = inventory_esearch(raw)) {
    require(d->uids.size() <= 100000);
    require(std::adjacent_find(d->uids.begin(), d->uids.end(), std::greater_equal<>()) == d->uids.end());
    require(std::find(d->uids.begin(), d->uids.end(), 0u) == d->uids.end());
  }
  InventoryFetch f = inventory_fetch(raw);
  if (f.data) require(f.data->kind == Data::Kind::Fetch && f.data->items.size() <= 63);
  if (auto m = gmail_fetch(raw)) require(m->uid != 0 && m->msgid != 0 && m->thrid != 0);
  return 0;
}
