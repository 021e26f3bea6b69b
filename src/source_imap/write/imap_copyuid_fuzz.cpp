// Fuzzes the COPYUID reader and the X-GM-LABELS quoting: never crash, keep
// every range ascending, answer every position within a set and none past
// it, and quote labels so they read back as one word.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include "source_imap/write/apply.hpp"
#include "source_imap/write/copyuid.hpp"

namespace {

void require(bool ok) {
  if (!ok) std::abort();
}

uint64_t size_of(const source_imap::write::UidRanges& set) {
  uint64_t n = 0;
  for (const auto& [low, high] : set) n += uint64_t{high} - low + 1;
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  using namespace source_imap::write;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  source_imap::wire::Code code;
  code.name = "COPYUID";
  code.text = std::string(text);
  if (const auto c = copy_uid(code)) {
    for (const UidRanges* set : {&c->source, &c->dest}) {
      const UidIndex index(*set);
      for (const auto& [low, high] : *set) require(low != 0 && low <= high);
      require(index.at(0).has_value());
      require(index.at(size_of(*set) - 1).has_value());
      require(!index.at(size_of(*set)).has_value());
    }
    std::set<uint32_t> wanted = {1, 2, 1000, 4294967295u};
    for (const auto& [low, high] : c->source) wanted.insert(low);
    const uint64_t end = size_of(c->source);
    for_each_wanted(c->source, wanted, [&](uint32_t uid, uint64_t at) {
      require(wanted.contains(uid) && at < end);
      require(UidIndex(c->source).at(at) == uid);
    });
  }
  if (const auto word = label_word(text)) {
    require(!word->empty());
    for (const char ch : *word) require(ch >= 32 && ch <= 126);
    if (word->front() == '"') require(word->size() >= 2 && word->back() == '"');
  }
  return 0;
}
