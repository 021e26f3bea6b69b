#include "orvel_core/json/value.hpp"

#include <string.h>  // explicit_bzero

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <new>
#include <stdexcept>
#include <variant>

#include "orvel_core/json/writer.hpp"

namespace orvel_core::json {

namespace detail {

void* Pool::grow(size_t n) {
  constexpr size_t kLeast = 256;
  const size_t room = std::max({next_, n, kLeast});
  auto* c = static_cast<Chunk*>(std::malloc(sizeof(Chunk) + room));
  if (c == nullptr) throw std::bad_alloc();
  c->next = head_;
  head_ = c;
  char* data = reinterpret_cast<char*>(c + 1);
  p_ = data + n;
  end_ = data + room;
  // Each chunk as large as all before it: a few chunks for any document.
  next_ = room * 2;
  return data;
}

void Pool::release() noexcept {
  while (head_ != nullptr) {
    Chunk* next = head_->next;
    std::free(head_);
    head_ = next;
  }
  p_ = end_ = nullptr;
}

size_t Tree::check(size_t n) {
  if (n > std::numeric_limits<uint32_t>::max()) throw std::length_error("json value too large");
  return n;
}

size_t Tree::footprint(const Node& v) {
  switch (v.kind) {
    case ValueKind::String: return Pool::round(v.n);
    case ValueKind::Array: {
      size_t total = Pool::round(v.n * sizeof(Value));
      for (uint32_t i = 0; i < v.n; ++i) total += footprint(node_of(v.a[i]));
      return total;
    }
    case ValueKind::Object: {
      size_t total = Pool::round(v.n * sizeof(Field));
      for (uint32_t i = 0; i < v.n; ++i)
        total += Pool::round(v.o[i].key.size()) + footprint(node_of(v.o[i].value));
      return total;
    }
    default: return 0;
  }
}

Node Tree::copy(const Node& v) {
  switch (v.kind) {
    case ValueKind::String: return string({v.s, v.n});
    case ValueKind::Array: {
      Value* a = values(v.n);
      for (uint32_t i = 0; i < v.n; ++i) place(a + i, copy(node_of(v.a[i])));
      return array(a, v.n);
    }
    case ValueKind::Object: {
      Field* o = fields(v.n);
      for (uint32_t i = 0; i < v.n; ++i)
        place(o + i, text(v.o[i].key), copy(node_of(v.o[i].value)));
      return object(o, v.n);
    }
    default: {
      Node r = v;
      r.holds = false;
      return r;
    }
  }
}

size_t Tree::order(Field* f, size_t n, bool keep_repeats) {
  // Fields are plain data in the pool: sorted as the nodes they hold.
  struct Raw {
    std::string_view key;
    Node value;
  };
  static_assert(sizeof(Raw) == sizeof(Field));
  auto* r = reinterpret_cast<Raw*>(f);
  auto less = [](const Raw& a, const Raw& b) { return a.key < b.key; };
  if (n <= 32) {
    // Small and often in order already: a stable insertion sort, no buffer.
    for (size_t i = 1; i < n; ++i) {
      Raw x = r[i];
      size_t j = i;
      for (; j > 0 && less(x, r[j - 1]); --j) r[j] = r[j - 1];
      r[j] = x;
    }
  } else {
    std::stable_sort(r, r + n, less);
  }
  if (keep_repeats) return n;
  size_t out = 0;
  for (size_t i = 0; i < n; ++i) {
    if (out > 0 && r[out - 1].key == r[i].key) r[out - 1].value = r[i].value;
    else r[out++] = r[i];
  }
  return out;
}

Value Tree::finish(const Node& top) {
  if (!top.has_tree()) {
    pool_.release();
    Node r = top;
    if (r.kind >= ValueKind::String) r.s = nullptr;  // empty: refers to nothing
    return Value(r);
  }
  void* at = pool_.take(sizeof(Value::Doc));
  auto* doc = ::new (at) Value::Doc{std::move(pool_), top};
  Node holder = top;
  holder.doc = doc;
  holder.holds = true;
  return Value(holder);
}

}  // namespace detail

namespace {

detail::Tree tree_for(size_t bytes) { return detail::Tree(bytes + sizeof(Value) * 2 + 16); }

Value members_value(const Object& o, bool sort, bool keep_repeats) {
  size_t bytes = detail::Pool::round(o.size() * sizeof(Field));
  for (const auto& m : o)
    bytes += detail::Pool::round(m.key.size()) + detail::Tree::footprint(detail::Tree::node_of(m.value));
  detail::Tree t = tree_for(bytes);
  Field* f = t.fields(o.size());
  for (size_t i = 0; i < o.size(); ++i)
    detail::Tree::place(f + i, t.text(o[i].key), t.copy(detail::Tree::node_of(o[i].value)));
  size_t n = sort ? detail::Tree::order(f, o.size(), keep_repeats) : o.size();
  return t.finish(detail::Tree::object(f, n));
}

}  // namespace

Value::Value(std::string_view s) {
  if (s.empty()) {
    v_.kind = Kind::String;
    v_.s = nullptr;
    return;
  }
  detail::Tree t = tree_for(detail::Pool::round(s.size()));
  *this = t.finish(t.string(s));
}

Value::Value(const Array& a) {
  if (a.empty()) {
    v_.kind = Kind::Array;
    v_.a = nullptr;
    return;
  }
  size_t bytes = detail::Pool::round(a.size() * sizeof(Value));
  for (const auto& e : a) bytes += detail::Tree::footprint(e.node());
  detail::Tree t = tree_for(bytes);
  Value* out = t.values(a.size());
  for (size_t i = 0; i < a.size(); ++i) detail::Tree::place(out + i, t.copy(a[i].node()));
  *this = t.finish(detail::Tree::array(out, a.size()));
}

Value::Value(const Object& o) {
  if (o.empty()) {
    v_.kind = Kind::Object;
    v_.o = nullptr;
    return;
  }
  *this = members_value(o, true, false);
}

Value Value::keeping_repeats(const Object& o) { return members_value(o, true, true); }

Value Value::from_sorted(const Object& o) { return members_value(o, false, false); }

void Value::copy_tree(const detail::Node& n) {
  detail::Tree t = tree_for(detail::Tree::footprint(n));
  Value made = t.finish(t.copy(n));
  v_ = made.v_;
  made.v_ = detail::Node();
}

void Value::free_doc() noexcept {
  auto* doc = static_cast<Doc*>(v_.doc);
  // The pool holds the doc itself: moved out before it is freed.
  detail::Pool pool(std::move(doc->pool));
  v_ = detail::Node();
}

void Value::wrong_kind() { throw std::bad_variant_access(); }

const Value* Value::find(std::string_view key) const {
  const Fields o = as_object();
  auto it = std::lower_bound(o.begin(), o.end(), key,
                             [](const Field& m, std::string_view k) { return m.key < k; });
  if (it != o.end() && it->key == key) return &it->value;
  return nullptr;
}

void Value::wipe_strings() noexcept {
  const detail::Node& n = node();
  switch (n.kind) {
    // The pool's bytes are the tree's own, never another's.
    case Kind::String:
      if (n.n != 0) ::explicit_bzero(const_cast<char*>(n.s), n.n);
      break;
    case Kind::Array:
      for (uint32_t i = 0; i < n.n; ++i) const_cast<Value&>(n.a[i]).wipe_strings();
      break;
    case Kind::Object:
      for (uint32_t i = 0; i < n.n; ++i) const_cast<Value&>(n.o[i].value).wipe_strings();
      break;
    default: break;
  }
}

bool Value::operator==(const Value& o) const {
  const detail::Node& a = node();
  const detail::Node& b = o.node();
  if (a.kind != b.kind) return false;
  switch (a.kind) {
    case Kind::Null: return true;
    case Kind::Bool: return a.b == b.b;
    case Kind::Unsigned: return a.u == b.u;
    case Kind::Signed: return a.i == b.i;
    case Kind::Double: return a.d == b.d;
    case Kind::String: return as_string() == o.as_string();
    case Kind::Array: {
      if (a.n != b.n) return false;
      for (uint32_t i = 0; i < a.n; ++i)
        if (!(a.a[i] == b.a[i])) return false;
      return true;
    }
    case Kind::Object: {
      if (a.n != b.n) return false;
      for (uint32_t i = 0; i < a.n; ++i)
        if (a.o[i].key != b.o[i].key || !(a.o[i].value == b.o[i].value)) return false;
      return true;
    }
  }
  return false;
}

namespace {

void newline(std::string& out, int depth) {
  out += '\n';
  out.append(static_cast<size_t>(depth) * 2, ' ');
}

void render_to(std::string& out, const Value& v, Style style, int depth) {
  switch (v.kind()) {
    case Value::Kind::Null: out += "null"; break;
    case Value::Kind::Bool: out += v.as_bool() ? "true" : "false"; break;
    case Value::Kind::Unsigned: append_u64(out, v.as_unsigned()); break;
    case Value::Kind::Signed: append_i64(out, v.as_signed()); break;
    case Value::Kind::Double: append_json_f64(out, v.as_double()); break;
    case Value::Kind::String: append_quoted(out, v.as_string()); break;
    case Value::Kind::Array: {
      const Elements a = v.as_array();
      out += '[';
      for (size_t i = 0; i < a.size(); ++i) {
        if (i) out += ',';
        if (style == Style::Pretty) newline(out, depth + 1);
        render_to(out, a[i], style, depth + 1);
      }
      if (style == Style::Pretty && !a.empty()) newline(out, depth);
      out += ']';
      break;
    }
    case Value::Kind::Object: {
      const Fields o = v.as_object();
      out += '{';
      for (size_t i = 0; i < o.size(); ++i) {
        if (i) out += ',';
        if (style == Style::Pretty) newline(out, depth + 1);
        append_quoted(out, o[i].key);
        out += style == Style::Pretty ? ": " : ":";
        render_to(out, o[i].value, style, depth + 1);
      }
      if (style == Style::Pretty && !o.empty()) newline(out, depth);
      out += '}';
      break;
    }
  }
}

}  // namespace

void render(std::string& out, const Value& v, Style style) { render_to(out, v, style, 0); }

std::string render(const Value& v, Style style) {
  std::string out;
  render(out, v, style);
  return out;
}

}  // namespace orvel_core::json
