// Fuzzes the JSON reader and writers: any input may be refused, but never crash;
// what is accepted must write back to text that reads again to the same thing.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "orvel_core/json/json.hpp"

namespace orvel_core::json::fuzz {

enum class Shade : uint8_t { Light, Dark, System };
BOOST_DESCRIBE_ENUM(Shade, Light, Dark, System)

struct Inner {
  uint32_t n = 0;
  std::optional<std::string> s;
  static constexpr bool json_deny_unknown = true;
  bool operator==(const Inner&) const = default;
};
ORVEL_RECORD(Inner, n, s)

struct Doc {
  std::string name;
  std::optional<int64_t> at_ms;
  std::vector<uint16_t> ports;
  std::map<std::string, int32_t> counts;
  Shade shade = Shade::Light;
  Inner inner;
  std::optional<Inner> extra;
  double ratio = 0;
  float hue = 0;
  bool flag = false;
  std::vector<std::string> tags;
  std::optional<Value> meta;
  static constexpr FieldOpts json_fields[] = {
      {"at_ms", "atMs"},
      {"extra", {}, Presence::Auto, Omit::WhenNone},
      {"flag", {}, Presence::Defaulted, Omit::WhenFalse},
      {"tags", {}, Presence::Defaulted, Omit::WhenEmpty},
  };
  bool operator==(const Doc&) const = default;
};
ORVEL_RECORD(Doc, name, at_ms, ports, counts, shade, inner, extra, ratio, hue, flag, tags, meta)

// Tagged by its one member name.
struct Answer {
  struct NoChange {
    static constexpr std::string_view tag = "NoChange";
    bool operator==(const NoChange&) const = default;
  };
  struct Count {
    static constexpr std::string_view tag = "Count";
    uint64_t value = 0;
    bool operator==(const Count&) const = default;
  };
  struct Bulk {
    static constexpr std::string_view tag = "Bulk";
    int64_t op = 0;
    uint64_t conversations = 0;
    bool operator==(const Bulk&) const = default;
  };
  struct Maybe {
    static constexpr std::string_view tag = "Maybe";
    std::optional<std::string> value;
    bool operator==(const Maybe&) const = default;
  };
  struct Nested {
    static constexpr std::string_view tag = "Nested";
    Inner value;
    bool operator==(const Nested&) const = default;
  };
  std::variant<NoChange, Count, Bulk, Maybe, Nested> v;
  bool operator==(const Answer&) const = default;
};
ORVEL_RECORD(Answer::Bulk, op, conversations)
ORVEL_SUM(Answer)

// Tagged by a "type" member among its fields.
struct Frame {
  struct Ready {
    static constexpr std::string_view tag = "ready";
    bool operator==(const Ready&) const = default;
  };
  struct Reply {
    static constexpr std::string_view tag = "reply";
    uint64_t id = 0;
    std::string result;
    std::optional<Shade> shade;
    bool operator==(const Reply&) const = default;
  };
  struct Wrapped {
    static constexpr std::string_view tag = "wrapped";
    Inner value;
    bool operator==(const Wrapped&) const = default;
  };
  static constexpr SumOpts json_sum{Tagging::Internal};
  std::variant<Ready, Reply, Wrapped> v;
  bool operator==(const Frame&) const = default;
};
ORVEL_RECORD(Frame::Reply, id, result, shade)
ORVEL_SUM(Frame)

// Tagged by a "do" member beside a "value" member.
struct Action {
  struct Star {
    static constexpr std::string_view tag = "star";
    bool operator==(const Star&) const = default;
  };
  struct File {
    static constexpr std::string_view tag = "file";
    std::string value;
    bool operator==(const File&) const = default;
  };
  struct Move {
    static constexpr std::string_view tag = "move";
    std::string from;
    std::vector<std::string> to;
    bool operator==(const Move&) const = default;
  };
  static constexpr SumOpts json_sum{Tagging::Adjacent, "do", "value"};
  std::variant<Star, File, Move> v;
  bool operator==(const Action&) const = default;
};
ORVEL_RECORD(Action::Move, from, to)
ORVEL_SUM(Action)

[[noreturn]] void die(const char* what, std::string_view detail) {
  std::fprintf(stderr, "reader_fuzz: %s\n%.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

void check_text_error(const Error& e) {
  if (e.message.empty() || e.line == 0 || e.column > 1u << 20) die("bad text error", e.text());
}

void check_tree_error(const Error& e) {
  if (e.message.empty() || e.line != 0) die("bad tree error", e.text());
}

// An f32 read from a number beyond its range is infinite, and an infinite
// float is written as null, which does not read back.
bool writable(const Doc& d) { return std::isfinite(d.hue); }
template <class T>
bool writable(const T&) {
  return true;
}

// What was read writes to text and to a tree that both read back equal.
template <class T>
void round_trip(const T& v) {
  std::string dbg = debug_text(v);
  (void)dbg;
  if (!writable(v)) return;
  std::string text = to_text(v);
  auto again = from_bytes<T>(text);
  if (!again) die("written text does not read back", text + "\n" + again.error().text());
  if (!(*again == v)) die("written text reads back different", text);
  Value tree = to_value(v);
  auto from_tree = from_value<T>(tree);
  if (!from_tree) die("written tree does not read back", render(tree) + "\n" + from_tree.error().text());
  if (!(*from_tree == v)) die("written tree reads back different", render(tree));
}

template <class T>
void check_type(std::string_view in, const Value* tree) {
  auto a = from_bytes<T>(in);
  if (a) {
    if (!tree) die("a record was read from text that is not JSON", in);
    round_trip(*a);
  } else {
    check_text_error(a.error());
  }
  // The unchecked text reader takes the same syntax; only UTF-8 may differ.
  auto t = from_text<T>(in);
  if (a && !t) die("read from bytes but not from text", t.error().text());
  if (t) (void)debug_text(*t);
  if (!tree) return;
  auto b = from_value<T>(*tree);
  if (b) round_trip(*b);
  else check_tree_error(b.error());
  if (a && b && !(*a == *b)) die("text and tree read differently", in);
}

void check_value(const Value& v, std::string_view in) {
  for (Style style : {Style::Compact, Style::Pretty}) {
    std::string text = render(v, style);
    auto again = from_bytes<Value>(text);
    if (!again) die("rendered tree does not parse", text + "\n" + again.error().text());
    if (!(*again == v)) die("rendered tree parses different", text);
  }
  if (to_text(v) != render(v)) die("to_text of a tree differs from render", in);
  if (!(to_value(v) == v)) die("to_value of a tree differs", in);
  auto copy = from_value<Value>(v);
  if (!copy || !(*copy == v)) die("from_value of a tree differs", in);
}

}  // namespace orvel_core::json::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace orvel_core::json;
  using namespace orvel_core::json::fuzz;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto tree = from_bytes<Value>(in);
  if (tree) check_value(*tree, in);
  else check_text_error(tree.error());
  const Value* t = tree ? &*tree : nullptr;
  check_type<Doc>(in, t);
  check_type<Answer>(in, t);
  check_type<Frame>(in, t);
  check_type<Action>(in, t);
  check_type<std::vector<Answer>>(in, t);
  return 0;
}
