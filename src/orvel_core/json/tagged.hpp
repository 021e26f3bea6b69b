#pragma once

// Sum types tagged inside their object: by a "type" member among the fields
// (internal), or by a tag member beside a content member (adjacent). Both are
// read by buffering the object as a value tree, since the tag may come last.

#include "orvel_core/json/record.hpp"

namespace orvel_core::json::detail {

template <class S>
std::string sum_expecting(std::string_view kind) {
  std::string e(kind);
  e += ' ';
  e += orvel_json_sum_name(static_cast<const S*>(nullptr));
  return e;
}

// Re-raises a failure found while reading a buffered part at the outer source.
template <class Src>
bool fail_from(Src& s, const ValueSource& inner) {
  return s.fail(inner.error().message);
}

template <class S>
bool read_internal_tree(ValueSource& s, S& out) {
  constexpr SumOpts o = sum_opts<S>();
  const Value& obj = s.current();
  if (!obj.is_object()) return s.invalid_type(sum_expecting<S>("internally tagged enum"));
  const Value* tag = obj.find(o.tag_key);
  if (!tag) return s.fail("missing field `" + std::string(o.tag_key) + "`");
  if (!tag->is_string()) return s.invalid_type_found(describe(*tag), "variant identifier");
  int idx = find_alt<S>(tag->as_string());
  if (idx < 0) return fail_unknown_variant<ValueSource, S>(s, tag->as_string());
  Object rest;
  for (const auto& m : obj.as_object())
    if (m.key != o.tag_key) rest.push_back(Member{std::string(m.key), m.value});
  Value body = Value::keeping_repeats(std::move(rest));
  bool ok = true;
  ValueSource inner(body);
  // Unit variants ignore the other members; the rest read their fields from them.
  using V = variant_of<S>;
  boost::mp11::mp_with_index<alt_count<S>>(static_cast<size_t>(idx), [&](auto I) {
    using A = std::variant_alternative_t<I, V>;
    A& a = out.v.template emplace<I>();
    if constexpr (alt_kind<A>() == AltKind::Struct) ok = read_record(inner, a, "struct variant", "", false);
    else if constexpr (alt_kind<A>() == AltKind::Newtype) ok = read(inner, a.value);
    else (void)a;
  });
  if (!ok) return fail_from(s, inner);
  return true;
}

template <class Src, class S>
bool read_internal(Src& s, S& out) {
  constexpr SumOpts o = sum_opts<S>();
  if constexpr (Src::is_text) {
    Peek pk = s.peek();
    if (pk == Peek::Eof) return s.eof_value();
    if (pk != Peek::Object) return s.invalid_type(sum_expecting<S>("internally tagged enum"));
    if (!s.begin_object()) return false;
    Object members;
    bool first = true, seen_tag = false;
    std::string_view key;
    for (;;) {
      int r = s.next_key(first, key);
      if (r < 0) return false;
      if (r == 0) break;
      if (key == o.tag_key) {
        if (seen_tag) return s.fail("duplicate field `" + std::string(o.tag_key) + "`");
        seen_tag = true;
      }
      members.push_back(Member{std::string(key), Value()});
      if (!s.colon() || !read_value(s, members.back().value, true)) return false;
    }
    if (!s.end_object()) return false;
    Value obj = Value::keeping_repeats(std::move(members));
    ValueSource vs(obj);
    if (!read_internal_tree(vs, out)) return fail_from(s, vs);
    return true;
  } else {
    return read_internal_tree(s, out);
  }
}

// The tag of an adjacently tagged sum: a name, or an object whose one member is
// a name holding null.
template <class Src, class S>
bool read_tag_name(Src& s, int& idx) {
  std::string_view name;
  Peek pk = s.peek();
  if (pk == Peek::String) {
    if (!s.string(name)) return false;
  } else if (pk == Peek::Object) {
    if constexpr (!Src::is_text) {
      if (s.current().as_object().size() != 1) return s.invalid_value("map", "map with a single key");
    }
    if (!s.begin_object()) return false;
    bool first = true;
    int r = s.next_key(first, name);
    if (r < 0) return false;
    if (r == 0) return s.fail_peek("expected value");
    std::string kept(name);
    idx = find_alt<S>(kept);
    if (idx < 0) return fail_unknown_variant<Src, S>(s, kept);
    if (!s.colon()) return false;
    if (s.peek() != Peek::Null) return s.invalid_type("unit");
    if (!s.null()) return false;
    return s.close_single();
  } else {
    if (pk == Peek::Eof) return s.eof_value();
    return s.invalid_type("variant identifier");
  }
  idx = find_alt<S>(name);
  if (idx < 0) return fail_unknown_variant<Src, S>(s, name);
  return true;
}

template <class Src, class S>
bool read_adjacent(Src& s, S& out) {
  constexpr SumOpts o = sum_opts<S>();
  const std::string expected = sum_expecting<S>("adjacently tagged enum");
  Peek pk = s.peek();
  if (pk == Peek::Array) {
    if (!s.begin_array()) return false;
    bool first = true;
    int idx = -1;
    int r = s.next_element(first);
    if (r < 0) return false;
    if (r == 0) return s.end_fixed_array() && s.invalid_length(0, expected);
    if (!read_tag_name<Src, S>(s, idx)) return false;
    r = s.next_element(first);
    if (r < 0) return false;
    if (r == 0) return s.end_fixed_array() && s.invalid_length(1, expected);
    if (!read_alt(s, out, static_cast<size_t>(idx), false)) return false;
    return s.end_fixed_array();
  }
  if (pk != Peek::Object) {
    if (pk == Peek::Eof) return s.eof_value();
    return s.invalid_type(expected);
  }
  if (!s.begin_object()) return false;
  int idx = -1;
  bool have_content = false, content_read = false;
  Value buffered;
  bool first = true;
  std::string_view key;
  for (;;) {
    int r = s.next_key(first, key);
    if (r < 0) return false;
    if (r == 0) break;
    if (key == o.tag_key) {
      if (idx >= 0) return s.fail("duplicate field `" + std::string(o.tag_key) + "`");
      if (!s.colon() || !read_tag_name<Src, S>(s, idx)) return false;
    } else if (key == o.content_key) {
      if (have_content) return s.fail("duplicate field `" + std::string(o.content_key) + "`");
      have_content = true;
      if (!s.colon()) return false;
      if (idx >= 0) {
        if (!read_alt(s, out, static_cast<size_t>(idx), false)) return false;
        content_read = true;
      } else if (!read_value(s, buffered, true)) {
        return false;
      }
    } else if (!s.colon() || !s.skip_value()) {
      return false;
    }
  }
  if (!s.end_object()) return false;
  if (idx < 0) return s.fail("missing field `" + std::string(o.tag_key) + "`");
  if (content_read) return true;
  if (!have_content) {
    bool unit = false;
    boost::mp11::mp_with_index<alt_count<S>>(static_cast<size_t>(idx), [&](auto I) {
      using A = std::variant_alternative_t<I, variant_of<S>>;
      if constexpr (alt_kind<A>() == AltKind::Unit) {
        out.v.template emplace<I>();
        unit = true;
      }
    });
    if (unit) return true;
    return s.fail("missing field `" + std::string(o.content_key) + "`");
  }
  ValueSource vs(buffered);
  if (!read_alt(vs, out, static_cast<size_t>(idx), false)) return fail_from(s, vs);
  return true;
}

}  // namespace orvel_core::json::detail
