#pragma once

// The record layer's entry points: read a described type from JSON text, bytes
// or a value tree; write it as compact text or as a value tree; its debug text.

#include <span>
#include <string>
#include <string_view>

#include "orvel_core/json/error.hpp"
#include "orvel_core/json/record.hpp"
#include "orvel_core/result.hpp"

namespace orvel_core::json {

template <class T>
using ReadResult = orvel_core::Result<T, Error>;

// One document: a value and nothing but white space after it.
template <class T>
ReadResult<T> from_text(std::string_view text) {
  TextSource s(text);
  T out{};
  if (!read(s, out) || !s.finish()) return orvel_core::Err(s.take_error());
  return out;
}

// As from_text, for bytes that may not be UTF-8: strings are checked.
template <class T>
ReadResult<T> from_bytes(std::span<const std::byte> bytes) {
  TextSource s(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), true);
  T out{};
  if (!read(s, out) || !s.finish()) return orvel_core::Err(s.take_error());
  return out;
}
template <class T>
ReadResult<T> from_bytes(std::string_view bytes) {
  return from_bytes<T>(std::as_bytes(std::span(bytes.data(), bytes.size())));
}

template <class T>
ReadResult<T> from_value(const Value& v) {
  ValueSource s(v);
  T out{};
  if (!read(s, out)) return orvel_core::Err(s.take_error());
  return out;
}

inline ReadResult<Value> parse(std::string_view text) { return from_text<Value>(text); }

// Compact text, members in declared order.
template <class T>
void append_text(std::string& out, const T& v) {
  TextWriter w(out);
  write(w, v);
}
// A record whose writing can fail (an answer) declares its own to_text and
// deletes these for itself, so that its failure cannot be dropped here.
template <class T>
std::string to_text(const T& v) {
  std::string out;
  out.reserve(128);
  json::append_text(out, v);
  return out;
}

// A value tree: the same content, object members in ascending byte order.
template <class T>
Value to_value(const T& v) {
  ValueWriter w;
  write(w, v);
  return w.take();
}

template <class T>
std::string debug_text(const T& v) {
  std::string out;
  debug(out, v);
  return out;
}

}  // namespace orvel_core::json
