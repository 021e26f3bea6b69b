#pragma once

// The membership list as one JSON document, the form in which it rests in
// the mesh file and travels between servers, and the bytes each entry's
// signature covers. The document holds the mesh id, the five lists of signed
// entries and the tombstones; settled views and the version counter are
// never written. `List::from_bytes` and `List::to_bytes` (declared with the
// list) convert between the two; this header has the document's records,
// the signed bytes and signing. Pure; any thread.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "orvel_core/json/describe.hpp"
#include "orvel_core/json/record.hpp"
#include "orvel_core/result.hpp"
#include "orvel_mesh/identity.hpp"
#include "orvel_mesh/list/records.hpp"
#include "orvel_mesh/mesh.hpp"

namespace orvel_mesh::list {

// One entry as the document holds it: {"body":...,"sig":"..."}, the
// signature as unpadded URL-safe base64. Both members required; another
// member, or a repeated one, is refused. The signature text is decoded when
// the list is built.
template <class Body>
struct WireSigned {
  Body body;
  std::string sig;

  bool operator==(const WireSigned&) const = default;
};

template <class Src, class Body>
bool json_read(Src& s, WireSigned<Body>& out) {
  using orvel_core::json::Peek;
  const Peek pk = s.peek();
  if (pk != Peek::Object) {
    if (pk == Peek::Eof) return s.eof_value();
    return s.invalid_type("a signed entry");
  }
  if (!s.begin_object()) return false;
  bool first = true;
  bool body = false;
  bool sig = false;
  std::string_view key;
  for (;;) {
    const int r = s.next_key(first, key);
    if (r < 0) return false;
    if (r == 0) break;
    bool* seen = key == "body" ? &body : key == "sig" ? &sig : nullptr;
    if (!seen) return s.custom("unknown field in a signed entry");
    if (*seen) return s.custom("duplicate field in a signed entry");
    *seen = true;
    if (!s.colon()) return false;
    if (seen == &body ? !orvel_core::json::read(s, out.body) : !orvel_core::json::read(s, out.sig)) return false;
  }
  if (!s.end_object()) return false;
  if (!body || !sig) return s.custom("missing field in a signed entry");
  return true;
}

template <class W, class Body>
void json_write(W& w, const WireSigned<Body>& entry) {
  w.begin_object();
  w.key("body");
  orvel_core::json::write(w, entry.body);
  w.key("sig");
  w.string(entry.sig);
  w.end_object();
}

// The document. Every member but "tombstones" is required (absent, it reads
// as none); members of other names are refused.
struct Wire {
  std::uint8_t v = 0;
  std::string mesh;
  std::vector<WireSigned<ServerBody>> servers;
  std::vector<WireSigned<DeviceBody>> devices;
  std::vector<WireSigned<FactsBody>> facts;
  std::vector<WireSigned<RemovalBody>> removals;
  std::vector<WireSigned<PreferBody>> prefer;
  std::vector<Tombstone> tombstones;

  static constexpr bool json_deny_unknown = true;
  static constexpr orvel_core::json::FieldOpts json_fields[] = {
      {"tombstones", {}, orvel_core::json::Presence::Defaulted}};
};
ORVEL_RECORD(Wire, v, mesh, servers, devices, facts, removals, prefer, tombstones)

// The bytes an entry's signature covers: a fixed tag, then the kind word
// ("server", "device", "facts", "removal" or "prefer"), the mesh id and the
// body's compact JSON, each after a line feed, with none at the end. The
// body's JSON is written afresh from its fields, never taken from received
// text. `Invalid` when the body cannot be written as JSON (a text that is
// not UTF-8).
orvel_core::Result<std::string, Error> entry_bytes(std::string_view mesh, const ServerBody& body);
orvel_core::Result<std::string, Error> entry_bytes(std::string_view mesh, const DeviceBody& body);
orvel_core::Result<std::string, Error> entry_bytes(std::string_view mesh, const FactsBody& body);
orvel_core::Result<std::string, Error> entry_bytes(std::string_view mesh, const RemovalBody& body);
orvel_core::Result<std::string, Error> entry_bytes(std::string_view mesh, const PreferBody& body);

// This server's signature of an entry for the mesh `mesh`; empty (verifying
// nowhere) when the signed bytes cannot be built.
std::vector<std::uint8_t> sign(const identity::Identity& me, std::string_view mesh, const ServerBody& body);
std::vector<std::uint8_t> sign(const identity::Identity& me, std::string_view mesh, const DeviceBody& body);
std::vector<std::uint8_t> sign(const identity::Identity& me, std::string_view mesh, const FactsBody& body);
std::vector<std::uint8_t> sign(const identity::Identity& me, std::string_view mesh, const RemovalBody& body);
std::vector<std::uint8_t> sign(const identity::Identity& me, std::string_view mesh, const PreferBody& body);

}  // namespace orvel_mesh::list
