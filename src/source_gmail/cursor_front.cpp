#include "source_gmail/cursor_front.hpp"

#include <type_traits>
#include <variant>

#include "source_gmail/cursor.hpp"

namespace source_gmail {

namespace front_reading {

std::optional<Cursor> cursor_of(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto c = Cursor::read(*text);
  if (!c) return std::nullopt;
  return std::move(*c);
}

std::optional<Front> front_of(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return read_front(*text);
}

std::optional<FrontDone> done_of(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return read_front_done(*text);
}

std::optional<uint64_t> floor_number(const Progress& p) {
  auto f = history_floor(p);
  if (!f) return std::nullopt;
  return history_number(*f);
}

}  // namespace front_reading

using namespace front_reading;

std::optional<Front> read_front(std::string_view text) {
  auto r = orvel_core::json::from_text<Front>(text);
  if (!r) return std::nullopt;
  return std::move(*r);
}

std::optional<FrontDone> read_front_done(std::string_view text) {
  auto r = orvel_core::json::from_text<FrontDone>(text);
  if (!r) return std::nullopt;
  return std::move(*r);
}

std::string front_text(const Front& f) {
  return orvel_core::json::to_text(f);
}
std::string front_done_text(const FrontDone& f) {
  return orvel_core::json::to_text(f);
}

std::optional<uint64_t> history_number(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t n = 0;
  for (char ch : text) {
    if (ch < '0' || ch > '9') return std::nullopt;
    uint64_t d = static_cast<uint64_t>(ch - '0');
    if (n > (UINT64_MAX - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

std::optional<std::string> history_floor(const Progress& p) {
  if (auto c = cursor_of(p.continuation)) {
    return std::visit(
        [](const auto& a) -> std::string {
          using A = std::decay_t<decltype(a)>;
          if constexpr (std::is_same_v<A, Cursor::History>)
            return a.start;
          else if constexpr (std::is_same_v<A, Cursor::Sweep>)
            return a.head;
          else
            return a.base;
        },
        c->v);
  }
  return p.checkpoint;
}

std::optional<PassUnderWay> pass_under_way(const Progress& main) {
  auto c = cursor_of(main.continuation);
  if (!c) return std::nullopt;
  if (auto* s = std::get_if<Cursor::Scan>(&c->v)) {
    if (!s->page) {
      if (s->pass == Pass::Inbox) return std::nullopt;  // nothing listed yet
      return PassUnderWay{s->generation, false};
    }
    return PassUnderWay{s->generation, s->pass == Pass::All};
  }
  if (auto* k = std::get_if<Cursor::Chunk>(&c->v))
    return PassUnderWay{k->generation, k->pass == Pass::All};
  if (auto* h = std::get_if<Cursor::History>(&c->v)) {
    if (h->generation) return PassUnderWay{*h->generation, true};
  }
  return std::nullopt;
}

bool inventory_pending(const Progress& main) {
  if (!main.checkpoint) return true;
  if (!main.continuation) return false;
  auto c = cursor_of(main.continuation);
  if (!c) return true;
  if (std::holds_alternative<Cursor::Relist>(c->v)) return false;
  if (auto* h = std::get_if<Cursor::History>(&c->v)) return h->generation.has_value();
  return true;
}

bool inside_listing(const orvel_source::PageEnd& end) {
  auto* m = std::get_if<orvel_source::PageEnd::More>(&end.v);
  if (m == nullptr) return false;
  auto c = Cursor::read(m->value);
  return c && std::holds_alternative<Cursor::Chunk>(c->v);
}

std::optional<Progress> front_start(const Progress& main, const Progress& front) {
  auto pass = pass_under_way(main);
  if (!pass) return std::nullopt;
  std::optional<int64_t> floor;
  bool gap = false;
  if (auto f = front_of(front.continuation); f && f->generation == pass->generation) {
    floor = f->floor;
    gap = f->gap;
  } else if (auto d = done_of(front.checkpoint); d && d->generation == pass->generation) {
    floor = d->upto;
  }
  Front next;
  next.generation = pass->generation;
  next.floor = floor;
  next.all = pass->all;
  next.gap = gap;
  return Progress{front.checkpoint, front_text(next)};
}

std::optional<std::string> front_base(const Progress& main, const Progress& front) {
  auto pass = pass_under_way(main);
  if (!pass) return std::nullopt;
  auto d = done_of(front.checkpoint);
  if (!d || d->generation != pass->generation) return std::nullopt;
  return d->history;
}

std::optional<Progress> front_history(const Progress& main, const Progress& visible) {
  auto a = floor_number(main);
  if (!a) return std::nullopt;
  auto b = floor_number(visible);
  if (b && *b >= *a) return visible;
  return Progress{std::to_string(*a), std::nullopt};
}

bool front_missing(const Progress& main, const Progress& front) {
  auto pass = pass_under_way(main);
  if (!pass) return false;
  auto f = front_of(front.continuation);
  return f && f->floor && f->gap && f->generation == pass->generation;
}

bool front_settled(const Progress& main, const Progress& front, const Progress& visible) {
  auto pass = pass_under_way(main);
  if (!pass) return true;
  if (front.continuation || !front.checkpoint) return false;
  auto d = done_of(front.checkpoint);
  if (!d || d->generation != pass->generation) return false;
  if (visible.continuation || !visible.checkpoint) return false;
  auto v = floor_number(visible);
  auto m = floor_number(main);
  return v && m && *v >= *m;
}

}  // namespace source_gmail
