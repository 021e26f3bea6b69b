// The pull source over a value tree.

#include "orvel_core/json/detail/found.hpp"
#include "orvel_core/json/source.hpp"

namespace orvel_core::json {

using detail::describe_number;
using detail::describe_string;

// ---- ValueSource ----

std::string describe(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null: return "null";
    case Value::Kind::Bool: return v.as_bool() ? "boolean `true`" : "boolean `false`";
    case Value::Kind::Unsigned: {
      Number n;
      n.u = v.as_unsigned();
      return describe_number(n);
    }
    case Value::Kind::Signed: {
      Number n;
      n.kind = Number::Kind::Signed;
      n.i = v.as_signed();
      return describe_number(n);
    }
    case Value::Kind::Double: return describe_float(v.as_double());
    case Value::Kind::String: return describe_string(v.as_string());
    case Value::Kind::Array: return "sequence";
    case Value::Kind::Object: return "map";
  }
  return "map";
}

Peek ValueSource::peek() const {
  switch (cur_->kind()) {
    case Value::Kind::Null: return Peek::Null;
    case Value::Kind::Bool: return cur_->as_bool() ? Peek::True : Peek::False;
    case Value::Kind::Unsigned:
    case Value::Kind::Signed:
    case Value::Kind::Double: return Peek::Number;
    case Value::Kind::String: return Peek::String;
    case Value::Kind::Array: return Peek::Array;
    case Value::Kind::Object: return Peek::Object;
  }
  return Peek::Object;
}

bool ValueSource::null() { return true; }

bool ValueSource::boolean(bool& b) {
  b = cur_->as_bool();
  return true;
}

bool ValueSource::number(Number& n) {
  if (cur_->is_unsigned()) {
    n.kind = Number::Kind::Unsigned;
    n.u = cur_->as_unsigned();
  } else if (cur_->is_signed()) {
    n.kind = Number::Kind::Signed;
    n.i = cur_->as_signed();
  } else {
    n.kind = Number::Kind::Float;
    n.f = cur_->as_double();
  }
  return true;
}

bool ValueSource::string(std::string_view& s) {
  s = cur_->as_string();
  return true;
}

bool ValueSource::begin_object() {
  stack_.push_back(Frame{cur_, 0});
  return true;
}

int ValueSource::next_key(bool& first, std::string_view& key) {
  first = false;
  Frame& f = stack_.back();
  const auto& o = f.container->as_object();
  if (f.next >= o.size()) return 0;
  key = o[f.next].key;
  cur_ = &o[f.next].value;
  ++f.next;
  return 1;
}

bool ValueSource::end_object() {
  cur_ = stack_.back().container;
  stack_.pop_back();
  return true;
}

bool ValueSource::begin_array() {
  stack_.push_back(Frame{cur_, 0});
  return true;
}

int ValueSource::next_element(bool& first) {
  first = false;
  Frame& f = stack_.back();
  const auto& a = f.container->as_array();
  if (f.next >= a.size()) return 0;
  cur_ = &a[f.next];
  ++f.next;
  return 1;
}

bool ValueSource::end_array() { return end_object(); }

bool ValueSource::end_fixed_array() {
  Frame& f = stack_.back();
  const auto& a = f.container->as_array();
  if (f.next < a.size()) return invalid_length(a.size(), "fewer elements in array");
  return end_object();
}

bool ValueSource::fail(std::string_view msg) {
  if (failed_) return false;
  failed_ = true;
  err_.message.assign(msg);
  return false;
}

bool ValueSource::invalid_type_found(std::string_view found, std::string_view expected) {
  return fail(detail::type_error(found, expected));
}

bool ValueSource::invalid_type(std::string_view expected) {
  return invalid_type_found(describe(*cur_), expected);
}

bool ValueSource::invalid_value(std::string_view found, std::string_view expected) {
  return fail(detail::value_error(found, expected));
}

bool ValueSource::invalid_length(uint64_t n, std::string_view expected) {
  return fail(detail::length_error(n, expected));
}

}  // namespace orvel_core::json
