#pragma once

// Records that carry another record flattened into their own object: the
// inner record's members follow the outer record's members in one object.
// Such records are read from an object only. The outer reader claims its own
// members and sets every other member aside in arrival order; once the object
// has ended and the outer record's required members are checked, the inner
// record is read from the set-aside members alone.

#include <string>
#include <string_view>
#include <utility>

#include "orvel_core/json/json.hpp"

namespace orvel_api::flat {

namespace cj = orvel_core::json;

template <class Src, class Outer, class Inner>
bool read(Src& s, Outer& outer, Inner& inner, std::string_view outer_name, std::string_view inner_name) {
  using cj::Peek;
  namespace d = cj::detail;
  constexpr size_t N = d::field_count<Outer>;
  Peek pk = s.peek();
  if (pk != Peek::Object) {
    if (pk == Peek::Eof) return s.eof_value();
    std::string e = "struct ";
    e += outer_name;
    return s.invalid_type(e);
  }
  if (!s.begin_object()) return false;
  uint64_t seen = 0;
  uint64_t inner_seen = 0;
  cj::Object rest;
  bool first = true;
  std::string_view key;
  for (;;) {
    int r = s.next_key(first, key);
    if (r < 0) return false;
    if (r == 0) break;
    int idx = d::find_field<Outer>(key);
    if (idx < 0) {
      int in = d::find_field<Inner>(key);
      if (in >= 0) {
        uint64_t bit = uint64_t{1} << in;
        if (inner_seen & bit) return s.fail("duplicate field `" + std::string(key) + "`");
        inner_seen |= bit;
      }
      rest.push_back(cj::Member{std::string(key), cj::Value()});
      if (!s.colon() || !d::read_value(s, rest.back().value)) return false;
      continue;
    }
    uint64_t bit = uint64_t{1} << idx;
    if (seen & bit) return s.fail("duplicate field `" + std::string(d::metas<Outer>[static_cast<size_t>(idx)].json) + "`");
    seen |= bit;
    if (!s.colon() || !d::read_field(s, outer, static_cast<size_t>(idx))) return false;
  }
  if (!s.end_object()) return false;
  for (size_t i = 0; i < N; ++i) {
    if ((seen & (uint64_t{1} << i)) || d::metas<Outer>[i].cls != d::FieldClass::Required) continue;
    return s.fail("missing field `" + std::string(d::metas<Outer>[i].json) + "`");
  }
  cj::Value members(std::move(rest));
  cj::ValueSource vs(members);
  if (!d::read_record(vs, inner, "struct", inner_name, false)) return s.fail(vs.error().message);
  return true;
}

// The outer record's members, then the inner record's, in one object.
template <class W, class Outer, class Inner>
void write(W& w, const Outer& outer, const Inner& inner) {
  w.begin_object();
  cj::detail::write_members(w, outer);
  cj::detail::write_members(w, inner);
  w.end_object();
}

// "Name { a: 1, ..., inner: Inner { ... } }": the inner record shows as a field.
template <class Outer, class Inner>
void debug(std::string& out, const Outer& outer, std::string_view inner_field, const Inner& inner) {
  out += cj::detail::record_name<Outer>();
  out += " { ";
  boost::mp11::mp_for_each<cj::detail::members_of<Outer>>([&](auto D) {
    out += D.name;
    out += ": ";
    cj::debug(out, outer.*D.pointer);
    out += ", ";
  });
  out += inner_field;
  out += ": ";
  cj::debug(out, inner);
  out += " }";
}

}  // namespace orvel_api::flat
