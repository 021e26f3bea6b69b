#include "orvel_api/command/kinds.hpp"

#include <utility>

#include <boost/mp11/algorithm.hpp>

#include "orvel_api/command/command.hpp"

namespace orvel_api::command {

namespace {

template <class K>
constexpr std::size_t index_of = boost::mp11::mp_find<Command::Variant, K>::value;

template <std::size_t... I>
constexpr bool rows_name_kinds(std::index_sequence<I...>) {
  return ((kinds[I].name == std::variant_alternative_t<I, Command::Variant>::tag) && ...);
}

// Only a passive mark moves a kind a person waits for; every other turn
// starts on the background queue.
constexpr bool turns_fit_lanes() {
  for (const KindRow& r : kinds) {
    if (r.turn == Turn::Stays) continue;
    if ((r.turn == Turn::Passive) != (r.lane == Lane::UserFacing)) return false;
    if (r.lane == Lane::Owner) return false;
  }
  return true;
}

// The rows that `pick` chooses are exactly the kinds K: those whose payload
// the rules below read.
template <class... K, class Pick>
constexpr bool rows_are(Pick pick) {
  std::size_t n = 0;
  for (const KindRow& r : kinds) n += pick(r) ? 1 : 0;
  return n == sizeof...(K) && (pick(kinds[index_of<K>]) && ...);
}

constexpr auto turn_is(Turn t) {
  return [t](const KindRow& r) { return r.turn == t; };
}

static_assert(std::size(kinds) == kind_count, "one row per command kind");
static_assert(rows_name_kinds(std::make_index_sequence<kind_count>{}),
              "the rows follow the kinds' order, each under its kind's name");
static_assert(turns_fit_lanes());
static_assert(rows_are<View, StackPreview, ReaderWithBodies, RichBody>(turn_is(Turn::Passive)));
static_assert(rows_are<NewMail>(turn_is(Turn::ArrivalsHeld)));
static_assert(rows_are<Know>(turn_is(Turn::WriteQuestion)));
static_assert(rows_are<TestSmtp, PrepareImap, Test, Add>(
    [](const KindRow& r) { return r.local == Local::ByPayload; }));

}  // namespace

const KindRow& row_of(const Command& c) { return kinds[c.v.index()]; }

Command kind_default(std::size_t index) {
  Command c;
  boost::mp11::mp_with_index<kind_count>(index, [&](auto I) { c.v.template emplace<I>(); });
  return c;
}

bool local_only(const Command& c) {
  switch (row_of(c).local) {
    case Local::Never:
      return false;
    case Local::Always:
      return true;
    case Local::ByPayload:
      break;
  }
  // With a password of its own the test may come from anywhere.
  if (auto* t = std::get_if<TestSmtp>(&c.v)) return !t->password.has_value();
  if (auto* p = std::get_if<PrepareImap>(&c.v)) return accounts::local_only(p->connection);
  if (auto* t = std::get_if<Test>(&c.v)) return accounts::local_only(t->value);
  if (auto* a = std::get_if<Add>(&c.v)) return accounts::local_only(a->value);
  return false;
}

bool payload_turns(const Command& c) {
  const auto& v = c.v;
  switch (row_of(c).turn) {
    case Turn::Stays:
      return false;
    case Turn::Passive:
      if (const auto* p = std::get_if<View>(&v)) return p->value.passive;
      if (const auto* p = std::get_if<StackPreview>(&v)) return p->view.passive;
      if (const auto* p = std::get_if<ReaderWithBodies>(&v)) return p->passive;
      if (const auto* p = std::get_if<RichBody>(&v)) return p->passive;
      return false;
    case Turn::ArrivalsHeld:
      if (const auto* n = std::get_if<NewMail>(&v)) return n->for_notification;
      return false;
    case Turn::FollowUpsPresent:
      return true;
    case Turn::WriteQuestion:
      if (const auto* k = std::get_if<Know>(&v)) {
        using Q = know::Know;
        return !std::holds_alternative<Q::Ask>(k->value.v) && !std::holds_alternative<Q::Morning>(k->value.v);
      }
      return false;
  }
  return false;
}

bool query_answers(const Command& c) {
  const KindRow& row = row_of(c);
  if (!query_kind(row)) return false;
  // A question that writes goes to the owner whatever the engine's flags say.
  return !(row.turn == Turn::WriteQuestion && payload_turns(c));
}

}  // namespace orvel_api::command
