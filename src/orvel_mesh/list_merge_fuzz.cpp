// Fuzzes merging two copies of a membership list: the input is this
// server's document, a NUL byte, and the other copy's bytes. Never crash; a
// refused merge leaves the list as it was; merging either way round gives the
// same document or the same refusal; the merged document reads back and
// writes the same bytes; merging it again changes nothing.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "orvel_mesh/list.hpp"

namespace {

namespace list = orvel_mesh::list;

void require(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::size_t cut = in.find('\0');
  if (cut == std::string_view::npos) return 0;
  auto mine = list::List::from_bytes(in.substr(0, cut));
  if (!mine) return 0;
  const std::string_view theirs = in.substr(cut + 1);

  // Its own document changes nothing.
  const std::string before = mine->to_bytes();
  {
    list::List same = *mine;
    auto merged = same.merge(before);
    require(merged && !merged->changed && merged->removed.empty() && same.version == mine->version);
  }

  list::List one = *mine;
  auto merged = one.merge(theirs);
  if (!merged) {
    require(one == *mine);
    if (auto other = list::List::from_bytes(theirs); other && other->mesh == mine->mesh) {
      auto back = other->merge(before);
      require(!back && back.error() == merged.error());
    }
    return 0;
  }
  require(one.version == mine->version + (merged->changed ? 1 : 0));
  require((one.to_bytes() != before) == merged->changed);
  for (const std::string& id : merged->removed) require(one.removed(id) && !mine->removed(id));
  const std::string after = one.to_bytes();
  require(!after.empty() && after.size() <= 262144);

  auto read = list::List::from_bytes(after);
  require(read.has_value() && read->to_bytes() == after);
  auto again = one.merge(after);
  require(again && !again->changed);
  auto twice = one.merge(theirs);
  require(twice && !twice->changed);

  // The other way round.
  auto other = list::List::from_bytes(theirs);
  require(other.has_value());
  auto back = other->merge(before);
  require(back && other->to_bytes() == after);
  return 0;
}
