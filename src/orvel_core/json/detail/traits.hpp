#pragma once

// Internal to the record layer (include orvel_core/json/record.hpp): how a type
// is classified, and the generic entry points every part of the layer calls.

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <boost/describe.hpp>
#include <boost/mp11.hpp>

#include "orvel_core/json/describe.hpp"
#include "orvel_core/json/number.hpp"
#include "orvel_core/json/source.hpp"
#include "orvel_core/json/value.hpp"
#include "orvel_core/json/writer.hpp"

namespace orvel_core::json {

// ---- type classification ----

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
struct is_vector : std::false_type {};
template <class T, class A>
struct is_vector<std::vector<T, A>> : std::true_type {};
template <class T>
struct is_string_map : std::false_type {};
template <class V, class C, class A>
struct is_string_map<std::map<std::string, V, C, A>> : std::true_type {};
template <class T>
struct is_tuple_like : std::false_type {};
template <class... Ts>
struct is_tuple_like<std::tuple<Ts...>> : std::true_type {};
template <class A, class B>
struct is_tuple_like<std::pair<A, B>> : std::true_type {};

template <class T>
concept Described = boost::describe::has_describe_members<T>::value;
template <class T>
concept DescribedEnum = std::is_enum_v<T> && boost::describe::has_describe_enumerators<T>::value;
template <class T>
concept Sum = requires { orvel_json_sum_name(static_cast<const T*>(nullptr)); };
template <class T, class Src>
concept ReadHook = requires(Src& s, T& t) {
  { json_read(s, t) } -> std::same_as<bool>;
};
template <class T, class W>
concept WriteHook = requires(W& w, const T& t) { json_write(w, t); };
template <class T>
concept DebugHook = requires(std::string& o, const T& t) { json_debug(o, t); };
template <class T>
concept Integer = std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>;

template <class Src, class T>
bool read(Src& s, T& out);
template <class W, class T>
void write(W& w, const T& v);
template <class T>
void debug(std::string& out, const T& v);

namespace detail {

template <class T>
constexpr std::string_view integer_name() {
  if constexpr (std::is_same_v<T, uint8_t>) return "u8";
  else if constexpr (std::is_same_v<T, uint16_t>) return "u16";
  else if constexpr (std::is_same_v<T, uint32_t>) return "u32";
  else if constexpr (std::is_same_v<T, uint64_t> || std::is_same_v<T, unsigned long long>) return "u64";
  else if constexpr (std::is_same_v<T, int8_t>) return "i8";
  else if constexpr (std::is_same_v<T, int16_t>) return "i16";
  else if constexpr (std::is_same_v<T, int32_t>) return "i32";
  else return "i64";
}

std::string quoted_list(const std::string_view* names, size_t n, std::string_view none);
std::string integer_text(const Number& n);
}  // namespace detail
}  // namespace orvel_core::json
