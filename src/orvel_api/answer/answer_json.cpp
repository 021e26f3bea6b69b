// The answer's JSON and debug entry points. The alternatives themselves are
// handled by the four parts (answer_json_N.cpp); this file only finds the
// variant and hands over, so that no file instantiates all 85 at once.

#include "orvel_api/answer/answer_parts.hpp"

namespace orvel_api::answer {

namespace cj = orvel_core::json;

namespace {

template <class Src>
bool read_payload(Src& s, Answer& out, size_t idx, bool from_string) {
  using namespace parts;
  if (idx < kBounds[1]) return read_0(s, out, idx, from_string);
  if (idx < kBounds[2]) return read_1(s, out, idx, from_string);
  if (idx < kBounds[3]) return read_2(s, out, idx, from_string);
  return read_3(s, out, idx, from_string);
}

// Externally tagged: "Name", or {"Name": payload}; the record layer's rules
// for sums, with the payload read by the parts.
template <class Src>
bool read_answer(Src& s, Answer& out) {
  using cj::Peek;
  namespace d = cj::detail;
  Peek pk = s.peek();
  if constexpr (Src::is_text) {
    if (pk == Peek::String) {
      std::string_view name;
      if (!s.string(name)) return false;
      int idx = d::find_alt<Answer>(name);
      if (idx < 0) return d::fail_unknown_variant<Src, Answer>(s, name);
      return read_payload(s, out, static_cast<size_t>(idx), true);
    }
    if (pk == Peek::Object) {
      if (!s.begin_object()) return false;
      if (s.peek() == Peek::Eof) return s.eof_value();
      bool first = true;
      std::string_view name;
      int r = s.next_key(first, name);
      if (r < 0) return false;
      if (r == 0) return s.fail_peek("expected value");
      int idx = d::find_alt<Answer>(name);
      if (idx < 0) return d::fail_unknown_variant<Src, Answer>(s, name);
      if (!s.colon()) return false;
      if (!read_payload(s, out, static_cast<size_t>(idx), false)) return false;
      return s.close_single();
    }
    if (pk == Peek::Eof) return s.eof_value();
    return s.fail_peek("expected value");
  } else {
    if (pk == Peek::String) {
      std::string_view name;
      s.string(name);
      int idx = d::find_alt<Answer>(name);
      if (idx < 0) return d::fail_unknown_variant<Src, Answer>(s, name);
      return read_payload(s, out, static_cast<size_t>(idx), true);
    }
    if (pk == Peek::Object) {
      if (s.current().as_object().size() != 1) return s.invalid_value("map", "map with a single key");
      s.begin_object();
      bool first = true;
      std::string_view name;
      s.next_key(first, name);
      int idx = d::find_alt<Answer>(name);
      if (idx < 0) return d::fail_unknown_variant<Src, Answer>(s, name);
      if (!read_payload(s, out, static_cast<size_t>(idx), false)) return false;
      return s.end_object();
    }
    return s.invalid_type("string or map");
  }
}

template <class W>
void write_answer(W& w, const Answer& a) {
  using namespace parts;
  const size_t i = a.v.index();
  if (i < kBounds[1]) write_0(w, a);
  else if (i < kBounds[2]) write_1(w, a);
  else if (i < kBounds[3]) write_2(w, a);
  else write_3(w, a);
}

}  // namespace

bool json_read(cj::TextSource& s, Answer& out) { return read_answer(s, out); }
bool json_read(cj::ValueSource& s, Answer& out) { return read_answer(s, out); }
void json_write(cj::TextWriter& w, const Answer& a) { write_answer(w, a); }
void json_write(cj::ValueWriter& w, const Answer& a) { write_answer(w, a); }

void json_debug(std::string& out, const Answer& a) {
  using namespace parts;
  const size_t i = a.v.index();
  if (i < kBounds[1]) debug_0(out, a);
  else if (i < kBounds[2]) debug_1(out, a);
  else if (i < kBounds[3]) debug_2(out, a);
  else debug_3(out, a);
}

orvel_core::Result<void, WriteFailure> append_text(std::string& out, const Answer& a) {
  const size_t mark = out.size();
  path::WriteCheck check;
  cj::TextWriter w(out);
  json_write(w, a);
  if (check.failed()) {
    out.resize(mark);
    return orvel_core::Err(WriteFailure{path::kNotUtf8});
  }
  return {};
}

orvel_core::Result<std::string, WriteFailure> to_text(const Answer& a) {
  std::string out;
  out.reserve(128);
  auto r = append_text(out, a);
  if (!r) return orvel_core::Err(r.error());
  return out;
}

orvel_core::Result<cj::Value, WriteFailure> to_value(const Answer& a) {
  path::WriteCheck check;
  cj::ValueWriter w;
  json_write(w, a);
  if (check.failed()) return orvel_core::Err(WriteFailure{path::kNotUtf8});
  return w.take();
}

void append_debug(std::string& out, const Answer& a) { json_debug(out, a); }

std::string debug_text(const Answer& a) {
  std::string out;
  json_debug(out, a);
  return out;
}

ReadResult<Answer> answer_from_text(std::string_view text) { return cj::from_text<Answer>(text); }
ReadResult<Answer> answer_from_bytes(std::string_view bytes) { return cj::from_bytes<Answer>(bytes); }
ReadResult<Answer> answer_from_value(const cj::Value& v) { return cj::from_value<Answer>(v); }

}  // namespace orvel_api::answer
