#pragma once

// The project's JSON value tree. Objects keep their members in ascending byte
// order of their names (a repeated name keeps the last value); non-negative
// integers are unsigned, negative ones signed, everything else a double.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>  // std::bad_variant_access
#include <vector>

namespace orvel_core::json {

struct Member;
class Value;
using Array = std::vector<Value>;
using Object = std::vector<Member>;

class Value {
 public:
  enum class Kind : uint8_t { Null, Bool, Unsigned, Signed, Double, String, Array, Object };

  // Defined after Member: the special members need ~vector<Member>, and some
  // compilers instantiate it at the point of an inline body.
  Value() noexcept;
  Value(std::nullptr_t) noexcept;
  Value(bool b) noexcept;
  Value(uint64_t u) noexcept;
  Value(int64_t i) noexcept;
  Value(int i) noexcept;
  Value(double d) noexcept;
  Value(std::string s) noexcept;
  Value(std::string_view s);
  Value(const char* s);
  Value(Array a) noexcept;
  Value(Object o);  // sorts the members; the last of a repeated name wins
  // Sorted, but a repeated name is kept: a tree buffered for a record reader,
  // which must still refuse the repeat.
  static Value keeping_repeats(Object o);
  // Members already in ascending order of name, without repeats unless the
  // tree is one for keeping_repeats; not checked.
  static Value from_sorted(Object o);

  Value(const Value& o);
  Value(Value&& o) noexcept;
  Value& operator=(const Value& o);
  Value& operator=(Value&& o) noexcept;
  ~Value();

  Kind kind() const { return kind_; }
  bool is_null() const { return kind_ == Kind::Null; }
  bool is_bool() const { return kind_ == Kind::Bool; }
  bool is_unsigned() const { return kind_ == Kind::Unsigned; }
  bool is_signed() const { return kind_ == Kind::Signed; }
  bool is_double() const { return kind_ == Kind::Double; }
  bool is_number() const { return is_unsigned() || is_signed() || is_double(); }
  bool is_string() const { return kind_ == Kind::String; }
  bool is_array() const { return kind_ == Kind::Array; }
  bool is_object() const { return kind_ == Kind::Object; }

  // Each throws std::bad_variant_access on a value of another kind.
  bool as_bool() const { return expect(Kind::Bool).b_; }
  uint64_t as_unsigned() const { return expect(Kind::Unsigned).u_; }
  int64_t as_signed() const { return expect(Kind::Signed).i_; }
  double as_double() const { return expect(Kind::Double).d_; }
  const std::string& as_string() const { return expect(Kind::String).s_; }
  std::string& as_string() { return expect(Kind::String).s_; }
  const Array& as_array() const { return expect(Kind::Array).a_; }
  Array& as_array() { return expect(Kind::Array).a_; }
  const Object& as_object() const { return expect(Kind::Object).o_; }
  Object& as_object() { return expect(Kind::Object).o_; }

  // The member of that name, or nullptr (objects only).
  const Value* find(std::string_view key) const;
  // Inserts or replaces a member, keeping the order (objects only).
  void set(std::string key, Value v);

  bool operator==(const Value& o) const;

 private:
  // A hand-written sum rather than std::variant: the parser builds and frees
  // trees of thousands of nodes, and a scalar here is built, moved and freed
  // without a visit.
  const Value& expect(Kind k) const {
    if (kind_ != k) wrong_kind();
    return *this;
  }
  Value& expect(Kind k) {
    if (kind_ != k) wrong_kind();
    return *this;
  }
  [[noreturn]] static void wrong_kind();
  bool heavy() const { return kind_ >= Kind::String; }
  void destroy_heavy() noexcept;
  void copy_scalar(const Value& o) noexcept;
  void move_from(Value&& o) noexcept;

  union {
    bool b_;
    uint64_t u_;
    int64_t i_;
    double d_;
    std::string s_;
    Array a_;
    Object o_;
  };
  Kind kind_;
};

struct Member {
  std::string key;
  Value value;
  bool operator==(const Member&) const = default;
};

inline Value::Value() noexcept : u_(0), kind_(Kind::Null) {}
inline Value::Value(std::nullptr_t) noexcept : Value() {}
inline Value::Value(bool b) noexcept : b_(b), kind_(Kind::Bool) {}
inline Value::Value(uint64_t u) noexcept : u_(u), kind_(Kind::Unsigned) {}
inline Value::Value(int64_t i) noexcept {
  if (i >= 0) {
    u_ = static_cast<uint64_t>(i);
    kind_ = Kind::Unsigned;
  } else {
    i_ = i;
    kind_ = Kind::Signed;
  }
}
inline Value::Value(int i) noexcept : Value(static_cast<int64_t>(i)) {}
inline Value::Value(double d) noexcept : d_(d), kind_(Kind::Double) {}
inline Value::Value(std::string s) noexcept : s_(std::move(s)), kind_(Kind::String) {}
inline Value::Value(std::string_view s) : s_(s), kind_(Kind::String) {}
inline Value::Value(const char* s) : s_(s), kind_(Kind::String) {}
inline Value::Value(Array a) noexcept : a_(std::move(a)), kind_(Kind::Array) {}

inline void Value::destroy_heavy() noexcept {
  switch (kind_) {
    case Kind::String: s_.~basic_string(); break;
    case Kind::Array: a_.~Array(); break;
    case Kind::Object: o_.~Object(); break;
    default: break;
  }
}

// The scalar kinds, into a Value holding nothing heavy.
inline void Value::copy_scalar(const Value& o) noexcept {
  switch (o.kind_) {
    case Kind::Bool: b_ = o.b_; break;
    case Kind::Unsigned: u_ = o.u_; break;
    case Kind::Signed: i_ = o.i_; break;
    case Kind::Double: d_ = o.d_; break;
    default: break;
  }
  kind_ = o.kind_;
}

// Into a Value holding nothing heavy.
inline void Value::move_from(Value&& o) noexcept {
  switch (o.kind_) {
    case Kind::String: ::new (&s_) std::string(std::move(o.s_)); break;
    case Kind::Array: ::new (&a_) Array(std::move(o.a_)); break;
    case Kind::Object: ::new (&o_) Object(std::move(o.o_)); break;
    default: copy_scalar(o); return;
  }
  kind_ = o.kind_;
}

inline Value::Value(Value&& o) noexcept { move_from(std::move(o)); }

inline Value::Value(const Value& o) {
  switch (o.kind_) {
    case Kind::String: ::new (&s_) std::string(o.s_); break;
    case Kind::Array: ::new (&a_) Array(o.a_); break;
    case Kind::Object: ::new (&o_) Object(o.o_); break;
    default: copy_scalar(o); return;
  }
  kind_ = o.kind_;
}

inline Value::~Value() {
  if (heavy()) destroy_heavy();
}

inline Value& Value::operator=(Value&& o) noexcept {
  if (this == &o) return *this;
  if (!heavy() && !o.heavy()) {
    copy_scalar(o);
    return *this;
  }
  // o may live inside this value: take it out before this one is freed.
  Value taken(std::move(o));
  if (heavy()) destroy_heavy();
  move_from(std::move(taken));
  return *this;
}

inline Value& Value::operator=(const Value& o) {
  if (this != &o) *this = Value(o);
  return *this;
}

enum class Style : uint8_t { Compact, Pretty };

// JSON text of a tree. Pretty: two spaces per level, one member or element a
// line, ": " after keys, empty containers as [] and {}, no final line feed.
std::string render(const Value& v, Style style = Style::Compact);
void render(std::string& out, const Value& v, Style style = Style::Compact);

}  // namespace orvel_core::json
