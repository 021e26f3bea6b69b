#include "orvel_store/request.hpp"

#include <utility>
#include <variant>

#include "orvel_core/json/json.hpp"

namespace orvel_store::request {

namespace {

namespace cj = orvel_core::json;
using orvel_api::answer::Answer;
using orvel_api::fault::Fault;

// The stored text as the record layer sees it: a sum tagged by its one member,
// so that a bare "Ok", a second member or an unknown name are refused by the
// layer's own rules for sums.
struct Stored {
  struct Ok {
    static constexpr std::string_view tag = "Ok";
    Answer value;
  };
  struct Err {
    static constexpr std::string_view tag = "Err";
    Fault value;
  };
  using Variant = std::variant<Ok, Err>;
  Variant v;

  Stored() = default;
  template <class A>
  requires std::is_constructible_v<Variant, A&&> Stored(A&& a) : v(std::forward<A>(a)) {}
};
ORVEL_SUM(Stored)

}  // namespace

orvel_core::Result<std::string, Error> encode(const Outcome& outcome) {
  std::string out;
  out.reserve(128);
  if (outcome) {
    out += R"({"Ok":)";
    // append_text holds the answer's write check and refuses an unwritable path.
    if (!orvel_api::answer::append_text(out, *outcome))
      return orvel_core::Err(Error(Error::Invalid{"request answer"}));
  } else {
    out += R"({"Err":)";
    cj::append_text(out, outcome.error());
  }
  out += '}';
  return out;
}

orvel_core::Result<Outcome, Error> decode(std::string_view text) {
  // Stored texts come from the database as bytes: strings are checked for UTF-8.
  auto read = cj::from_bytes<Stored>(text);
  if (!read) return orvel_core::Err(Error(Error::Invalid{"stored request answer"}));
  if (auto* ok = std::get_if<Stored::Ok>(&read->v)) return Outcome(std::move(ok->value));
  return Outcome(orvel_core::Err(std::move(std::get<Stored::Err>(read->v).value)));
}

}  // namespace orvel_store::request
