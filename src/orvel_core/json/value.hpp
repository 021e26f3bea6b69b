#pragma once

// The project's JSON value tree. Objects keep their members in ascending byte
// order of their names (a repeated name keeps the last value); non-negative
// integers are unsigned, negative ones signed, everything else a double.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace orvel_core::json {

struct Member;
class Value;
using Array = std::vector<Value>;
using Object = std::vector<Member>;

class Value {
 public:
  using Storage = std::variant<std::nullptr_t, bool, uint64_t, int64_t, double, std::string, Array, Object>;

  // Defined after Member: building the variant needs ~vector<Member>, and some
  // compilers instantiate it at the point of an inline body.
  Value();
  Value(std::nullptr_t);
  Value(bool b);
  Value(uint64_t u);
  Value(int64_t i);
  Value(int i);
  Value(double d);
  Value(std::string s);
  Value(std::string_view s);
  Value(const char* s);
  Value(Array a);
  Value(Object o);  // sorts the members; the last of a repeated name wins
  // Sorted, but a repeated name is kept: a tree buffered for a record reader,
  // which must still refuse the repeat.
  static Value keeping_repeats(Object o);
  // Members already in ascending order of name, without repeats unless the
  // tree is one for keeping_repeats; not checked.
  static Value from_sorted(Object o);

  bool is_null() const { return v_.index() == 0; }
  bool is_bool() const { return v_.index() == 1; }
  bool is_unsigned() const { return v_.index() == 2; }
  bool is_signed() const { return v_.index() == 3; }
  bool is_double() const { return v_.index() == 4; }
  bool is_number() const { return is_unsigned() || is_signed() || is_double(); }
  bool is_string() const { return v_.index() == 5; }
  bool is_array() const { return v_.index() == 6; }
  bool is_object() const { return v_.index() == 7; }

  bool as_bool() const { return std::get<bool>(v_); }
  uint64_t as_unsigned() const { return std::get<uint64_t>(v_); }
  int64_t as_signed() const { return std::get<int64_t>(v_); }
  double as_double() const { return std::get<double>(v_); }
  const std::string& as_string() const { return std::get<std::string>(v_); }
  std::string& as_string() { return std::get<std::string>(v_); }
  const Array& as_array() const { return std::get<Array>(v_); }
  Array& as_array() { return std::get<Array>(v_); }
  const Object& as_object() const { return std::get<Object>(v_); }
  Object& as_object() { return std::get<Object>(v_); }

  // The member of that name, or nullptr (objects only).
  const Value* find(std::string_view key) const;
  // Inserts or replaces a member, keeping the order (objects only).
  void set(std::string key, Value v);

  const Storage& storage() const { return v_; }
  bool operator==(const Value& o) const;

 private:
  Storage v_;
};

struct Member {
  std::string key;
  Value value;
  bool operator==(const Member&) const = default;
};

inline Value::Value() : v_(nullptr) {}
inline Value::Value(std::nullptr_t) : v_(nullptr) {}
inline Value::Value(bool b) : v_(b) {}
inline Value::Value(uint64_t u) : v_(u) {}
inline Value::Value(int64_t i) {
  if (i >= 0) v_ = static_cast<uint64_t>(i);
  else v_ = i;
}
inline Value::Value(int i) : Value(static_cast<int64_t>(i)) {}
inline Value::Value(double d) : v_(d) {}
inline Value::Value(std::string s) : v_(std::move(s)) {}
inline Value::Value(std::string_view s) : v_(std::in_place_type<std::string>, s) {}
inline Value::Value(const char* s) : v_(std::in_place_type<std::string>, s) {}
inline Value::Value(Array a) : v_(std::move(a)) {}

enum class Style : uint8_t { Compact, Pretty };

// JSON text of a tree. Pretty: two spaces per level, one member or element a
// line, ": " after keys, empty containers as [] and {}, no final line feed.
std::string render(const Value& v, Style style = Style::Compact);
void render(std::string& out, const Value& v, Style style = Style::Compact);

}  // namespace orvel_core::json
