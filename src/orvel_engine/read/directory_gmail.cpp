#include "orvel_engine/read/directory_gmail.hpp"

#include <string>
#include <string_view>

#include "orvel_core/json/json.hpp"

namespace orvel_engine::read::gmail_cursor {

namespace {

using orvel_core::json::Value;

enum class Kind { Scan, Chunk, History, Sweep, Relist };

// The part of a cursor these questions need.
struct Cursor {
  Kind kind = Kind::Scan;
  std::string pass = "All";           // Scan and Chunk
  bool page = false;                  // Scan: a page token is present
  std::optional<std::string> generation;
};

const Value* member(const Value& object, std::string_view key) { return object.find(key); }

bool is_text(const Value* v) { return v && v->is_string(); }
bool is_text_or_null(const Value* v) { return !v || v->is_null() || v->is_string(); }

// One object with exactly one member named by a variant, whose value is an
// object holding that variant's required fields.
std::optional<Cursor> read_cursor(std::string_view text) {
  auto parsed = orvel_core::json::parse(text);
  if (!parsed || !parsed->is_object() || parsed->as_object().size() != 1) return std::nullopt;
  const auto& [name, body] = parsed->as_object().front();
  if (!body.is_object()) return std::nullopt;
  Cursor c;
  const Value* generation = member(body, "generation");
  if (name == "Scan" || name == "Chunk") {
    c.kind = name == "Scan" ? Kind::Scan : Kind::Chunk;
    if (!is_text(generation) || !is_text(member(body, "base"))) return std::nullopt;
    if (c.kind == Kind::Chunk && !(member(body, "ids") && member(body, "ids")->is_array())) return std::nullopt;
    if (const Value* pass = member(body, "pass"); pass && !pass->is_null()) {
      if (!pass->is_string()) return std::nullopt;
      const auto& p = pass->as_string();
      if (p != "Inbox" && p != "Starred" && p != "All") return std::nullopt;
      c.pass = p;
    }
    const Value* page = member(body, "page");
    if (!is_text_or_null(page)) return std::nullopt;
    c.page = page && page->is_string();
    c.generation = generation->as_string();
  } else if (name == "History") {
    c.kind = Kind::History;
    if (!is_text(member(body, "start"))) return std::nullopt;
    const Value* skip = member(body, "skip");
    if (!skip || !(skip->is_unsigned() || (skip->is_signed() && skip->as_signed() >= 0))) return std::nullopt;
    if (!is_text_or_null(generation)) return std::nullopt;
    if (generation && generation->is_string()) c.generation = generation->as_string();
  } else if (name == "Sweep") {
    c.kind = Kind::Sweep;
    if (!is_text(generation) || !is_text(member(body, "head"))) return std::nullopt;
    c.generation = generation->as_string();
  } else if (name == "Relist") {
    c.kind = Kind::Relist;
    if (!is_text(generation) || !is_text(member(body, "base"))) return std::nullopt;
    c.generation = generation->as_string();
  } else {
    return std::nullopt;
  }
  return c;
}

// The generation of the inventory run the main stream is in; none when no
// run has listed anything yet.
std::optional<std::string> pass_under_way(const orvel_store::Progress& main) {
  if (!main.continuation) return std::nullopt;
  auto c = read_cursor(*main.continuation);
  if (!c) return std::nullopt;
  switch (c->kind) {
    case Kind::Scan:
      if (!c->page && c->pass == "Inbox") return std::nullopt;
      return c->generation;
    case Kind::Chunk:
      return c->generation;
    case Kind::History:
      return c->generation;
    case Kind::Sweep:
    case Kind::Relist:
      return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

bool inventory_pending(const orvel_store::Progress& main) {
  if (!main.checkpoint) return true;
  if (!main.continuation) return false;
  auto c = read_cursor(*main.continuation);
  if (!c) return true;
  switch (c->kind) {
    case Kind::Relist:
      return false;
    case Kind::History:
      return c->generation.has_value();
    case Kind::Scan:
    case Kind::Chunk:
    case Kind::Sweep:
      return true;
  }
  return true;
}

std::optional<std::int64_t> front_missing(const orvel_store::Progress& main,
                                          const orvel_store::Progress& front) {
  auto generation = pass_under_way(main);
  if (!generation || !front.continuation) return std::nullopt;
  auto parsed = orvel_core::json::parse(*front.continuation);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const Value* g = member(*parsed, "generation");
  const Value* floor = member(*parsed, "floor");
  const Value* gap = member(*parsed, "gap");
  if (!is_text(g) || g->as_string() != *generation) return std::nullopt;
  if (!gap || !gap->is_bool() || !gap->as_bool()) return std::nullopt;
  if (!floor || floor->is_null()) return std::nullopt;
  if (floor->is_signed()) return floor->as_signed();
  if (floor->is_unsigned() && floor->as_unsigned() <= static_cast<std::uint64_t>(INT64_MAX))
    return static_cast<std::int64_t>(floor->as_unsigned());
  return std::nullopt;
}

}  // namespace orvel_engine::read::gmail_cursor
