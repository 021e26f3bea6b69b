// Fuzzes the check of a seed cursor a follower hands back: any bytes give a
// cursor or a refusal, and a cursor taken back is exactly the text this lead
// would write for it, within the bounds of its seed.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "orvel_store/repl.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using orvel_store::repl::SeedCursor;
  using orvel_store::repl::SeedPhase;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  constexpr std::uint64_t kTerm = 3;
  constexpr std::uint64_t kHead = 1000;
  auto cursor = SeedCursor::read(text, "g", kTerm, kHead);
  if (!cursor) return 0;
  auto again = orvel_store::repl::json(*cursor);
  if (!again || *again != text || text.size() > 256) std::abort();
  if (cursor->version != 1 || cursor->term != kTerm || cursor->upper > kHead || cursor->seq < 0 ||
      cursor->remaining > orvel_store::repl::kSeedBodyBytes)
    std::abort();
  if (cursor->phase == SeedPhase::Receipts && cursor->date != orvel_store::repl::kNoRowYet) std::abort();
  // The same text is no cursor of another account or once the head has
  // fallen below its upper mark.
  if (SeedCursor::read(text, "h", kTerm, kHead)) std::abort();
  if (cursor->upper > 0 && SeedCursor::read(text, "g", kTerm, cursor->upper - 1)) std::abort();
  return 0;
}
