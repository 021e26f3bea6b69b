#include "source_gmail/wire/message.hpp"

namespace source_gmail {

Message Message::from(WireMessage wire) {
  Message m;
  m.id = std::move(wire.id);
  m.thread_id = wire.thread_id.empty() ? m.id : std::move(wire.thread_id);
  m.label_ids = std::move(wire.label_ids);
  m.internal_date = wire.internal_date.value;
  m.size_estimate = wire.size_estimate;
  m.snippet = std::move(wire.snippet);
  m.payload = std::move(wire.payload);
  m.history_id = wire.history_id.value;
  return m;
}

}  // namespace source_gmail
