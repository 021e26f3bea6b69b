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

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <boost/describe.hpp>
#include <boost/mp11.hpp>

#include "orvel_core/json/describe.hpp"
#include "orvel_core/json/number.hpp"
#include "orvel_core/json/source.hpp"
#include "orvel_core/json/value.hpp"
#include "orvel_core/json/writer.hpp"

namespace orvel_core::json {

// ---- type classification ----

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
struct is_vector : std::false_type {};
template <class T, class A>
struct is_vector<std::vector<T, A>> : std::true_type {};
template <class T>
struct is_string_map : std::false_type {};
template <class V, class C, class A>
struct is_string_map<std::map<std::string, V, C, A>> : std::true_type {};
template <class T>
struct is_tuple_like : std::false_type {};
template <class... Ts>
struct is_tuple_like<std::tuple<Ts...>> : std::true_type {};
template <class A, class B>
struct is_tuple_like<std::pair<A, B>> : std::true_type {};

template <class T>
concept Described = boost::describe::has_describe_members<T>::value;
template <class T>
concept DescribedEnum = std::is_enum_v<T> && boost::describe::has_describe_enumerators<T>::value;
template <class T>
concept Sum = requires { orvel_json_sum_name(static_cast<const T*>(nullptr)); };
template <class T, class Src>
concept ReadHook = requires(Src& s, T& t) {
  { json_read(s, t) } -> std::same_as<bool>;
};
template <class T, class W>
concept WriteHook = requires(W& w, const T& t) { json_write(w, t); };
template <class T>
concept DebugHook = requires(std::string& o, const T& t) { json_debug(o, t); };
template <class T>
concept Integer = std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>;

template <class Src, class T>
bool read(Src& s, T& out);
template <class W, class T>
void write(W& w, const T& v);
template <class T>
void debug(std::string& out, const T& v);

namespace detail {

template <class T>
constexpr std::string_view integer_name() {
  if constexpr (std::is_same_v<T, uint8_t>) return "u8";
  else if constexpr (std::is_same_v<T, uint16_t>) return "u16";
  else if constexpr (std::is_same_v<T, uint32_t>) return "u32";
  else if constexpr (std::is_same_v<T, uint64_t> || std::is_same_v<T, unsigned long long>) return "u64";
  else if constexpr (std::is_same_v<T, int8_t>) return "i8";
  else if constexpr (std::is_same_v<T, int16_t>) return "i16";
  else if constexpr (std::is_same_v<T, int32_t>) return "i32";
  else return "i64";
}

std::string quoted_list(const std::string_view* names, size_t n, std::string_view none);
std::string integer_text(const Number& n);

// ---- records ----

enum class FieldClass : uint8_t { Required, Optional, Defaulted };

struct FieldMeta {
  std::string_view json;
  FieldClass cls;
  Omit omit;
};

constexpr bool same(const char* a, std::string_view b) { return std::string_view(a) == b; }

template <class T>
using members_of = boost::describe::describe_members<T, boost::describe::mod_public>;

template <class T>
constexpr size_t field_count = boost::mp11::mp_size<members_of<T>>::value;

template <class T>
constexpr FieldOpts field_opts(std::string_view member) {
  if constexpr (requires { T::json_fields; }) {
    for (const auto& f : T::json_fields)
      if (f.member == member) return f;
  }
  return FieldOpts{};
}

template <class T>
constexpr bool deny_unknown() {
  if constexpr (requires { T::json_deny_unknown; }) return T::json_deny_unknown;
  else return false;
}

template <class T>
constexpr std::array<FieldMeta, field_count<T>> field_metas() {
  std::array<FieldMeta, field_count<T>> out{};
  size_t i = 0;
  boost::mp11::mp_for_each<members_of<T>>([&](auto D) {
    using M = std::remove_cvref_t<decltype(std::declval<T&>().*D.pointer)>;
    const FieldOpts o = field_opts<T>(D.name);
    FieldMeta m{std::string_view(D.name), is_optional<M>::value ? FieldClass::Optional : FieldClass::Required,
                o.omit};
    if (!o.json.empty()) m.json = o.json;
    if (o.presence == Presence::Defaulted) m.cls = FieldClass::Defaulted;
    if (o.presence == Presence::Required) m.cls = FieldClass::Required;
    out[i++] = m;
  });
  return out;
}

template <class T>
inline constexpr auto metas = field_metas<T>();

// Names as JSON text, built at compile time: `,"name":` for member keys (the
// comma is dropped before a first member) or `"name"` for enum and tag values.
template <size_t Total, size_t N>
struct QuotedTable {
  std::array<char, Total> text{};
  std::array<uint32_t, N + 1> at{};
  constexpr std::string_view operator[](size_t i) const { return {text.data() + at[i], at[i + 1] - at[i]}; }
};

template <const auto& Names, bool Key>
constexpr auto make_quoted() {
  constexpr size_t N = std::tuple_size_v<std::remove_cvref_t<decltype(Names)>>;
  constexpr size_t total = [] {
    size_t t = 0;
    for (std::string_view n : Names) t += n.size() + (Key ? 4 : 2);
    return t;
  }();
  QuotedTable<total, N> q{};
  size_t k = 0;
  for (size_t i = 0; i < N; ++i) {
    q.at[i] = static_cast<uint32_t>(k);
    if (Key) q.text[k++] = ',';
    q.text[k++] = '"';
    // A name that would need an escape stops the build here.
    for (char c : Names[i]) q.text[k++] = (c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20) ? throw "name needs an escape" : c;
    q.text[k++] = '"';
    if (Key) q.text[k++] = ':';
  }
  q.at[N] = static_cast<uint32_t>(k);
  return q;
}

template <class T>
inline constexpr auto member_names = [] {
  std::array<std::string_view, field_count<T>> a{};
  for (size_t i = 0; i < a.size(); ++i) a[i] = metas<T>[i].json;
  return a;
}();

template <class T>
inline constexpr auto member_keys = make_quoted<member_names<T>, true>();

template <class T>
const std::array<std::string_view, field_count<T>>& json_names() {
  static const auto names = [] {
    std::array<std::string_view, field_count<T>> a{};
    for (size_t i = 0; i < a.size(); ++i) a[i] = metas<T>[i].json;
    return a;
  }();
  return names;
}

// `"name":` for each field, for the text writer.
template <class T>
const std::array<std::string, field_count<T>>& quoted_keys() {
  static const auto keys = [] {
    std::array<std::string, field_count<T>> a{};
    for (size_t i = 0; i < a.size(); ++i) {
      append_quoted(a[i], metas<T>[i].json);
      a[i] += ':';
    }
    return a;
  }();
  return keys;
}

template <class T>
int find_field(std::string_view key) {
  for (size_t i = 0; i < field_count<T>; ++i)
    if (metas<T>[i].json == key) return static_cast<int>(i);
  return -1;
}

template <class T>
constexpr std::string_view record_name() {
  if constexpr (requires { T::tag; }) return T::tag;
  else return orvel_json_record_name(static_cast<const T*>(nullptr));
}

// "struct Name" / "struct variant Sum::Alt"; "with N elements" for the array form.
[[gnu::cold]] std::string expecting_struct(std::string_view prefix, std::string_view name, size_t n,
                                           bool with_count);

template <class Src, class T, size_t... I>
bool read_field_at(Src& s, T& out, size_t idx, std::index_sequence<I...>) {
  bool ok = false;
  using Ms = members_of<T>;
  (void)((idx == I ? (ok = read(s, out.*boost::mp11::mp_at_c<Ms, I>::pointer), true) : false) || ...);
  return ok;
}

template <class Src, class T>
bool read_field(Src& s, T& out, size_t idx) {
  return read_field_at(s, out, idx, std::make_index_sequence<field_count<T>>{});
}

// Reads the members of a record. `prefix` is "struct" or "struct variant";
// the array form is accepted when `allow_array`.
template <class Src, class T>
bool read_record(Src& s, T& out, std::string_view prefix, std::string_view name, bool allow_array) {
  constexpr size_t N = field_count<T>;
  static_assert(N <= 64, "records hold at most 64 fields");
  Peek pk = s.peek();
  if (pk == Peek::Object) {
    if (!s.begin_object()) return false;
    uint64_t seen = 0;
    bool first = true;
    std::string_view key;
    // Writers put members in declared order: try the one after the last first.
    size_t hint = 0;
    for (;;) {
      int idx = -1;
      bool matched = false;
      if constexpr (Src::is_text) {
        // The expected key, exactly as the writer spells it: no key decoding or lookup.
        if (hint < N && !(seen & (uint64_t{1} << hint)) && s.match_key(first, member_keys<T>[hint])) {
          matched = true;
          idx = static_cast<int>(hint);
        }
      }
      if (!matched) {
        int r = s.next_key(first, key);
        if (r < 0) return false;
        if (r == 0) break;
        idx = hint < N && metas<T>[hint].json == key ? static_cast<int>(hint) : find_field<T>(key);
      }
      hint = static_cast<size_t>(idx) + 1;
      if (idx < 0) {
        if constexpr (deny_unknown<T>()) {
          std::string m = "unknown field `";
          m += key;
          m += "`, ";
          m += quoted_list(json_names<T>().data(), N, "there are no fields");
          return s.fail(m);
        }
        if (!s.colon() || !s.skip_value()) return false;
        continue;
      }
      uint64_t bit = uint64_t{1} << idx;
      if (seen & bit) {
        std::string m = "duplicate field `";
        m += metas<T>[static_cast<size_t>(idx)].json;
        m += '`';
        return s.fail(m);
      }
      seen |= bit;
      if ((!matched && !s.colon()) || !read_field(s, out, static_cast<size_t>(idx))) return false;
    }
    if (!s.end_object()) return false;
    for (size_t i = 0; i < N; ++i) {
      if ((seen & (uint64_t{1} << i)) || metas<T>[i].cls != FieldClass::Required) continue;
      std::string m = "missing field `";
      m += metas<T>[i].json;
      m += '`';
      return s.fail(m);
    }
    return true;
  }
  if (pk == Peek::Array && allow_array) {
    if (!s.begin_array()) return false;
    bool first = true;
    bool ended = false;
    for (size_t i = 0; i < N; ++i) {
      int r = ended ? 0 : s.next_element(first);
      if (r < 0) return false;
      if (r == 0) {
        ended = true;
        if (metas<T>[i].cls == FieldClass::Defaulted) continue;
        if (!s.end_fixed_array()) return false;
        return s.invalid_length(i, expecting_struct(prefix, name, N, true));
      }
      if (!read_field(s, out, i)) return false;
    }
    return s.end_fixed_array();
  }
  if (pk == Peek::Eof) return s.eof_value();
  return s.invalid_type(expecting_struct(prefix, name, N, false));
}

template <class W, class T>
bool omitted(const FieldMeta& m, const T& v) {
  switch (m.omit) {
    case Omit::Never: return false;
    case Omit::WhenNone:
      if constexpr (is_optional<T>::value) return !v.has_value();
      else return false;
    case Omit::WhenFalse:
      if constexpr (std::is_same_v<T, bool>) return !v;
      else return false;
    case Omit::WhenEmpty:
      if constexpr (requires { v.empty(); }) return v.empty();
      else return false;
  }
  return false;
}

template <class W, class T>
void write_members(W& w, const T& v) {
  size_t i = 0;
  boost::mp11::mp_for_each<members_of<T>>([&](auto D) {
    const auto& m = metas<T>[i];
    const auto& field = v.*D.pointer;
    if (!omitted<W>(m, field)) {
      if constexpr (std::is_same_v<W, TextWriter>) w.comma_key(member_keys<T>[i]);
      else w.key(m.json);
      write(w, field);
    }
    ++i;
  });
}

template <class T>
void debug_members(std::string& out, const T& v) {
  out += record_name<T>();
  if constexpr (field_count<T> == 0) {
    return;
  } else {
    out += " { ";
    bool first = true;
    boost::mp11::mp_for_each<members_of<T>>([&](auto D) {
      if (!first) out += ", ";
      first = false;
      out += D.name;
      out += ": ";
      debug(out, v.*D.pointer);
    });
    out += " }";
  }
}

// ---- sums ----

enum class AltKind : uint8_t { Unit, Newtype, Struct };

template <class A>
constexpr AltKind alt_kind() {
  if constexpr (Described<A>) return AltKind::Struct;
  else if constexpr (std::is_empty_v<A>) return AltKind::Unit;
  else return AltKind::Newtype;
}

template <class S>
using variant_of = decltype(std::declval<S&>().v);

template <class S>
constexpr size_t alt_count = std::variant_size_v<variant_of<S>>;

template <class S>
constexpr SumOpts sum_opts() {
  if constexpr (requires { S::json_sum; }) return S::json_sum;
  else return SumOpts{};
}

template <class S, size_t... I>
constexpr std::array<std::string_view, sizeof...(I)> tags_of(std::index_sequence<I...>) {
  return {std::variant_alternative_t<I, variant_of<S>>::tag...};
}

template <class S>
inline constexpr auto tags = tags_of<S>(std::make_index_sequence<alt_count<S>>{});

// The name table sorted for lookup: (name, variant index).
template <class S>
constexpr auto sorted_tags() {
  std::array<std::pair<std::string_view, uint16_t>, alt_count<S>> a{};
  for (size_t i = 0; i < a.size(); ++i) a[i] = {tags<S>[i], static_cast<uint16_t>(i)};
  std::sort(a.begin(), a.end());
  return a;
}

template <size_t N>
int lookup_name(const std::array<std::pair<std::string_view, uint16_t>, N>& sorted, std::string_view name) {
  auto it = std::lower_bound(sorted.begin(), sorted.end(), name,
                             [](const auto& e, std::string_view n) { return e.first < n; });
  if (it != sorted.end() && it->first == name) return it->second;
  return -1;
}

template <class S>
int find_alt(std::string_view name) {
  static constexpr auto sorted = sorted_tags<S>();
  return lookup_name(sorted, name);
}

[[gnu::cold]] std::string unknown_variant(std::string_view name, const std::string_view* names, size_t n);

template <class Src, class S, size_t I>
bool read_alt_payload(Src& s, S& out, bool from_string) {
  using A = std::variant_alternative_t<I, variant_of<S>>;
  A& a = out.v.template emplace<I>();
  constexpr AltKind k = alt_kind<A>();
  if constexpr (k == AltKind::Unit) {
    (void)a;
    if (from_string) return true;
    Peek pk = s.peek();
    if (pk == Peek::Null) return s.null();
    if (pk == Peek::Eof) return s.eof_value();
    return s.invalid_type("unit");
  } else if constexpr (k == AltKind::Newtype) {
    if (from_string) return s.invalid_type_found("unit variant", "newtype variant");
    return read(s, a.value);
  } else {
    if (from_string) return s.invalid_type_found("unit variant", "struct variant");
    if constexpr (Src::is_text) {
      std::string full(orvel_json_sum_name(static_cast<const S*>(nullptr)));
      full += "::";
      full += A::tag;
      return read_record(s, a, "struct variant", full, true);
    } else {
      if (s.peek() != Peek::Object) return s.invalid_type("struct variant");
      return read_record(s, a, "struct variant", "", false);
    }
  }
}

template <class Src, class S, size_t... I>
bool read_alt(Src& s, S& out, size_t idx, bool from_string, std::index_sequence<I...>) {
  using Fn = bool (*)(Src&, S&, bool);
  static constexpr Fn table[] = {&read_alt_payload<Src, S, I>...};
  return table[idx](s, out, from_string);
}

template <class Src, class S>
bool read_alt(Src& s, S& out, size_t idx, bool from_string) {
  return read_alt(s, out, idx, from_string, std::make_index_sequence<alt_count<S>>{});
}

template <class Src, class S>
bool fail_unknown_variant(Src& s, std::string_view name) {
  return s.fail(unknown_variant(name, tags<S>.data(), alt_count<S>));
}

// Externally tagged: "Name", or {"Name": payload}.
template <class Src, class S>
bool read_external(Src& s, S& out) {
  Peek pk = s.peek();
  if constexpr (Src::is_text) {
    if (pk == Peek::String) {
      std::string_view name;
      if (!s.string(name)) return false;
      int idx = find_alt<S>(name);
      if (idx < 0) return fail_unknown_variant<Src, S>(s, name);
      return read_alt(s, out, static_cast<size_t>(idx), true);
    }
    if (pk == Peek::Object) {
      if (!s.begin_object()) return false;
      bool first = true;
      std::string_view name;
      int r = s.next_key(first, name);
      if (r < 0) return false;
      if (r == 0) return s.fail_peek("expected value");
      int idx = find_alt<S>(name);
      if (idx < 0) return fail_unknown_variant<Src, S>(s, name);
      if (!s.colon()) return false;
      if (!read_alt(s, out, static_cast<size_t>(idx), false)) return false;
      return s.close_single();
    }
    if (pk == Peek::Eof) return s.eof_value();
    return s.fail_peek("expected value");
  } else {
    if (pk == Peek::String) {
      std::string_view name;
      s.string(name);
      int idx = find_alt<S>(name);
      if (idx < 0) return fail_unknown_variant<Src, S>(s, name);
      return read_alt(s, out, static_cast<size_t>(idx), true);
    }
    if (pk == Peek::Object) {
      if (s.current().as_object().size() != 1) return s.invalid_value("map", "map with a single key");
      s.begin_object();
      bool first = true;
      std::string_view name;
      s.next_key(first, name);
      int idx = find_alt<S>(name);
      if (idx < 0) return fail_unknown_variant<Src, S>(s, name);
      if (!read_alt(s, out, static_cast<size_t>(idx), false)) return false;
      return s.end_object();
    }
    return s.invalid_type("string or map");
  }
}

template <class Src, class S>
bool read_internal(Src& s, S& out);
template <class Src, class S>
bool read_adjacent(Src& s, S& out);

template <class S>
inline constexpr auto tag_values = make_quoted<tags<S>, false>();
template <class S>
inline constexpr auto tag_keys = make_quoted<tags<S>, true>();

template <class S, class A>
constexpr size_t idx_of() {
  return boost::mp11::mp_find<variant_of<S>, A>::value;
}

template <class W, class S>
void write_sum(W& w, const S& v) {
  constexpr SumOpts o = sum_opts<S>();
  std::visit(
      [&](const auto& a) {
        using A = std::remove_cvref_t<decltype(a)>;
        constexpr AltKind k = alt_kind<A>();
        if constexpr (o.tagging == Tagging::External) {
          if constexpr (k == AltKind::Unit) {
            if constexpr (std::is_same_v<W, TextWriter>) w.raw_value(tag_values<S>[idx_of<S, A>()]);
            else w.string(A::tag);
          } else {
            w.begin_object();
            if constexpr (std::is_same_v<W, TextWriter>) w.comma_key(tag_keys<S>[idx_of<S, A>()]);
            else w.key(A::tag);
            if constexpr (k == AltKind::Newtype) write(w, a.value);
            else {
              w.begin_object();
              write_members(w, a);
              w.end_object();
            }
            w.end_object();
          }
        } else if constexpr (o.tagging == Tagging::Internal) {
          w.begin_object();
          w.key(o.tag_key);
          w.string(A::tag);
          if constexpr (k == AltKind::Struct) write_members(w, a);
          else if constexpr (k == AltKind::Newtype) write_members(w, a.value);
          w.end_object();
        } else {
          w.begin_object();
          w.key(o.tag_key);
          w.string(A::tag);
          if constexpr (k != AltKind::Unit) {
            w.key(o.content_key);
            if constexpr (k == AltKind::Newtype) write(w, a.value);
            else {
              w.begin_object();
              write_members(w, a);
              w.end_object();
            }
          }
          w.end_object();
        }
      },
      v.v);
}

template <class S>
void debug_sum(std::string& out, const S& v) {
  std::visit(
      [&](const auto& a) {
        using A = std::remove_cvref_t<decltype(a)>;
        constexpr AltKind k = alt_kind<A>();
        if constexpr (k == AltKind::Unit) out += A::tag;
        else if constexpr (k == AltKind::Newtype) {
          out += A::tag;
          out += '(';
          debug(out, a.value);
          out += ')';
        } else {
          debug_members(out, a);
        }
      },
      v.v);
}

// ---- C-like enumerations ----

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

// ---- scalars and containers ----

template <class Src, class I>
bool read_integer(Src& s, I& out) {
  constexpr std::string_view name = integer_name<I>();
  Peek pk = s.peek();
  if (pk == Peek::Number) {
    Number n;
    if (!s.number(n)) return false;
    switch (n.kind) {
      case Number::Kind::Unsigned:
        if (n.u > static_cast<uint64_t>(std::numeric_limits<I>::max()))
          return s.invalid_value(integer_text(n), name);
        out = static_cast<I>(n.u);
        return true;
      case Number::Kind::Signed:
        if constexpr (std::is_unsigned_v<I>) {
          return s.invalid_value(integer_text(n), name);
        } else {
          if (n.i < static_cast<int64_t>(std::numeric_limits<I>::min()))
            return s.invalid_value(integer_text(n), name);
          out = static_cast<I>(n.i);
          return true;
        }
      case Number::Kind::Float: return s.invalid_type_found(describe_float(n.f), name);
    }
  }
  if (pk == Peek::Eof) return s.eof_value();
  return s.invalid_type(name);
}

template <class Src, class F>
bool read_float(Src& s, F& out) {
  Peek pk = s.peek();
  if (pk == Peek::Number) {
    Number n;
    if (!s.number(n)) return false;
    switch (n.kind) {
      case Number::Kind::Unsigned: out = static_cast<F>(n.u); break;
      case Number::Kind::Signed: out = static_cast<F>(n.i); break;
      case Number::Kind::Float:
        if constexpr (std::is_same_v<F, float>) {
          // Beyond float's range the value is infinite (a plain cast would be undefined).
          if (n.f > std::numeric_limits<float>::max()) out = std::numeric_limits<float>::infinity();
          else if (n.f < -std::numeric_limits<float>::max()) out = -std::numeric_limits<float>::infinity();
          else out = static_cast<F>(n.f);
        } else {
          out = n.f;
        }
        break;
    }
    return true;
  }
  if (pk == Peek::Eof) return s.eof_value();
  return s.invalid_type(std::is_same_v<F, float> ? "f32" : "f64");
}

template <class Src>
bool read_value(Src& s, Value& out, bool keep_repeats = false) {
  switch (s.peek()) {
    case Peek::Eof: return s.eof_value();
    case Peek::Null:
      out = Value(nullptr);
      return s.null();
    case Peek::True:
    case Peek::False: {
      bool b;
      if (!s.boolean(b)) return false;
      out = Value(b);
      return true;
    }
    case Peek::Number: {
      Number n;
      if (!s.number(n)) return false;
      if (n.kind == Number::Kind::Unsigned) out = Value(n.u);
      else if (n.kind == Number::Kind::Signed) out = Value(n.i);
      else out = Value(n.f);
      return true;
    }
    case Peek::String: {
      std::string_view v;
      if (!s.string(v)) return false;
      out = Value(std::string(v));
      return true;
    }
    case Peek::Array: {
      if (!s.begin_array()) return false;
      Array a;
      bool first = true;
      for (;;) {
        int r = s.next_element(first);
        if (r < 0) return false;
        if (r == 0) break;
        a.emplace_back();
        if (!read_value(s, a.back(), keep_repeats)) return false;
      }
      if (!s.end_array()) return false;
      out = Value(std::move(a));
      return true;
    }
    case Peek::Object: {
      if (!s.begin_object()) return false;
      Object o;
      bool first = true;
      std::string_view key;
      for (;;) {
        int r = s.next_key(first, key);
        if (r < 0) return false;
        if (r == 0) break;
        o.push_back(Member{std::string(key), Value()});
        if (!s.colon() || !read_value(s, o.back().value, keep_repeats)) return false;
      }
      if (!s.end_object()) return false;
      out = keep_repeats ? Value::keeping_repeats(std::move(o)) : Value(std::move(o));
      return true;
    }
    case Peek::Other: break;
  }
  return s.fail_peek("expected value");
}

template <class Src, class Tup, size_t... I>
bool read_tuple(Src& s, Tup& out, std::index_sequence<I...>) {
  constexpr size_t N = sizeof...(I);
  static const std::string expected = "a tuple of size " + std::to_string(N);
  Peek pk = s.peek();
  if (pk != Peek::Array) {
    if (pk == Peek::Eof) return s.eof_value();
    return s.invalid_type(expected);
  }
  if (!s.begin_array()) return false;
  bool first = true;
  bool ok = true;
  size_t i = 0;
  auto one = [&](auto& slot) {
    if (!ok) return;
    int r = s.next_element(first);
    if (r < 0) {
      ok = false;
      return;
    }
    if (r == 0) {
      ok = false;
      if (s.end_fixed_array()) s.invalid_length(i, expected);
      return;
    }
    if (!read(s, slot)) ok = false;
    ++i;
  };
  (one(std::get<I>(out)), ...);
  if (!ok) return false;
  return s.end_fixed_array();
}

}  // namespace detail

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
