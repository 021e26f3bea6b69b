#include "orlun/diag.hpp"

namespace orlun::diag {

namespace {
thread_local Collect* current = nullptr;
thread_local std::vector<Event>* current_events = nullptr;
}  // namespace

std::string Event::field(std::string_view name) const {
  for (const auto& [k, v] : fields)
    if (k == name) return v;
  return {};
}

void event(Level level, std::string_view message, std::initializer_list<Field> fields) {
  if (!current_events) return;
  Event e{level, std::string(message), {}};
  for (const Field& f : fields) e.fields.emplace_back(std::string(f.name), f.value);
  current_events->push_back(std::move(e));
}

Collect::Collect() : outer_(current) {
  current = this;
  current_events = &events_;
}

Collect::~Collect() {
  current = outer_;
  current_events = outer_ ? &outer_->events_ : nullptr;
}

std::vector<Event> Collect::named(std::string_view message) const {
  std::vector<Event> out;
  for (const Event& e : events_)
    if (e.message == message) out.push_back(e);
  return out;
}

}  // namespace orlun::diag
