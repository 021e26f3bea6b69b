#include "orvel_core/json/json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace orvel_core::json::testing {

enum class Color : uint8_t { Red, Green, Blue };
BOOST_DESCRIBE_ENUM(Color, Red, Green, Blue)

enum class Choice : uint8_t { Keep, Yes, No };
BOOST_DESCRIBE_ENUM(Choice, Keep, Yes, No)

struct Point {
  int32_t x = 0;
  int32_t y = 0;
  bool operator==(const Point&) const = default;
};
ORVEL_RECORD(Point, x, y)

struct Written {
  std::string text;
  std::optional<Color> problem;
  std::optional<int64_t> resumes_at_ms;
  bool operator==(const Written&) const = default;
};
ORVEL_RECORD(Written, text, problem, resumes_at_ms)

// A defaulted member first, then required ones: the array form names the
// position of the first missing required member.
struct Batch {
  bool preview = false;
  std::vector<std::string> ids;
  uint16_t port = 0;
  std::optional<std::string> note;
  static constexpr FieldOpts json_fields[] = {{"preview", {}, Presence::Defaulted}};
  bool operator==(const Batch&) const = default;
};
ORVEL_RECORD(Batch, preview, ids, port, note)

struct Strict {
  std::string name;
  std::optional<std::string> schema;
  static constexpr bool json_deny_unknown = true;
  static constexpr FieldOpts json_fields[] = {{"schema", "$schema", Presence::Defaulted}};
  bool operator==(const Strict&) const = default;
};
ORVEL_RECORD(Strict, name, schema)

struct Renamed {
  std::string thread_id;
  bool flag = false;
  std::optional<uint64_t> gone;
  static constexpr FieldOpts json_fields[] = {{"thread_id", "threadId"},
                                              {"flag", {}, Presence::Auto, Omit::WhenFalse},
                                              {"gone", {}, Presence::Auto, Omit::WhenNone}};
  bool operator==(const Renamed&) const = default;
};
ORVEL_RECORD(Renamed, thread_id, flag, gone)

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
  using Variant = std::variant<NoChange, Count, Bulk, Maybe>;
  Variant v;
  Answer() = default;
  template <class A>
    requires std::is_constructible_v<Variant, A&&>
  Answer(A&& a) : v(std::forward<A>(a)) {}
  bool operator==(const Answer&) const = default;
};
ORVEL_RECORD(Answer::Bulk, op, conversations)
ORVEL_SUM(Answer)

struct Frame {
  struct Ready {
    static constexpr std::string_view tag = "ready";
    bool operator==(const Ready&) const = default;
  };
  struct Reply {
    static constexpr std::string_view tag = "reply";
    uint64_t id = 0;
    std::string result;
    bool operator==(const Reply&) const = default;
  };
  static constexpr SumOpts json_sum{Tagging::Internal};
  using Variant = std::variant<Ready, Reply>;
  Variant v;
  Frame() = default;
  template <class A>
    requires std::is_constructible_v<Variant, A&&>
  Frame(A&& a) : v(std::forward<A>(a)) {}
  bool operator==(const Frame&) const = default;
};
ORVEL_RECORD(Frame::Reply, id, result)
ORVEL_SUM(Frame)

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
  static constexpr SumOpts json_sum{Tagging::Adjacent, "do", "value"};
  using Variant = std::variant<Star, File>;
  Variant v;
  Action() = default;
  template <class A>
    requires std::is_constructible_v<Variant, A&&>
  Action(A&& a) : v(std::forward<A>(a)) {}
  bool operator==(const Action&) const = default;
};
ORVEL_SUM(Action)

// The described-member check of ORVEL_RECORD, on the shapes records take.
struct Members {
  Point point;
  std::optional<Point> maybe;
  std::vector<Point> points;
  std::map<std::string, Value> tree;
  std::variant<int, std::string> either;
  std::unique_ptr<int> owned;  // a member that can only be moved
  bool flag = false;
};
struct WithConstructor {
  WithConstructor() = default;
  explicit WithConstructor(int v) : a(v) {}
  int a = 0;
};
struct NoMembers {};
static_assert(detail::has_members_exactly<Members, 7>());
static_assert(!detail::has_members_exactly<Members, 6>());
static_assert(!detail::has_members_exactly<Members, 8>());
static_assert(detail::has_members_exactly<Point, 2>());
static_assert(detail::has_members_exactly<NoMembers, 0>());
static_assert(!detail::has_members_exactly<NoMembers, 1>());
static_assert(!detail::has_members_exactly<WithConstructor, 1>(), "not an aggregate: never counted");

// A member left out on purpose, said at the declaration.
struct Cached {
  std::string name;
  int64_t computed = 0;  // in memory only
  bool operator==(const Cached&) const = default;
};
ORVEL_RECORD_UNCHECKED(Cached, name)
static_assert(detail::field_count<Cached> == 1);

template <class T>
std::string text_error(std::string_view in) {
  auto r = from_text<T>(in);
  return r ? std::string("(read)") : r.error().text();
}

template <class T>
std::string value_error(std::string_view in) {
  auto v = parse(in);
  if (!v) return "(not JSON) " + v.error().text();
  auto r = from_value<T>(*v);
  return r ? std::string("(read)") : r.error().text();
}

TEST(JsonRecord, WritesCompactInDeclaredOrderAndTreesSorted) {
  Written w{"hi", std::nullopt, 5};
  EXPECT_EQ(to_text(w), R"({"text":"hi","problem":null,"resumes_at_ms":5})");
  Answer b = Answer::Bulk{7, 2};
  EXPECT_EQ(to_text(b), R"({"Bulk":{"op":7,"conversations":2}})");
  EXPECT_EQ(render(to_value(b)), R"({"Bulk":{"conversations":2,"op":7}})");
  EXPECT_EQ(to_text(Answer(Answer::NoChange{})), R"("NoChange")");
  EXPECT_EQ(to_text(Answer(Answer::Count{3})), R"({"Count":3})");
  EXPECT_EQ(to_text(Answer(Answer::Maybe{})), R"({"Maybe":null})");
  EXPECT_EQ(to_text(Renamed{"t1", false, std::nullopt}), R"({"threadId":"t1"})");
  EXPECT_EQ(to_text(Renamed{"t1", true, 4}), R"({"threadId":"t1","flag":true,"gone":4})");
  EXPECT_EQ(to_text(Frame(Frame::Ready{})), R"({"type":"ready"})");
  EXPECT_EQ(to_text(Frame(Frame::Reply{7, "x"})), R"({"type":"reply","id":7,"result":"x"})");
  EXPECT_EQ(to_text(Action(Action::Star{})), R"({"do":"star"})");
  EXPECT_EQ(to_text(Action(Action::File{"Work"})), R"({"do":"file","value":"Work"})");
  std::map<std::string, uint64_t> boxes{{"b", 1}, {"A", 2}, {"a", 3}};
  EXPECT_EQ(to_text(boxes), R"({"A":2,"a":3,"b":1})");
  EXPECT_EQ(to_text(std::vector<Color>{Color::Red, Color::Blue}), R"(["Red","Blue"])");
  EXPECT_EQ(to_text(std::tuple<int32_t, uint32_t, uint32_t>{2024, 5, 17}), "[2024,5,17]");
}

TEST(JsonRecord, DebugText) {
  EXPECT_EQ(debug_text(Answer(Answer::Count{3})), "Count(3)");
  EXPECT_EQ(debug_text(Answer(Answer::Bulk{7, 2})), "Bulk { op: 7, conversations: 2 }");
  EXPECT_EQ(debug_text(Answer(Answer::NoChange{})), "NoChange");
  EXPECT_EQ(debug_text(Written{"a\"b", Color::Green, std::nullopt}),
            R"(Written { text: "a\"b", problem: Some(Green), resumes_at_ms: None })");
  EXPECT_EQ(debug_text(std::map<std::string, uint16_t>{{"x", 1}}), R"({"x": 1})");
  EXPECT_EQ(debug_text(std::vector<uint8_t>{0, 1}), "[0, 1]");
  EXPECT_EQ(debug_text(std::pair<std::string, std::optional<int>>{"m1", 2}), R"(("m1", Some(2)))");
  EXPECT_EQ(debug_text(3.0), "3.0");
  EXPECT_EQ(debug_text(std::string("tab\there\x01")), R"("tab\there\u{1}")");
}

TEST(JsonRecord, ReadsBothFormsFromTextAndValue) {
  const Written want{"hi", Color::Blue, std::nullopt};
  for (std::string_view in : {R"({"problem":"Blue","text":"hi"})", R"({"text":"hi","problem":{"Blue":null},"x":[1,{"y":2}]})",
                              R"(["hi","Blue",null])", " [ \"hi\" , \"Blue\" , null ] "}) {
    SCOPED_TRACE(in);
    auto t = from_text<Written>(in);
    ASSERT_TRUE(t) << t.error().text();
    EXPECT_EQ(*t, want);
    auto v = parse(in);
    ASSERT_TRUE(v);
    auto r = from_value<Written>(*v);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(*r, want);
  }
  auto a = from_text<Answer>(R"({"Bulk":[7,2]})");
  ASSERT_TRUE(a);
  EXPECT_EQ(*a, Answer(Answer::Bulk{7, 2}));
  EXPECT_EQ(*from_text<Answer>(R"({"NoChange":null})"), Answer(Answer::NoChange{}));
  EXPECT_EQ(*from_text<Answer>(R"({"Maybe":null})"), Answer(Answer::Maybe{}));
  EXPECT_EQ(*from_text<Strict>(R"({"name":"n","$schema":"s"})"), (Strict{"n", "s"}));
  EXPECT_EQ(*from_text<Batch>(R"({"ids":[],"port":1,"note":null})"), (Batch{false, {}, 1, std::nullopt}));
  // A key with an escape names the same member.
  EXPECT_EQ(*from_text<Answer>(R"({"Co\u0075nt":9})"), Answer(Answer::Count{9}));
}

TEST(JsonRecord, RefusalsFromText) {
  struct Case {
    std::string_view in;
    std::string want;
  };
  const std::vector<Case> cases = {
      {R"({"text":1,"text":5})", "invalid type: integer `1`, expected a string at line 1 column 9"},
      {R"({"text":"a","text":"b"})", "duplicate field `text` at line 1 column 18"},
      {R"({"problem":null})", "missing field `text` at line 1 column 16"},
      {R"(5)", "invalid type: integer `5`, expected struct Written at line 1 column 1"},
      {R"(["a"])", "invalid length 1, expected struct Written with 3 elements at line 1 column 5"},
      {R"(["a",null,null,1])", "trailing characters at line 1 column 16"},
      {R"(["a",null,null,])", "trailing comma at line 1 column 16"},
      {R"({"text":"a",})", "trailing comma at line 1 column 13"},
      {R"({"text":"a" "x":1})", "expected `,` or `}` at line 1 column 13"},
      {R"({"text" "a"})", "expected `:` at line 1 column 9"},
      {R"({1:2})", "key must be a string at line 1 column 2"},
      {R"({"text":)", "EOF while parsing a value at line 1 column 8"},
      {R"({"text":"a")", "EOF while parsing an object at line 1 column 11"},
      {R"({"text":"a)", "EOF while parsing a string at line 1 column 10"},
      {R"({"text":"a","problem":"Pink"})", "unknown variant `Pink`, expected one of `Red`, `Green`, `Blue` at line 1 column 28"},
      {R"({"text":"a","problem":nul})", "expected ident at line 1 column 26"},
      {"{}x", "missing field `text` at line 1 column 2"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {"{\"text\":\"a\\q\"}", "invalid escape at line 1 column 12"},
      {"{\"text\":\"a\x01\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 11"},
      {"{\"text\":\"\\udc00\"}", "lone leading surrogate in hex escape at line 1 column 15"},
      {"{\"text\":\"\\ud83dx\"}", "unexpected end of hex escape at line 1 column 15"},
      {"{\"text\":\"\\ud83d\\u0041\"}", "lone leading surrogate in hex escape at line 1 column 21"},
      {"{\n\"text\":\n  7}", "invalid type: integer `7`, expected a string at line 3 column 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(text_error<Written>(c.in), c.want);
  }
  EXPECT_EQ(text_error<Point>("{}x"), "missing field `x` at line 1 column 2");
  EXPECT_EQ(text_error<Batch>("[]"), "invalid length 1, expected struct Batch with 4 elements at line 1 column 2");
  EXPECT_EQ(text_error<Batch>("[true,[]]"), "invalid length 2, expected struct Batch with 4 elements at line 1 column 9");
  EXPECT_EQ(text_error<Batch>("[true,[],3]"), "invalid length 3, expected struct Batch with 4 elements at line 1 column 11");
  EXPECT_EQ(text_error<Batch>(R"({"preview":null,"ids":[],"port":1,"note":null})"),
            "invalid type: null, expected a boolean at line 1 column 15");
  EXPECT_EQ(text_error<Strict>(R"({"name":"n","accent":1})"),
            "unknown field `accent`, expected `name` or `$schema` at line 1 column 20");
  EXPECT_EQ(text_error<Point>(R"({"x":1,"y":2} {})"), "trailing characters at line 1 column 15");
}

TEST(JsonRecord, RefusalsFromValueTrees) {
  struct Case {
    std::string_view in;
    std::string want;
  };
  const std::vector<Case> cases = {
      // A tree names the member that sorts first.
      {R"({"text":1,"problem":7})", "invalid type: integer `7`, expected string or map"},
      {R"({"problem":null})", "missing field `text`"},
      {R"(["a",null,null,1])", "invalid length 4, expected fewer elements in array"},
      {R"("x")", "invalid type: string \"x\", expected struct Written"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(value_error<Written>(c.in), c.want);
  }
  EXPECT_EQ(text_error<Written>(R"({"text":1,"problem":7})"),
            "invalid type: integer `1`, expected a string at line 1 column 9");
}

TEST(JsonRecord, SumShapes) {
  struct Case {
    std::string_view in;
    std::string text_want;
    std::string value_want;
  };
  const std::vector<Case> cases = {
      {R"("Count")", "invalid type: unit variant, expected newtype variant at line 1 column 7",
       "invalid type: unit variant, expected newtype variant"},
      {R"("Bulk")", "invalid type: unit variant, expected struct variant at line 1 column 6",
       "invalid type: unit variant, expected struct variant"},
      {R"({"NoChange":{}})", "invalid type: map, expected unit at line 1 column 12", "invalid type: map, expected unit"},
      {R"({"NoChange":1})", "invalid type: integer `1`, expected unit at line 1 column 13",
       "invalid type: integer `1`, expected unit"},
      {R"({})", "expected value at line 1 column 2", "invalid value: map, expected map with a single key"},
      {R"({"NoChange":null,"Count":1})", "expected value at line 1 column 16",
       "invalid value: map, expected map with a single key"},
      {R"(5)", "expected value at line 1 column 1", "invalid type: integer `5`, expected string or map"},
      {R"(null)", "expected value at line 1 column 1", "invalid type: null, expected string or map"},
      {R"("nochange")", "unknown variant `nochange`, expected one of `NoChange`, `Count`, `Bulk`, `Maybe` at line 1 column 10",
       "unknown variant `nochange`, expected one of `NoChange`, `Count`, `Bulk`, `Maybe`"},
      {R"({"Bulk":[7]})", "invalid length 1, expected struct variant Answer::Bulk with 2 elements at line 1 column 11",
       "invalid type: sequence, expected struct variant"},
      {R"({"Bulk":5})", "invalid type: integer `5`, expected struct variant Answer::Bulk at line 1 column 9",
       "invalid type: integer `5`, expected struct variant"},
      {R"({"Count":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 11",
       "invalid value: integer `-1`, expected u64"},
      {R"({"Count":2.5})", "invalid type: floating point `2.5`, expected u64 at line 1 column 12",
       "invalid type: floating point `2.5`, expected u64"},
      {R"({"Count":18446744073709551616})",
       "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 29",
       "invalid type: floating point `1.8446744073709552e19`, expected u64"},
      {R"({5:1})", "key must be a string at line 1 column 2", "(not JSON) key must be a string at line 1 column 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(text_error<Answer>(c.in), c.text_want);
    EXPECT_EQ(value_error<Answer>(c.in), c.value_want);
  }
}

TEST(JsonRecord, TaggedInsideAndBeside) {
  EXPECT_EQ(*from_text<Frame>(R"({"result":"r","id":3,"type":"reply"})"), Frame(Frame::Reply{3, "r"}));
  EXPECT_EQ(*from_text<Frame>(R"({"type":"ready","extra":1})"), Frame(Frame::Ready{}));
  EXPECT_EQ(text_error<Frame>(R"({"type":"ready","type":"ready"})"), "duplicate field `type` at line 1 column 22");
  EXPECT_EQ(text_error<Frame>(R"({"type":"gone"})"), "unknown variant `gone`, expected `ready` or `reply` at line 1 column 15");
  EXPECT_EQ(text_error<Frame>(R"({"id":1})"), "missing field `type` at line 1 column 8");
  // A member given twice is refused also when the object was buffered to find its tag.
  EXPECT_EQ(text_error<Frame>(R"({"type":"reply","id":1,"id":2,"result":"x"})"),
            "duplicate field `id` at line 1 column 43");

  EXPECT_EQ(*from_text<Action>(R"(["star",null])"), Action(Action::Star{}));
  EXPECT_EQ(*from_text<Action>(R"({"value":"W","do":"file"})"), Action(Action::File{"W"}));
  EXPECT_EQ(*from_text<Action>(R"({"do":{"star":null}})"), Action(Action::Star{}));
  EXPECT_EQ(*from_text<Action>(R"({"do":"star","value":null})"), Action(Action::Star{}));
  EXPECT_FALSE(from_text<Action>(R"(["star"])"));
  EXPECT_EQ(text_error<Action>(R"({"do":"file"})"), "missing field `value` at line 1 column 13");
  EXPECT_EQ(text_error<Action>(R"({"value":"x"})"), "missing field `do` at line 1 column 13");
  EXPECT_EQ(text_error<Action>(R"({"do":"star","do":"star"})"), "duplicate field `do` at line 1 column 17");
}

TEST(JsonRecord, Numbers) {
  struct Case {
    double v;
    std::string_view text;
  };
  const std::vector<Case> cases = {{180.0, "180.0"}, {0.1, "0.1"}, {1e21, "1e21"}, {-2.5, "-2.5"},
                                   {1e15, "1000000000000000.0"}, {1e16, "1e16"}, {0.0001, "0.0001"},
                                   {1e-6, "1e-6"}, {0.0, "0.0"}, {123456.789, "123456.789"},
                                   {5e-324, "5e-324"}, {1.7976931348623157e308, "1.7976931348623157e308"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(to_text(c.v), c.text);
    auto back = from_text<double>(c.text);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, c.v);
  }
  EXPECT_EQ(to_text(210.0f), "210.0");
  EXPECT_EQ(to_text(0.1f), "0.1");
  EXPECT_EQ(to_text(std::nan("")), "null");
  EXPECT_EQ(to_text(std::numeric_limits<double>::infinity()), "null");
  EXPECT_EQ(*from_text<double>("3"), 3.0);
  EXPECT_EQ(*from_text<int64_t>("-9223372036854775808"), std::numeric_limits<int64_t>::min());
  EXPECT_EQ(*from_text<uint64_t>("18446744073709551615"), std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(text_error<uint16_t>("70000"), "invalid value: integer `70000`, expected u16 at line 1 column 5");
  EXPECT_EQ(text_error<uint16_t>("587.5"), "invalid type: floating point `587.5`, expected u16 at line 1 column 5");
  EXPECT_EQ(text_error<uint16_t>("1e3"), "invalid type: floating point `1000.0`, expected u16 at line 1 column 3");
  EXPECT_EQ(text_error<int64_t>("9223372036854775808"),
            "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 19");
  EXPECT_EQ(text_error<double>("null"), "invalid type: null, expected f64 at line 1 column 4");
  EXPECT_EQ(text_error<double>("1e400"), "number out of range at line 1 column 5");
  EXPECT_EQ(text_error<double>("01"), "invalid number at line 1 column 2");
  EXPECT_EQ(text_error<double>("1."), "EOF while parsing a value at line 1 column 2");
  EXPECT_EQ(text_error<double>("-x"), "invalid number at line 1 column 2");
  // Out of range or below it is decided by where the first significant digit stands.
  EXPECT_FALSE(from_text<double>("1" + std::string(500, '0') + "e-100"));
  EXPECT_EQ(*from_text<double>("0." + std::string(400, '0') + "1"), 0.0);
  EXPECT_EQ(*from_text<double>("1e-401"), 0.0);
  EXPECT_EQ(*from_text<float>("1e39"), std::numeric_limits<float>::infinity());
  // Round trip of many doubles through the shortest text.
  uint64_t x = 0x9E3779B97F4A7C15ull;
  for (int i = 0; i < 20000; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    double d;
    std::memcpy(&d, &x, sizeof d);
    if (!std::isfinite(d)) continue;
    auto back = from_text<double>(to_text(d));
    ASSERT_TRUE(back);
    ASSERT_EQ(*back, d) << to_text(d);
  }
}

TEST(JsonRecord, SinglePrecisionEdgesReadBack) {
  constexpr float kMax = std::numeric_limits<float>::max();
  constexpr float kInf = std::numeric_limits<float>::infinity();
  struct Case {
    std::string_view text;
    float want;
  };
  const std::vector<Case> cases = {
      {"3.4028235e38", kMax},
      {"-3.4028235e38", -kMax},
      {"1e-45", std::numeric_limits<float>::denorm_min()},
      {"-1e-45", -std::numeric_limits<float>::denorm_min()},
      {"1.1754944e-38", std::numeric_limits<float>::min()},
      {"1e-46", 0.0f},
      // Half a last step above the largest float rounds up to infinity; just
      // below that it is still the largest float.
      {"3.4028235677973362e38", kMax},
      {"-3.4028235677973362e38", -kMax},
      {"3.4028235677973366e38", kInf},
      {"3.4028236e38", kInf},
      {"-3.4028236e38", -kInf},
      {"1e39", kInf},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto back = from_text<float>(c.text);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, c.want);
  }
  for (float v : {kMax, -kMax, std::numeric_limits<float>::denorm_min(), std::numeric_limits<float>::min(),
                  std::nextafter(kMax, 0.0f), 0.1f, -0.0f}) {
    SCOPED_TRACE(to_text(v));
    auto back = from_text<float>(to_text(v));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, v);
  }
  // Round trip of many floats through the shortest text.
  uint32_t x = 0x9E3779B9u;
  for (int i = 0; i < 20000; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    float f;
    std::memcpy(&f, &x, sizeof f);
    if (!std::isfinite(f)) continue;
    auto back = from_text<float>(to_text(f));
    ASSERT_TRUE(back);
    ASSERT_EQ(*back, f) << to_text(f);
  }
}

TEST(JsonRecord, StringsEscapeAndCheckUtf8) {
  EXPECT_EQ(to_text(std::string("a\"b\\c\b\f\n\r\t\x01\x1f\x7f/\u00e9\u2028")),
            "\"a\\\"b\\\\c\\b\\f\\n\\r\\t\\u0001\\u001f\x7f/\u00e9\u2028\"");
  EXPECT_EQ(*from_text<std::string>(R"("\ud83d\ude00 \u00e9 \/")"), "\U0001F600 \u00e9 /");
  EXPECT_TRUE(from_text<std::string>("\"caf\xC3\xA9\""));
  auto bad = from_bytes<std::string>(std::string_view("\"a\xC3(\""));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "invalid unicode code point");
  EXPECT_TRUE(from_bytes<std::string>(std::string_view("\"caf\xC3\xA9\"")));
}

TEST(JsonRecord, NestingLimit) {
  auto nested = [](int n) { return std::string(static_cast<size_t>(n), '[') + std::string(static_cast<size_t>(n), ']'); };
  EXPECT_TRUE(parse(nested(127)));
  auto r = parse(nested(128));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "recursion limit exceeded at line 1 column 128");
  // Skipped members count as well.
  std::string deep = R"({"text":"a","skip":)" + nested(127) + "}";
  EXPECT_EQ(text_error<Written>(deep), "recursion limit exceeded at line 1 column 146");
}

TEST(JsonRecord, UncheckedRecordSkipsWhatItLeavesOut) {
  EXPECT_EQ(to_text(Cached{"a", 7}), R"({"name":"a"})");
  auto r = from_text<Cached>(R"({"name":"b","computed":9})");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (Cached{"b", 0}));
}

TEST(JsonRecord, ValueTreesSortAndRender) {
  auto v = parse(R"({"b":1,"a":[true,null,-3,2.5,"x"],"b":2,"c":{}})");
  ASSERT_TRUE(v);
  EXPECT_EQ(render(*v), R"({"a":[true,null,-3,2.5,"x"],"b":2,"c":{}})");
  EXPECT_EQ(render(*v, Style::Pretty),
            "{\n  \"a\": [\n    true,\n    null,\n    -3,\n    2.5,\n    \"x\"\n  ],\n  \"b\": 2,\n  \"c\": {}\n}");
  EXPECT_EQ(render(Value(Array{}), Style::Pretty), "[]");
  // Writing to a tree and rendering it reads back to the same record.
  Written w{"t", Color::Red, -4};
  Value tree = to_value(w);
  EXPECT_EQ(render(tree), R"({"problem":"Red","resumes_at_ms":-4,"text":"t"})");
  EXPECT_EQ(*from_value<Written>(tree), w);
}

}  // namespace orvel_core::json::testing
