#pragma once

// How a type declares its JSON and debug forms. Every record is described once;
// the readers, writers and debug text of orvel_core::json are generic over it.
//
// A record: a plain struct, then at namespace scope
//     ORVEL_RECORD(Type, field1, field2, ...)
// Its fields are read and written in declared order; its name (for "struct Name"
// and the debug text) is the spelling given. The build stops when the struct has
// a data member the list leaves out (it would be silently unread and unwritten;
// for a header's records, in the build's record check unit of the component);
// a record that is not an aggregate, or that leaves a member out on purpose,
// says so with ORVEL_RECORD_UNCHECKED(Type, ...) instead. Per-field attributes
// live in an optional `static constexpr orvel_core::json::FieldOpts
// json_fields[]` (JSON name, presence, when omitted); `static constexpr bool
// json_deny_unknown = true` refuses members of other names.
//
// A sum type (an enumeration with payloads): a struct with its alternatives
// nested inside, each naming itself with `static constexpr std::string_view tag`,
// and one member `v` of std::variant over them, then at namespace scope
//     ORVEL_SUM(Type)
// An alternative without members is a unit variant; one whose only member is
// `value` and which is not described is a newtype variant; a described
// alternative (ORVEL_RECORD(Type::Alt, ...)) is a struct variant. The variant
// order is the order of the expected names in "unknown variant" errors.
// Readers build the sum in place, so it needs a default constructor (the first
// alternative); an alternative nested in the sum should not use default member
// initialisers, which would make that constructor deleted while the sum is
// incomplete. `static constexpr SumOpts json_sum` chooses internal or adjacent
// tagging.
//
// A C-like enumeration: an enum class with BOOST_DESCRIBE_ENUM; renamed texts
// through `orvel_core::json::enum_texts`.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/describe.hpp>
#include <boost/mp11.hpp>

namespace orvel_core::json {

// When a member is left out of written objects.
enum class Omit : uint8_t { Never, WhenNone, WhenFalse, WhenEmpty };

// How an absent or null member is read.
//   Auto: std::optional members are optional (absent or null gives none), all others required.
//   Defaulted: absent keeps the default value; null is refused unless the type admits it;
//              may be left off the end of the array form.
enum class Presence : uint8_t { Auto, Required, Defaulted };

struct FieldOpts {
  std::string_view member;   // the C++ member name
  std::string_view json{};   // the JSON key when it differs from the member name
  Presence presence = Presence::Auto;
  Omit omit = Omit::Never;
};

enum class Tagging : uint8_t { External, Internal, Adjacent };

struct SumOpts {
  Tagging tagging = Tagging::External;
  std::string_view tag_key = "type";      // Internal and Adjacent
  std::string_view content_key = "value"; // Adjacent
};

namespace detail {
template <class T>
struct record_name_tag {};
}  // namespace detail

// Renamed texts of a C-like enumeration, in enumerator order; specialise
//   template <> inline constexpr std::array<std::string_view, N> enum_texts<E> = {...};
template <class E>
inline constexpr std::array<std::string_view, 0> enum_texts{};

namespace detail {
// Converts to any member type, so `T{any_member{}...}` counts an aggregate's
// data members (direct members; a base class counts as one).
struct any_member {
  template <class U>
  operator U() const;
};

template <class T, size_t... I>
constexpr bool takes_initializers(std::index_sequence<I...>) {
  return requires { T{(void(I), any_member{})...}; };
}

// True when T is an aggregate of exactly N data members.
template <class T, size_t N>
constexpr bool has_members_exactly() {
  if constexpr (!std::is_aggregate_v<T>) return false;
  else
    return takes_initializers<T>(std::make_index_sequence<N>{}) &&
           !takes_initializers<T>(std::make_index_sequence<N + 1>{});
}

template <class T>
constexpr size_t described_count() {
  return boost::mp11::mp_size<boost::describe::describe_members<T, boost::describe::mod_any_access>>::value;
}

// The member count check costs every unit that parses a record's header far
// more than the rest of the record (it resolves an initialiser for every
// member), so a record declared in a header is checked once, in the
// component's record check unit that the build generates (ORVEL_RECORD_CHECKS);
// a record declared in a source file is checked where it is declared.
constexpr bool in_source_file(std::string_view file) {
  return file.ends_with(".cpp");
}
#ifdef ORVEL_RECORD_CHECKS
inline constexpr bool check_header_records = true;
#else
inline constexpr bool check_header_records = false;
#endif

template <bool Check, class T>
struct names_every_member {
  static constexpr bool value = has_members_exactly<T, described_count<T>()>();
};
template <class T>
struct names_every_member<false, T> {
  static constexpr bool value = true;
};
}  // namespace detail

template <class T>
struct is_record : std::false_type {};
template <class T>
struct is_sum : std::false_type {};

}  // namespace orvel_core::json

#define ORVEL_RECORD_UNCHECKED(T, ...)                                        \
  BOOST_DESCRIBE_STRUCT(T, (), (__VA_ARGS__))                                 \
  [[maybe_unused]] inline constexpr std::string_view orvel_json_record_name(  \
      const T*) {                                                             \
    return #T;                                                                \
  }

#define ORVEL_RECORD(T, ...)                                                  \
  ORVEL_RECORD_UNCHECKED(T, __VA_ARGS__)                                      \
  static_assert(::orvel_core::json::detail::names_every_member<              \
                    ::orvel_core::json::detail::check_header_records ||       \
                        ::orvel_core::json::detail::in_source_file(__FILE__), \
                    T>::value,                                                \
                "ORVEL_RECORD(" #T ", ...) must name every data member of "   \
                "an aggregate; use ORVEL_RECORD_UNCHECKED to leave one out");

#define ORVEL_RECORD_EMPTY(T)                                                 \
  BOOST_DESCRIBE_STRUCT(T, (), ())                                            \
  [[maybe_unused]] inline constexpr std::string_view orvel_json_record_name(  \
      const T*) {                                                             \
    return #T;                                                                \
  }                                                                           \
  static_assert(::orvel_core::json::detail::has_members_exactly<T, 0>(),      \
                "ORVEL_RECORD_EMPTY(" #T ") is for a struct without data "    \
                "members");

#define ORVEL_SUM(T)                                                          \
  [[maybe_unused]] inline constexpr std::string_view orvel_json_sum_name(     \
      const T*) {                                                             \
    return #T;                                                                \
  }
