#pragma once

// The project's JSON value tree. Objects keep their members in ascending byte
// order of their names (a repeated name keeps the last value); non-negative
// integers are unsigned, negative ones signed, everything else a double.
//
// A tree keeps its strings and container arrays in one pool of its own, freed
// at once, so parsing a document makes a handful of allocations. The value that
// holds a tree owns its pool; the elements and members reached inside it are
// views into that pool, valid while the holder lives and is not assigned.
// Copying any value, a holder or one reached inside a tree, copies its content
// into a new pool of the copy's own, so a copy outlives the tree it came from.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>  // std::bad_variant_access
#include <vector>

namespace orvel_core::json {

class Value;
struct Member;
struct Field;
class TextSource;
class ValueWriter;

// What a tree is built from: elements and members owned by the caller.
using Array = std::vector<Value>;
using Object = std::vector<Member>;
// What a tree hands out: views of its pool.
using Elements = std::span<const Value>;
using Fields = std::span<const Field>;

enum class ValueKind : uint8_t { Null, Bool, Unsigned, Signed, Double, String, Array, Object };

namespace detail {

// A node of a tree as plain data: what the builders stack up before it takes
// its place in its container's array in the pool.
struct Node {
  union {
    bool b;
    uint64_t u = 0;
    int64_t i;
    double d;
    const char* s;
    const Value* a;
    const Field* o;
    void* doc;  // a holder's: the Value::Doc of its tree
  };
  uint32_t n = 0;  // of a string, array or object
  ValueKind kind = ValueKind::Null;
  bool holds = false;  // doc is set: the value owns its tree

  // Heavy and not empty: copying it copies a tree.
  bool has_tree() const { return kind >= ValueKind::String && n != 0; }
};

// Storage handed out by a bump pointer over chunks that grow; all of it is
// freed at once.
class Pool {
 public:
  explicit Pool(size_t first_chunk) : next_(first_chunk) {}
  Pool(Pool&& o) noexcept : head_(o.head_), p_(o.p_), end_(o.end_), next_(o.next_) {
    o.head_ = nullptr;
    o.p_ = o.end_ = nullptr;
  }
  Pool& operator=(Pool&&) = delete;
  ~Pool() { release(); }

  static constexpr size_t round(size_t n) { return (n + 7) & ~size_t{7}; }
  // n bytes, 8-aligned.
  void* take(size_t n) {
    n = round(n);
    if (static_cast<size_t>(end_ - p_) < n) return grow(n);
    void* r = p_;
    p_ += n;
    return r;
  }
  void release() noexcept;

 private:
  void* grow(size_t n);
  struct Chunk {
    Chunk* next;
  };
  Chunk* head_ = nullptr;
  char* p_ = nullptr;
  char* end_ = nullptr;
  size_t next_;
};

class Tree;

}  // namespace detail

class Value {
 public:
  using Kind = ValueKind;

  Value() noexcept {}
  Value(std::nullptr_t) noexcept {}
  Value(bool b) noexcept { set(Kind::Bool).b = b; }
  Value(uint64_t u) noexcept { set(Kind::Unsigned).u = u; }
  Value(int64_t i) noexcept {
    if (i >= 0) set(Kind::Unsigned).u = static_cast<uint64_t>(i);
    else set(Kind::Signed).i = i;
  }
  Value(int i) noexcept : Value(static_cast<int64_t>(i)) {}
  Value(double d) noexcept { set(Kind::Double).d = d; }
  Value(const std::string& s) : Value(std::string_view(s)) {}
  Value(std::string_view s);
  Value(const char* s) : Value(std::string_view(s)) {}
  Value(const Array& a);
  Value(const Object& o);  // sorts the members; the last of a repeated name wins
  // Sorted, but a repeated name is kept: a tree buffered for a record reader,
  // which must still refuse the repeat.
  static Value keeping_repeats(const Object& o);
  // Members already in ascending order of name, without repeats unless the
  // tree is one for keeping_repeats; not checked.
  static Value from_sorted(const Object& o);

  Value(const Value& o) {
    if (o.v_.holds || o.v_.has_tree()) copy_tree(o.node());
    else v_ = o.v_;
  }
  // A holder gives up its tree; a value inside a tree is copied.
  Value(Value&& o) noexcept {
    if (o.v_.holds) {
      v_ = o.v_;
      o.v_ = detail::Node();
    } else if (o.v_.has_tree()) {
      copy_tree(o.v_);
    } else {
      v_ = o.v_;
    }
  }
  Value& operator=(const Value& o);
  Value& operator=(Value&& o) noexcept;
  ~Value() {
    if (v_.holds) free_doc();
  }

  Kind kind() const { return v_.kind; }
  bool is_null() const { return kind() == Kind::Null; }
  bool is_bool() const { return kind() == Kind::Bool; }
  bool is_unsigned() const { return kind() == Kind::Unsigned; }
  bool is_signed() const { return kind() == Kind::Signed; }
  bool is_double() const { return kind() == Kind::Double; }
  bool is_number() const { return is_unsigned() || is_signed() || is_double(); }
  bool is_string() const { return kind() == Kind::String; }
  bool is_array() const { return kind() == Kind::Array; }
  bool is_object() const { return kind() == Kind::Object; }

  // Each throws std::bad_variant_access on a value of another kind.
  bool as_bool() const { return expect(Kind::Bool).b; }
  uint64_t as_unsigned() const { return expect(Kind::Unsigned).u; }
  int64_t as_signed() const { return expect(Kind::Signed).i; }
  double as_double() const { return expect(Kind::Double).d; }
  std::string_view as_string() const {
    const detail::Node& n = expect(Kind::String);
    return {n.s, n.n};
  }
  Elements as_array() const;
  Fields as_object() const;

  // The member of that name, or nullptr (objects only).
  const Value* find(std::string_view key) const;

  // Zeroes the bytes of every string in the tree (secrets, before it is freed).
  void wipe_strings() noexcept;

  bool operator==(const Value& o) const;

 private:
  friend class detail::Tree;
  friend class TextSource;
  friend class ValueWriter;
  friend struct Field;
  struct Doc;

  // A node of a pool: the builders' own, never handed out by value.
  explicit Value(const detail::Node& n) noexcept : v_(n) {}

  detail::Node& set(Kind k) {
    v_.kind = k;
    return v_;
  }
  // What this value is: its own node, or that of the tree it holds.
  const detail::Node& node() const;
  const detail::Node& expect(Kind k) const {
    if (v_.kind != k) wrong_kind();
    return node();
  }
  [[noreturn]] static void wrong_kind();
  void copy_tree(const detail::Node& n);
  void free_doc() noexcept;

  detail::Node v_;
};

// What as_object() hands out: a name and its value, both in the tree's pool.
// Not copied: a copy would keep a view of a name that dies with the tree
// (copy the value, or the name into a Member).
struct Field {
  std::string_view key;
  Value value;

  Field(const Field&) = delete;
  Field& operator=(const Field&) = delete;

 private:
  friend class detail::Tree;
  Field(std::string_view k, const detail::Node& v) noexcept : key(k), value(v) {}
};

// What a tree is built from: a member owned by the caller.
struct Member {
  std::string key;
  Value value;
  bool operator==(const Member&) const = default;
};

// The tree's pool and its top node, at the head of the pool itself.
struct Value::Doc {
  detail::Pool pool;
  detail::Node top;
};

inline const detail::Node& Value::node() const {
  return v_.holds ? static_cast<const Doc*>(v_.doc)->top : v_;
}

inline Elements Value::as_array() const {
  const detail::Node& n = expect(Kind::Array);
  return {n.a, n.n};
}

inline Fields Value::as_object() const {
  const detail::Node& n = expect(Kind::Object);
  return {n.o, n.n};
}

inline Value& Value::operator=(Value&& o) noexcept {
  if (this == &o) return *this;
  // o may live inside this value's tree: take it out before the tree is freed.
  Value taken(std::move(o));
  if (v_.holds) free_doc();
  v_ = taken.v_;
  taken.v_ = detail::Node();
  return *this;
}

inline Value& Value::operator=(const Value& o) {
  if (this != &o) *this = Value(o);
  return *this;
}

namespace detail {

// Builds one tree in a pool: strings, arrays and objects as nodes that refer
// to the pool, then the value that holds them (finish).
class Tree {
 public:
  explicit Tree(size_t first_chunk) : pool_(first_chunk) {}

  std::string_view text(std::string_view s) {
    if (s.empty()) return {};
    char* p = static_cast<char*>(pool_.take(s.size()));
    __builtin_memcpy(p, s.data(), s.size());
    return {p, s.size()};
  }
  Node string(std::string_view s) {
    Node n;
    n.kind = ValueKind::String;
    n.n = static_cast<uint32_t>(check(s.size()));
    n.s = s.empty() ? nullptr : text(s).data();
    return n;
  }
  // Room for n elements or members, filled with place().
  Value* values(size_t n) { return static_cast<Value*>(pool_.take(check(n) * sizeof(Value))); }
  Field* fields(size_t n) { return static_cast<Field*>(pool_.take(check(n) * sizeof(Field))); }
  static void place(Value* at, const Node& v) { ::new (at) Value(v); }
  static void place(Field* at, std::string_view key, const Node& v) { ::new (at) Field(key, v); }
  // The value of a member already placed, replaced (a repeated name).
  static void replace(Field& f, const Node& v) { ::new (&f.value) Value(v); }
  // An empty container refers to nothing, so copying it copies no tree.
  static Node array(const Value* a, size_t n) {
    Node r = sized(ValueKind::Array, n);
    if (n) r.a = a;
    return r;
  }
  static Node object(const Field* o, size_t n) {
    Node r = sized(ValueKind::Object, n);
    if (n) r.o = o;
    return r;
  }
  static const Node& node_of(const Value& v) { return v.node(); }
  // A copy of v's content in this pool.
  Node copy(const Node& v);
  // Sorts f[0, n) stably by name; drops all but the last of a repeated name
  // unless keep_repeats. Returns how many remain.
  static size_t order(Field* f, size_t n, bool keep_repeats);
  // The bytes copy() of v takes in a pool.
  static size_t footprint(const Node& v);
  // The value holding the tree of top; the pool goes with it. Once only.
  Value finish(const Node& top);

 private:
  // Sizes are kept in 32 bits.
  static size_t check(size_t n);
  static Node sized(ValueKind k, size_t n) {
    Node r;
    r.kind = k;
    r.n = static_cast<uint32_t>(n);
    r.s = nullptr;
    return r;
  }
  Pool pool_;
};

}  // namespace detail

enum class Style : uint8_t { Compact, Pretty };

// JSON text of a tree. Pretty: two spaces per level, one member or element a
// line, ": " after keys, empty containers as [] and {}, no final line feed.
std::string render(const Value& v, Style style = Style::Compact);
void render(std::string& out, const Value& v, Style style = Style::Compact);

}  // namespace orvel_core::json
