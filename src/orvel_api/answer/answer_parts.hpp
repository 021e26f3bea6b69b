#pragma once

// Private to the answer's JSON code: the 85 alternatives are read, written and
// shown by four translation units, each for one range of variant indices, so
// that the payload records' generic code is compiled in parallel.

#include <cstddef>
#include <string>
#include <utility>
#include <variant>

#include <boost/mp11.hpp>

#include "orvel_api/answer/answer.hpp"
#include "orvel_core/json/json.hpp"

namespace orvel_api::answer::parts {

namespace cj = orvel_core::json;

// Index ranges [kBounds[i], kBounds[i + 1]) of the four parts.
inline constexpr size_t kBounds[] = {0, 22, 44, 66, 85};

#define ORVEL_ANSWER_PART(n)                                                  \
  bool read_##n(cj::TextSource& s, Answer& a, size_t idx, bool from_string);  \
  bool read_##n(cj::ValueSource& s, Answer& a, size_t idx, bool from_string); \
  void write_##n(cj::TextWriter& w, const Answer& a);                         \
  void write_##n(cj::ValueWriter& w, const Answer& a);                        \
  void debug_##n(std::string& out, const Answer& a);
ORVEL_ANSWER_PART(0)
ORVEL_ANSWER_PART(1)
ORVEL_ANSWER_PART(2)
ORVEL_ANSWER_PART(3)
#undef ORVEL_ANSWER_PART

template <size_t Lo, size_t Hi, class Src>
bool read_range(Src& s, Answer& a, size_t idx, bool from_string) {
  bool ok = false;
  boost::mp11::mp_with_index<Hi - Lo>(idx - Lo, [&](auto I) {
    ok = cj::detail::read_alt_payload<Src, Answer, Lo + decltype(I)::value>(s, a, from_string);
  });
  return ok;
}

template <class W, class A>
void write_alt(W& w, const A& alt) {
  constexpr auto k = cj::detail::alt_kind<A>();
  if constexpr (k == cj::detail::AltKind::Unit) {
    w.string(A::tag);
  } else {
    w.begin_object();
    w.key(A::tag);
    if constexpr (k == cj::detail::AltKind::Newtype) {
      cj::write(w, alt.value);
    } else {
      w.begin_object();
      cj::detail::write_members(w, alt);
      w.end_object();
    }
    w.end_object();
  }
}

template <size_t Lo, size_t Hi, class W>
void write_range(W& w, const Answer& a) {
  boost::mp11::mp_with_index<Hi - Lo>(a.v.index() - Lo, [&](auto I) {
    write_alt(w, std::get<Lo + decltype(I)::value>(a.v));
  });
}

template <class A>
void debug_alt(std::string& out, const A& alt) {
  constexpr auto k = cj::detail::alt_kind<A>();
  if constexpr (k == cj::detail::AltKind::Unit) {
    out += A::tag;
  } else if constexpr (k == cj::detail::AltKind::Newtype) {
    out += A::tag;
    out += '(';
    cj::debug(out, alt.value);
    out += ')';
  } else {
    cj::detail::debug_members(out, alt);
  }
}

template <size_t Lo, size_t Hi>
void debug_range(std::string& out, const Answer& a) {
  boost::mp11::mp_with_index<Hi - Lo>(a.v.index() - Lo, [&](auto I) {
    debug_alt(out, std::get<Lo + decltype(I)::value>(a.v));
  });
}

}  // namespace orvel_api::answer::parts

// One part's definitions: read, write and debug for the variants in
// [kBounds[n], kBounds[n + 1]).
#define ORVEL_ANSWER_PART_DEFINE(n)                                                           \
  namespace orvel_api::answer::parts {                                                        \
  constexpr size_t kLo##n = kBounds[n], kHi##n = kBounds[n + 1];                              \
  bool read_##n(cj::TextSource& s, Answer& a, size_t idx, bool from_string) {                 \
    return read_range<kLo##n, kHi##n>(s, a, idx, from_string);                                \
  }                                                                                           \
  bool read_##n(cj::ValueSource& s, Answer& a, size_t idx, bool from_string) {                \
    return read_range<kLo##n, kHi##n>(s, a, idx, from_string);                                \
  }                                                                                           \
  void write_##n(cj::TextWriter& w, const Answer& a) { write_range<kLo##n, kHi##n>(w, a); }   \
  void write_##n(cj::ValueWriter& w, const Answer& a) { write_range<kLo##n, kHi##n>(w, a); }  \
  void debug_##n(std::string& out, const Answer& a) { debug_range<kLo##n, kHi##n>(out, a); } \
  }
