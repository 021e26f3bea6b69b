#include "orvel_server/connections/places.hpp"

#include <algorithm>
#include <vector>

namespace orvel_server::connections {

namespace {

using Ends = std::vector<Places::End>;

// Removes the oldest entry that is not signed in (of `door`, or of any door
// when none); false when there is none.
bool end_oldest_waiting(Table& t, std::optional<std::size_t> door, Ends& ended) {
  for (auto it = t.entries.begin(); it != t.entries.end(); ++it) {
    if (it->second.standing || (door && it->second.door != *door)) continue;
    ended.push_back(std::move(it->second.end));
    t.entries.erase(it);
    return true;
  }
  return false;
}

// Removes the signed-in entries whose standing no longer stands.
void end_fallen(Table& t, Ends& ended) {
  for (auto it = t.entries.begin(); it != t.entries.end();) {
    if (it->second.standing && t.stands && !t.stands(*it->second.standing)) {
      ended.push_back(std::move(it->second.end));
      it = t.entries.erase(it);
    } else {
      ++it;
    }
  }
}

void call(Ends& ended) {
  for (auto& e : ended)
    if (e) e();
}

}  // namespace

Limits limits_for(std::uint64_t open_files) {
  const std::uint64_t reserve = std::min<std::uint64_t>(256, open_files / 4);
  const std::uint64_t open = std::max<std::uint64_t>(1, open_files - reserve);
  Limits l;
  l.open = static_cast<std::size_t>(open);
  l.waiting = static_cast<std::size_t>(std::max<std::uint64_t>(1, open / 4));
  return l;
}

void Place::signed_in(const guard::Standing& standing) {
  std::lock_guard lk(table_->m);
  auto it = table_->entries.find(id_);
  if (it == table_->entries.end()) return;
  it->second.standing = standing;
}

bool Place::lost() const {
  std::lock_guard lk(table_->m);
  return !table_->entries.contains(id_);
}

Place::~Place() {
  std::lock_guard lk(table_->m);
  table_->entries.erase(id_);
}

Places::Places(std::uint64_t open_files, Stands stands) : Places(limits_for(open_files), std::move(stands)) {}

Places::Places(Limits limits, Stands stands) : limits_(limits), table_(std::make_shared<Table>()) {
  table_->stands = std::move(stands);
}

std::shared_ptr<Place> Places::admit(std::size_t door, End end) {
  Ends ended;
  std::shared_ptr<Place> place;
  {
    std::lock_guard lk(table_->m);
    auto& t = *table_;
    const auto waiting = static_cast<std::size_t>(std::count_if(
        t.entries.begin(), t.entries.end(), [&](const auto& e) { return !e.second.standing && e.second.door == door; }));
    if (waiting >= limits_.waiting) end_oldest_waiting(t, door, ended);
    if (t.entries.size() >= limits_.open) end_fallen(t, ended);
    if (t.entries.size() >= limits_.open) end_oldest_waiting(t, std::nullopt, ended);
    if (t.entries.size() < limits_.open) {
      const std::uint64_t id = t.next++;
      t.entries.emplace(id, Table::Entry{door, std::nullopt, std::move(end)});
      place = std::make_shared<Place>(table_, door, id);
    }
  }
  call(ended);
  return place;
}

void Places::sweep() {
  Ends ended;
  {
    std::lock_guard lk(table_->m);
    end_fallen(*table_, ended);
  }
  call(ended);
}

std::size_t Places::open() const {
  std::lock_guard lk(table_->m);
  return table_->entries.size();
}

std::size_t Places::waiting(std::size_t door) const {
  std::lock_guard lk(table_->m);
  return static_cast<std::size_t>(std::count_if(table_->entries.begin(), table_->entries.end(), [&](const auto& e) {
    return !e.second.standing && e.second.door == door;
  }));
}

}  // namespace orvel_server::connections
