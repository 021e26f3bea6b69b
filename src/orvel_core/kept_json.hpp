#pragma once

// The record layer reads a lasting text as a JSON string made lasting with
// `keep`; an optional one and a list of them follow from the generic optional
// and list readers (null gives none). Written as an ordinary string. Kept here,
// above the lasting texts, since the record layer sits above them; include
// this header rather than the bare one wherever a record holds a Kept.

#include <string_view>

#include "orvel_core/json/source.hpp"
#include "orvel_domain/statics.hpp"

namespace orvel_domain::statics {

// Beside Kept, so the record layer finds it by argument-dependent lookup.
template <class Src>
bool json_read(Src& s, Kept& out) {
  using orvel_core::json::Peek;
  Peek pk = s.peek();
  if (pk == Peek::String) {
    std::string_view v;
    if (!s.string(v)) return false;
    out = keep(v);
    return true;
  }
  if (pk == Peek::Eof) return s.eof_value();
  return s.invalid_type("a string");
}

}  // namespace orvel_domain::statics
