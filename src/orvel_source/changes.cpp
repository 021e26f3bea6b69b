#include "orvel_source/changes.hpp"

#include <algorithm>

namespace orvel_source {

std::vector<Change> unreadable_entry(std::string_view entry, std::string_view conversation,
                                     int64_t date_ms, std::vector<std::string> boxes,
                                     std::string_view reason) {
  const int64_t date = std::clamp<int64_t>(date_ms, 0, kLastDateMs);
  std::vector<Change> out;
  out.reserve(3);
  out.emplace_back(Change::Conversation{::orvel_source::Conversation{
      std::string(conversation), std::string(kUnreadableTitle), "People", date, false}});
  ::orvel_source::Entry e;
  e.id = std::string(entry);
  e.conversation = std::string(conversation);
  e.author = Actor{"Unknown", std::nullopt};
  e.boxes = std::move(boxes);
  e.date_ms = date;
  e.unread = true;
  out.emplace_back(Change::Entry{std::move(e)});
  out.emplace_back(Change::Problem{std::string(entry), std::string(reason)});
  return out;
}

}  // namespace orvel_source
