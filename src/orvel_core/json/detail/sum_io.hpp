#pragma once

// Internal to the record layer (include orvel_core/json/record.hpp): the
// reader of externally tagged sums, the writer and debug text of every sum.

#include "orvel_core/json/detail/struct_io.hpp"

namespace orvel_core::json::detail {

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

}  // namespace orvel_core::json::detail
