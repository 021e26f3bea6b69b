#pragma once

// The eight signal flags a provider reads from a message's header. The store
// keeps them packed by `bits`, whose bit positions are part of the stored
// format. Pure; any thread.

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string_view>
#include <utility>

#include "orvel_core/json/describe.hpp"

namespace orvel_source {

struct Signals {
  bool known = false;        // bit 0: the header was read (set by every read)
  bool list = false;         // bit 1: a non-empty List-Id (the last one decides)
  bool unsubscribe = false;  // bit 2: a non-empty List-Unsubscribe
  bool bulk = false;         // bit 3: Precedence bulk, list or junk
  bool automatic = false;    // bit 4: Auto-Submitted other than "no...", or X-Auto-Response-Suppress
  bool feedback = false;     // bit 5: a non-empty Feedback-ID
  bool reply_token = false;  // bit 6: a Reply-To with a tokenised reply address
  bool mixed = false;        // bit 7: the content type is multipart/mixed

  // The signals of a message from its header fields: any range of (name,
  // value) pairs (std::pair or a two-member struct) whose parts convert to
  // std::string_view. A given `content_type` decides `mixed` alone; without
  // one the Content-Type fields do. Names and values are compared trimmed
  // and ASCII lower-cased. Never fails; linear in the header.
  template <class Fields>
  static Signals read(const Fields& fields,
                      std::optional<std::string_view> content_type = std::nullopt) {
    Signals s = start(content_type);
    for (const auto& [name, value] : fields) s.take(name, value, content_type.has_value());
    s.known = true;
    return s;
  }
  static Signals read(std::initializer_list<std::pair<std::string_view, std::string_view>> fields,
                      std::optional<std::string_view> content_type = std::nullopt) {
    return read<decltype(fields)>(fields, content_type);
  }

  // Flag i of the declaration order as bit i.
  uint8_t bits() const noexcept;

  bool operator==(const Signals&) const = default;

 private:
  static Signals start(std::optional<std::string_view> content_type);
  void take(std::string_view name, std::string_view value, bool content_type_given);
};
ORVEL_RECORD(Signals, known, list, unsubscribe, bulk, automatic, feedback, reply_token, mixed)

// Whether a Reply-To value holds a tokenised reply address (one that names a
// single message or recipient, as ticket and notification systems send), by
// byte comparison; `Signals::read` lower-cases the value before.
bool reply_token(std::string_view value) noexcept;

}  // namespace orvel_source
