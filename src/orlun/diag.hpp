#pragma once

// The tunnel client's diagnostic events: a message, a level and named fields.
// The program installs no collector, so an event goes nowhere unless a
// collector is installed for the calling thread (tests do, to see what was
// reported). Secrets never go into a field.

#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orlun::diag {

enum class Level : unsigned char { Debug, Warning };

struct Event {
  Level level = Level::Debug;
  std::string message;
  std::vector<std::pair<std::string, std::string>> fields;

  // The value of a field, empty when the event has none of that name.
  std::string field(std::string_view name) const;
};

struct Field {
  std::string_view name;
  std::string value;
};

void event(Level level, std::string_view message, std::initializer_list<Field> fields = {});

// Collects the events of the calling thread while it lives.
class Collect {
 public:
  Collect();
  ~Collect();
  Collect(const Collect&) = delete;
  Collect& operator=(const Collect&) = delete;

  const std::vector<Event>& events() const { return events_; }
  // The events with this message.
  std::vector<Event> named(std::string_view message) const;

 private:
  std::vector<Event> events_;
  Collect* outer_ = nullptr;
};

}  // namespace orlun::diag
