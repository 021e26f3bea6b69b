#pragma once

// Internal to the record layer (include orvel_core/json/record.hpp): the
// reader of C-like enumerations.

#include "orvel_core/json/detail/sum_io.hpp"

namespace orvel_core::json::detail {

template <class E>
constexpr size_t enumerator_count = boost::mp11::mp_size<boost::describe::describe_enumerators<E>>::value;

template <class E>
constexpr std::array<std::string_view, enumerator_count<E>> enum_json_names() {
  std::array<std::string_view, enumerator_count<E>> a{};
  if constexpr (enum_texts<E>.size() == enumerator_count<E>) {
    for (size_t i = 0; i < a.size(); ++i) a[i] = enum_texts<E>[i];
  } else {
    size_t i = 0;
    boost::mp11::mp_for_each<boost::describe::describe_enumerators<E>>(
        [&](auto D) { a[i++] = D.name; });
  }
  return a;
}

template <class E>
constexpr std::array<E, enumerator_count<E>> enum_values() {
  std::array<E, enumerator_count<E>> a{};
  size_t i = 0;
  boost::mp11::mp_for_each<boost::describe::describe_enumerators<E>>([&](auto D) { a[i++] = D.value; });
  return a;
}

template <class E>
inline constexpr auto enum_names = enum_json_names<E>();

template <class E>
int enum_index(E e) {
  constexpr auto values = enum_values<E>();
  for (size_t i = 0; i < values.size(); ++i)
    if (values[i] == e) return static_cast<int>(i);
  return -1;
}

template <class Src, class E>
bool read_enum(Src& s, E& out) {
  auto find = [](std::string_view name) {
    for (size_t i = 0; i < enum_names<E>.size(); ++i)
      if (enum_names<E>[i] == name) return static_cast<int>(i);
    return -1;
  };
  auto unknown = [&](std::string_view name) {
    return s.fail(unknown_variant(name, enum_names<E>.data(), enum_names<E>.size()));
  };
  Peek pk = s.peek();
  if (pk == Peek::String) {
    std::string_view name;
    if (!s.string(name)) return false;
    int i = find(name);
    if (i < 0) return unknown(name);
    out = enum_values<E>()[static_cast<size_t>(i)];
    return true;
  }
  if constexpr (Src::is_text) {
    if (pk == Peek::Object) {
      if (!s.begin_object()) return false;
      bool first = true;
      std::string_view name;
      int r = s.next_key(first, name);
      if (r < 0) return false;
      if (r == 0) return s.fail_peek("expected value");
      int i = find(name);
      if (i < 0) return unknown(name);
      if (!s.colon()) return false;
      Peek v = s.peek();
      if (v == Peek::Eof) return s.eof_value();
      if (v != Peek::Null) return s.invalid_type("unit");
      if (!s.null()) return false;
      out = enum_values<E>()[static_cast<size_t>(i)];
      return s.close_single();
    }
    if (pk == Peek::Eof) return s.eof_value();
    return s.fail_peek("expected value");
  } else {
    if (pk == Peek::Object) {
      if (s.current().as_object().size() != 1) return s.invalid_value("map", "map with a single key");
      s.begin_object();
      bool first = true;
      std::string_view name;
      s.next_key(first, name);
      int i = find(name);
      if (i < 0) return unknown(name);
      if (s.peek() != Peek::Null) return s.invalid_type("unit");
      out = enum_values<E>()[static_cast<size_t>(i)];
      return s.end_object();
    }
    return s.invalid_type("string or map");
  }
}

}  // namespace orvel_core::json::detail
