// The value-tree reader of TextSource: a whole value as a tree, built in the
// tree's pool. Apart from the record reader's file, so that neither's code
// moves the other's.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "orvel_core/json/source.hpp"

namespace orvel_core::json {

// What value() has read of the containers it has open, each taken off the top
// when its container closes. Strings and names are copied into the tree's pool
// as they are read; a container's array is made in the pool when it closes, so
// each node is written once where it stays.
struct TextSource::Slot {
  uint64_t prefix;
  uint32_t index;
};

// Kept per thread, so that reading a document allocates only its tree's pool;
// emptied after each value, and let go of when one was very large.
struct TextSource::Stacks {
  std::vector<detail::Node> pending;
  std::vector<std::string_view> keys;
  std::vector<Slot> order;
  std::vector<Slot> sorted;
  // The member order last found for objects of n members, n up to kShapeMax
  // (bit n of shapes_known), as n indices from shapes[n * kShapeMax]. Only
  // taken where it proves right, so it may outlive the document that found it.
  static constexpr size_t kShapeMax = 32;
  std::vector<uint8_t> shapes;
  uint64_t shapes_known = 0;
  bool busy = false;

  void done() {
    constexpr size_t kKeep = size_t{1} << 12;
    pending.clear();
    keys.clear();
    if (pending.capacity() > kKeep) std::vector<detail::Node>().swap(pending);
    if (keys.capacity() > kKeep) std::vector<std::string_view>().swap(keys);
    if (order.capacity() > kKeep) std::vector<Slot>().swap(order);
    busy = false;
  }
};

namespace {

// The first chunk of a tree's pool. A whole document's: about what a tree of
// its text takes, within bounds, so it is mostly one allocation. A value inside
// a record's text (a container is open) may be a small part of it: it starts
// small and grows.
size_t first_chunk(size_t rest, bool whole) {
  constexpr size_t kLeast = 256;
  constexpr size_t kMost = size_t{1} << 20;
  return whole ? std::clamp(rest + rest / 2, kLeast, kMost) : kLeast;
}

}  // namespace

// The same calls and checks, in the same order, as the generic value reader,
// so the two accept the same texts and fail with the same errors.
bool TextSource::value(Value& out, bool keep_repeats) {
  thread_local Stacks shared;
  // A second source reading on this thread at the same time takes its own.
  std::optional<Stacks> own;
  Stacks& st = shared.busy ? own.emplace() : shared;
  st.busy = true;
  st_ = &st;
  detail::Tree tree(first_chunk(static_cast<size_t>(end_ - p_), depth_ == kMaxDepth));
  tree_ = &tree;
  struct Done {
    Stacks& st;
    TextSource& s;
    ~Done() {
      st.done();
      s.st_ = nullptr;
      s.tree_ = nullptr;
    }
  } done{st, *this};
  if (!push_value(keep_repeats)) return false;
  out = tree.finish(st.pending.back());
  return true;
}

// Reads a value that is not a container onto the pending stack; not on the
// recursion path, so its frame, large under sanitizers, is on the stack once.
bool TextSource::push_scalar(Peek pk) {
  using Kind = ValueKind;
  switch (pk) {
    case Peek::Eof: return eof_value();
    case Peek::Null:
      if (!null()) return false;
      st_->pending.emplace_back();
      return true;
    case Peek::True:
    case Peek::False: {
      bool b;
      if (!boolean(b)) return false;
      detail::Node& p = st_->pending.emplace_back();
      p.kind = Kind::Bool;
      p.b = b;
      return true;
    }
    case Peek::Number: {
      Number n;
      if (!number(n)) return false;
      detail::Node& p = st_->pending.emplace_back();
      if (n.kind == Number::Kind::Unsigned) {
        p.kind = Kind::Unsigned;
        p.u = n.u;
      } else if (n.kind == Number::Kind::Signed) {
        p.kind = Kind::Signed;
        p.i = n.i;
      } else {
        p.kind = Kind::Double;
        p.d = n.f;
      }
      return true;
    }
    case Peek::String: {
      std::string_view v;
      if (!parse_string(v)) return false;
      st_->pending.push_back(tree_->string(v));
      return true;
    }
    default: break;
  }
  return fail_peek("expected value");
}

// Reads one value and leaves it on top of the pending stack.
bool TextSource::push_value(bool keep_repeats) {
  const Peek pk = peek();
  switch (pk) {
    case Peek::Array: {
      if (!begin_array()) return false;
      const size_t pending_base = st_->pending.size();
      bool first = true;
      for (;;) {
        int r = next_element(first);
        if (r < 0) return false;
        if (r == 0) break;
        if (!push_value(keep_repeats)) return false;
      }
      if (!end_array()) return false;
      push_array(pending_base);
      return true;
    }
    case Peek::Object: {
      if (!begin_object()) return false;
      const size_t pending_base = st_->pending.size();
      const size_t key_base = st_->keys.size();
      bool first = true;
      std::string_view key;
      for (;;) {
        int r = next_key(first, key);
        if (r < 0) return false;
        if (r == 0) break;
        st_->keys.push_back(tree_->text(key));
        if (!colon() || !push_value(keep_repeats)) return false;
      }
      if (!end_object()) return false;
      push_object(key_base, pending_base, keep_repeats);
      return true;
    }
    default: break;
  }
  return push_scalar(pk);
}

// Replaces the open array's elements on the pending stack by the array.
void TextSource::push_array(size_t pending_base) {
  const size_t n = st_->pending.size() - pending_base;
  Value* a = tree_->values(n);
  const detail::Node* e = st_->pending.data() + pending_base;
  for (size_t k = 0; k < n; ++k) detail::Tree::place(a + k, e[k]);
  st_->pending.resize(pending_base);
  st_->pending.push_back(detail::Tree::array(a, n));
}

// Replaces the open object's names and values on the stacks by the object:
// members in ascending byte order of name, stable, a repeated name keeping its
// last value unless `keep_repeats`.
void TextSource::push_object(size_t key_base, size_t pending_base, bool keep_repeats) {
  const size_t n = st_->keys.size() - key_base;
  const std::string_view* keys = st_->keys.data() + key_base;
  const detail::Node* values = st_->pending.data() + pending_base;
  // Sorted by the names' first eight bytes (big-endian, zero-padded, which
  // orders as the bytes do) and by the whole names only where those are equal.
  // A buffer that only grows: objects of every size share it.
  if (st_->order.size() < n) st_->order.resize(n);
  for (size_t i = 0; i < n; ++i)
    st_->order[i] = Slot{name_prefix(keys[i]), static_cast<uint32_t>(i)};
  // Objects of one shape repeat their member order (the rows of a page): the
  // order that sorted the last object of as many members is taken when its
  // prefixes ascend strictly here too, which makes it this object's order.
  const bool cacheable = n >= 3 && n <= Stacks::kShapeMax;
  bool reused = false;
  const Slot* ord = st_->order.data();
  if (cacheable && (st_->shapes_known >> n & 1)) {
    const uint8_t* c = st_->shapes.data() + n * Stacks::kShapeMax;
    reused = true;
    for (size_t i = 1; i < n && reused; ++i)
      reused = st_->order[c[i - 1]].prefix < st_->order[c[i]].prefix;
    if (reused) {
      for (size_t i = 0; i < n; ++i) st_->sorted[i] = st_->order[c[i]];
      ord = st_->sorted.data();
    }
  }
  if (!reused) {
    auto less = [keys](const Slot& a, const Slot& b) {
      if (a.prefix != b.prefix) return a.prefix < b.prefix;
      return keys[a.index] < keys[b.index];
    };
    if (n <= 32) {
      // Objects are small and often already in order: a stable insertion sort.
      for (size_t i = 1; i < n; ++i) {
        Slot x = st_->order[i];
        size_t j = i;
        for (; j > 0 && less(x, st_->order[j - 1]); --j) st_->order[j] = st_->order[j - 1];
        st_->order[j] = x;
      }
    } else {
      std::stable_sort(st_->order.begin(), st_->order.begin() + static_cast<std::ptrdiff_t>(n),
                       less);
    }
    if (cacheable) {
      bool strict = true;
      for (size_t i = 1; i < n && strict; ++i)
        strict = st_->order[i - 1].prefix < st_->order[i].prefix;
      if (strict) {
        if (st_->shapes.empty()) {
          st_->shapes.resize((Stacks::kShapeMax + 1) * Stacks::kShapeMax);
          st_->sorted.resize(Stacks::kShapeMax);
        }
        for (size_t i = 0; i < n; ++i)
          st_->shapes[n * Stacks::kShapeMax + i] = static_cast<uint8_t>(st_->order[i].index);
        st_->shapes_known |= uint64_t{1} << n;
      }
    }
  }
  Field* o = tree_->fields(n);
  size_t m = 0;
  uint64_t last_prefix = 0;
  for (size_t k = 0; k < n; ++k) {
    const Slot& e = ord[k];
    const std::string_view key = keys[e.index];
    if (!keep_repeats && m > 0 && last_prefix == e.prefix && o[m - 1].key == key) {
      detail::Tree::replace(o[m - 1], values[e.index]);
    } else {
      detail::Tree::place(o + m++, key, values[e.index]);
      last_prefix = e.prefix;
    }
  }
  st_->keys.resize(key_base);
  st_->pending.resize(pending_base);
  st_->pending.push_back(detail::Tree::object(o, m));
}

}  // namespace orvel_core::json
