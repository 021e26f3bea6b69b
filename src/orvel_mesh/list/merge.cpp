// Folding another server's copy of the membership list into this one.

#include <algorithm>
#include <iterator>
#include <limits>
#include <string>
#include <tuple>
#include <utility>

#include "orvel_core/json/json.hpp"
#include "orvel_mesh/list/records.hpp"

namespace orvel_mesh::list {

using orvel_core::Err;
using orvel_core::Result;

namespace {

constexpr std::size_t kMaxDocument = 262144;

// Two versions of one entry, and which of them both copies keep. Each choice
// looks at the two entries alone, never at which copy holds which, so that
// merging either way round keeps the same entries.
bool same(const Signed<ServerBody>& a, const Signed<ServerBody>& b) {
  return a.body.id == b.body.id && a.body.added_by == b.body.added_by && a.body.key == b.body.key;
}
bool wins(const Signed<ServerBody>& theirs, const Signed<ServerBody>& ours) {
  return std::tie(theirs.body.name, theirs.body.kind, theirs.sig) < std::tie(ours.body.name, ours.body.kind, ours.sig);
}

bool same(const Signed<DeviceBody>& a, const Signed<DeviceBody>& b) {
  return a.body.id == b.body.id && a.body.added_by == b.body.added_by && a.body.key == b.body.key;
}
bool wins(const Signed<DeviceBody>& theirs, const Signed<DeviceBody>& ours) {
  return std::tie(theirs.body.name, theirs.sig) < std::tie(ours.body.name, ours.sig);
}

bool same(const Signed<FactsBody>& a, const Signed<FactsBody>& b) { return a.body.id == b.body.id; }
bool wins(const Signed<FactsBody>& theirs, const Signed<FactsBody>& ours) {
  if (theirs.body.counter != ours.body.counter) return theirs.body.counter > ours.body.counter;
  const std::string their_text = orvel_core::json::to_text(theirs.body);
  const std::string our_text = orvel_core::json::to_text(ours.body);
  if (their_text != our_text) return their_text > our_text;
  return theirs.sig < ours.sig;
}

bool same(const Signed<PreferBody>& a, const Signed<PreferBody>& b) {
  return a.body.account == b.body.account && a.body.by == b.body.by;
}
bool wins(const Signed<PreferBody>& theirs, const Signed<PreferBody>& ours) {
  if (theirs.body.at_ms != ours.body.at_ms) return theirs.body.at_ms > ours.body.at_ms;
  return theirs.sig < ours.sig;
}

bool same(const Tombstone& a, const Tombstone& b) { return a.id == b.id; }
bool wins(const Tombstone& theirs, const Tombstone& ours) { return theirs.key.bytes < ours.key.bytes; }

// Each of `theirs` takes the place of its version in `ours` when it wins,
// and is added when `ours` has none.
template <class T>
void fold(std::vector<T>& ours, std::vector<T>& theirs) {
  for (T& entry : theirs) {
    const auto partner = std::find_if(ours.begin(), ours.end(), [&](const T& o) { return same(o, entry); });
    if (partner == ours.end()) {
      ours.push_back(std::move(entry));
    } else if (wins(entry, *partner)) {
      *partner = std::move(entry);
    }
  }
}

}  // namespace

Result<List::Merged, Error> List::merge(std::string_view bytes) {
  ORVEL_TRY_ASSIGN(List other, from_bytes(bytes));
  if (other.mesh != mesh) return Err(Error::OtherMesh);
  const std::string before = to_bytes();
  List work = *this;
  fold(work.servers, other.servers);
  fold(work.devices, other.devices);
  fold(work.facts, other.facts);
  fold(work.tombstones, other.tombstones);
  fold(work.preferences, other.preferences);
  // Repeats of one removal are dropped by settling.
  std::move(other.removals.begin(), other.removals.end(), std::back_inserter(work.removals));
  work.settle();
  ORVEL_TRY(work.check());
  const std::string after = work.to_bytes();
  if (after.empty() || after.size() > kMaxDocument) return Err(Error::Invalid);
  Merged merged;
  merged.changed = after != before;
  if (merged.changed && work.version != std::numeric_limits<std::uint64_t>::max()) ++work.version;
  std::set_difference(work.removed_ids.begin(), work.removed_ids.end(), removed_ids.begin(), removed_ids.end(),
                      std::back_inserter(merged.removed));
  *this = std::move(work);
  return merged;
}

}  // namespace orvel_mesh::list
