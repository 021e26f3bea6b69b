#pragma once

// The generic readers, writers and debug text of every described type.
//
//   read(src, value)    fills value from a TextSource or ValueSource; false on error
//   write(writer, v)    writes v to a TextWriter or ValueWriter
//   debug(out, v)       appends the one-line debug notation of v
//
// A type with a form of its own supplies, found by argument-dependent lookup,
//   template <class Src> bool json_read(Src&, T&);
//   template <class W> void json_write(W&, const T&);
//   void json_debug(std::string&, const T&);
//
// The parts of the layer live in detail/; include this header, not those.

#include <string>
#include <type_traits>

#include "orvel_core/json/detail/enum_io.hpp"
#include "orvel_core/json/detail/scalar_io.hpp"
#include "orvel_core/json/detail/struct_io.hpp"
#include "orvel_core/json/detail/sum_io.hpp"
#include "orvel_core/json/detail/traits.hpp"

namespace orvel_core::json {

// ---- dispatch ----

template <class Src, class T>
bool read(Src& s, T& out) {
  using namespace detail;
  if constexpr (ReadHook<T, Src>) {
    return json_read(s, out);
  } else if constexpr (std::is_same_v<T, bool>) {
    Peek pk = s.peek();
    if (pk == Peek::True || pk == Peek::False) return s.boolean(out);
    if (pk == Peek::Eof) return s.eof_value();
    return s.invalid_type("a boolean");
  } else if constexpr (Integer<T>) {
    return read_integer(s, out);
  } else if constexpr (std::is_floating_point_v<T>) {
    return read_float(s, out);
  } else if constexpr (std::is_same_v<T, std::string>) {
    Peek pk = s.peek();
    if (pk == Peek::String) {
      std::string_view v;
      if (!s.string(v)) return false;
      out.assign(v);
      return true;
    }
    if (pk == Peek::Eof) return s.eof_value();
    return s.invalid_type("a string");
  } else if constexpr (std::is_same_v<T, Value>) {
    return read_value(s, out);
  } else if constexpr (is_optional<T>::value) {
    Peek pk = s.peek();
    if (pk == Peek::Null) {
      out.reset();
      return s.null();
    }
    out.emplace();
    return read(s, *out);
  } else if constexpr (is_vector<T>::value) {
    Peek pk = s.peek();
    if (pk != Peek::Array) {
      if (pk == Peek::Eof) return s.eof_value();
      return s.invalid_type("a sequence");
    }
    if (!s.begin_array()) return false;
    out.clear();
    bool first = true;
    for (;;) {
      int r = s.next_element(first);
      if (r < 0) return false;
      if (r == 0) break;
      out.emplace_back();
      if (!read(s, out.back())) return false;
    }
    return s.end_array();
  } else if constexpr (is_string_map<T>::value) {
    Peek pk = s.peek();
    if (pk != Peek::Object) {
      if (pk == Peek::Eof) return s.eof_value();
      return s.invalid_type("a map");
    }
    if (!s.begin_object()) return false;
    out.clear();
    bool first = true;
    std::string_view key;
    for (;;) {
      int r = s.next_key(first, key);
      if (r < 0) return false;
      if (r == 0) break;
      std::string k(key);
      typename T::mapped_type v{};
      if (!s.colon() || !read(s, v)) return false;
      out.insert_or_assign(std::move(k), std::move(v));
    }
    return s.end_object();
  } else if constexpr (is_tuple_like<T>::value) {
    return read_tuple(s, out, std::make_index_sequence<std::tuple_size_v<T>>{});
  } else if constexpr (DescribedEnum<T>) {
    return read_enum(s, out);
  } else if constexpr (Sum<T>) {
    constexpr SumOpts o = sum_opts<T>();
    if constexpr (o.tagging == Tagging::External) return read_external(s, out);
    else if constexpr (o.tagging == Tagging::Internal) return read_internal(s, out);
    else return read_adjacent(s, out);
  } else if constexpr (Described<T>) {
    return read_record(s, out, "struct", record_name<T>(), true);
  } else {
    static_assert(sizeof(T) == 0, "this type has no JSON form");
    return false;
  }
}

template <class W, class T>
void write(W& w, const T& v) {
  using namespace detail;
  if constexpr (WriteHook<T, W>) {
    json_write(w, v);
  } else if constexpr (std::is_same_v<T, bool>) {
    w.boolean(v);
  } else if constexpr (Integer<T>) {
    if constexpr (std::is_unsigned_v<T>) w.u64(static_cast<uint64_t>(v));
    else w.i64(static_cast<int64_t>(v));
  } else if constexpr (std::is_same_v<T, float>) {
    w.f32(v);
  } else if constexpr (std::is_floating_point_v<T>) {
    w.f64(static_cast<double>(v));
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    w.string(std::string_view(v));
  } else if constexpr (std::is_same_v<T, Value>) {
    w.value(v);
  } else if constexpr (is_optional<T>::value) {
    if (v) write(w, *v);
    else w.null();
  } else if constexpr (is_vector<T>::value) {
    w.begin_array();
    for (const auto& e : v) write(w, e);
    w.end_array();
  } else if constexpr (is_string_map<T>::value) {
    w.begin_object();
    for (const auto& [k, e] : v) {
      w.key(k);
      write(w, e);
    }
    w.end_object();
  } else if constexpr (is_tuple_like<T>::value) {
    w.begin_array();
    std::apply([&](const auto&... e) { (write(w, e), ...); }, v);
    w.end_array();
  } else if constexpr (DescribedEnum<T>) {
    int i = enum_index(v);
    if constexpr (std::is_same_v<W, TextWriter>) {
      static constexpr auto quoted = make_quoted<enum_names<T>, false>();
      w.raw_value(i < 0 ? std::string_view("\"\"") : quoted[static_cast<size_t>(i)]);
    } else {
      w.string(i < 0 ? std::string_view() : enum_names<T>[static_cast<size_t>(i)]);
    }
  } else if constexpr (Sum<T>) {
    write_sum(w, v);
  } else if constexpr (Described<T>) {
    w.begin_object();
    write_members(w, v);
    w.end_object();
  } else {
    static_assert(sizeof(T) == 0, "this type has no JSON form");
  }
}

template <class T>
void debug(std::string& out, const T& v) {
  using namespace detail;
  if constexpr (DebugHook<T>) {
    json_debug(out, v);
  } else if constexpr (std::is_same_v<T, bool>) {
    out += v ? "true" : "false";
  } else if constexpr (Integer<T>) {
    if constexpr (std::is_unsigned_v<T>) append_u64(out, static_cast<uint64_t>(v));
    else append_i64(out, static_cast<int64_t>(v));
  } else if constexpr (std::is_same_v<T, float>) {
    append_f32_debug(out, v);
  } else if constexpr (std::is_floating_point_v<T>) {
    append_f64_debug(out, static_cast<double>(v));
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    append_debug_quoted(out, std::string_view(v));
  } else if constexpr (std::is_same_v<T, Value>) {
    render(out, v);
  } else if constexpr (is_optional<T>::value) {
    if (!v) {
      out += "None";
    } else {
      out += "Some(";
      debug(out, *v);
      out += ')';
    }
  } else if constexpr (is_vector<T>::value) {
    out += '[';
    bool first = true;
    for (const auto& e : v) {
      if (!first) out += ", ";
      first = false;
      debug(out, e);
    }
    out += ']';
  } else if constexpr (is_string_map<T>::value) {
    out += '{';
    bool first = true;
    for (const auto& [k, e] : v) {
      if (!first) out += ", ";
      first = false;
      debug(out, k);
      out += ": ";
      debug(out, e);
    }
    out += '}';
  } else if constexpr (is_tuple_like<T>::value) {
    out += '(';
    bool first = true;
    std::apply(
        [&](const auto&... e) {
          ((out += first ? "" : ", ", first = false, debug(out, e)), ...);
        },
        v);
    out += ')';
  } else if constexpr (DescribedEnum<T>) {
    bool found = false;
    boost::mp11::mp_for_each<boost::describe::describe_enumerators<T>>([&](auto D) {
      if (!found && D.value == v) {
        out += D.name;
        found = true;
      }
    });
  } else if constexpr (Sum<T>) {
    debug_sum(out, v);
  } else if constexpr (Described<T>) {
    debug_members(out, v);
  } else {
    static_assert(sizeof(T) == 0, "this type has no debug form");
  }
}

}  // namespace orvel_core::json

#include "orvel_core/json/tagged.hpp"
