#pragma once

// Internal to the record layer (include orvel_core/json/record.hpp): the
// reader, writer and debug text of struct records, and the compile-time tables
// of their fields.

#include "orvel_core/json/detail/traits.hpp"

namespace orvel_core::json::detail {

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
      // A name that escapes a keyword (`inline_`, `this_`) shows without its underscore.
      std::string_view name = D.name;
      if (name.size() > 1 && name.back() == '_') name.remove_suffix(1);
      out += name;
      out += ": ";
      debug(out, v.*D.pointer);
    });
    out += " }";
  }
}

}  // namespace orvel_core::json::detail
