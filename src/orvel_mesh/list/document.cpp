#include "orvel_mesh/list/document.hpp"

#include <algorithm>
#include <set>
#include <span>
#include <tuple>
#include <utility>

#include "orvel_core/json/json.hpp"
#include "orvel_text/utf8.hpp"

namespace orvel_mesh::list {

namespace json = orvel_core::json;
using orvel_core::Err;

namespace {

// Begins every signed entry text and nothing else this system signs.
constexpr std::string_view kEntryTag = "orvel-mesh-list-v01";
static_assert(kEntryTag.size() == 19);

constexpr std::size_t kMaxDocument = 262144;
constexpr std::size_t kMaxServers = 64;
constexpr std::size_t kMaxDevices = 512;

std::string_view kind_word(const ServerBody&) { return "server"; }
std::string_view kind_word(const DeviceBody&) { return "device"; }
std::string_view kind_word(const FactsBody&) { return "facts"; }
std::string_view kind_word(const RemovalBody&) { return "removal"; }
std::string_view kind_word(const PreferBody&) { return "prefer"; }

// Who must have signed an entry.
const std::string& signer_of(const ServerBody& b) { return b.added_by; }
const std::string& signer_of(const DeviceBody& b) { return b.added_by; }
const std::string& signer_of(const FactsBody& b) { return b.id; }
const std::string& signer_of(const RemovalBody& b) { return b.by; }
const std::string& signer_of(const PreferBody& b) { return b.by; }

bool mesh_id_ok(std::string_view mesh) { return mesh.starts_with("m_") && is_hex16(mesh.substr(2)); }

template <class Body>
orvel_core::Result<std::string, Error> bytes_for(std::string_view mesh, const Body& body) {
  const std::string text = json::to_text(body);
  // A text that is not UTF-8 has no JSON form.
  if (!orvel_text::valid_utf8(text)) return Err(Error::Invalid);
  const std::string_view word = kind_word(body);
  std::string out;
  out.reserve(kEntryTag.size() + word.size() + mesh.size() + text.size() + 3);
  out += kEntryTag;
  out += '\n';
  out += word;
  out += '\n';
  out += mesh;
  out += '\n';
  out += text;
  return out;
}

template <class Body>
std::vector<std::uint8_t> sign_body(const identity::Identity& me, std::string_view mesh, const Body& body) {
  const auto bytes = bytes_for(mesh, body);
  if (!bytes) return {};
  return me.sign(*bytes);
}

struct Signer {
  std::string_view id;
  const PublicKey* key;
};

template <class Body>
bool verified(const std::vector<Signer>& table, std::string_view mesh, const std::vector<Signed<Body>>& entries) {
  for (const Signed<Body>& entry : entries) {
    const std::string& wanted = signer_of(entry.body);
    const auto row = std::find_if(table.begin(), table.end(), [&](const Signer& s) { return s.id == wanted; });
    if (row == table.end()) return false;
    const auto bytes = bytes_for(mesh, entry.body);
    if (!bytes || !identity::verify(*row->key, *bytes, entry.sig)) return false;
  }
  return true;
}

template <class Body>
bool decode_all(std::vector<WireSigned<Body>>& wire, std::vector<Signed<Body>>& out) {
  out.reserve(wire.size());
  for (WireSigned<Body>& entry : wire) {
    auto sig = identity::from_base64url(entry.sig);
    if (!sig) return false;
    out.push_back({.body = std::move(entry.body), .sig = std::move(*sig)});
  }
  return true;
}

template <class Body, class Keep>
void write_entries(json::TextWriter& w, std::string_view key, const std::vector<Signed<Body>>& entries, Keep keep) {
  w.key(key);
  w.begin_array();
  for (const Signed<Body>& entry : entries) {
    if (!keep(entry.body)) continue;
    w.begin_object();
    w.key("body");
    json::write(w, entry.body);
    w.key("sig");
    w.string(identity::base64url(std::span<const std::uint8_t>(entry.sig)));
    w.end_object();
  }
  w.end_array();
}

}  // namespace

orvel_core::Result<std::string, Error> entry_bytes(std::string_view mesh, const ServerBody& body) {
  return bytes_for(mesh, body);
}
orvel_core::Result<std::string, Error> entry_bytes(std::string_view mesh, const DeviceBody& body) {
  return bytes_for(mesh, body);
}
orvel_core::Result<std::string, Error> entry_bytes(std::string_view mesh, const FactsBody& body) {
  return bytes_for(mesh, body);
}
orvel_core::Result<std::string, Error> entry_bytes(std::string_view mesh, const RemovalBody& body) {
  return bytes_for(mesh, body);
}
orvel_core::Result<std::string, Error> entry_bytes(std::string_view mesh, const PreferBody& body) {
  return bytes_for(mesh, body);
}

std::vector<std::uint8_t> sign(const identity::Identity& me, std::string_view mesh, const ServerBody& body) {
  return sign_body(me, mesh, body);
}
std::vector<std::uint8_t> sign(const identity::Identity& me, std::string_view mesh, const DeviceBody& body) {
  return sign_body(me, mesh, body);
}
std::vector<std::uint8_t> sign(const identity::Identity& me, std::string_view mesh, const FactsBody& body) {
  return sign_body(me, mesh, body);
}
std::vector<std::uint8_t> sign(const identity::Identity& me, std::string_view mesh, const RemovalBody& body) {
  return sign_body(me, mesh, body);
}
std::vector<std::uint8_t> sign(const identity::Identity& me, std::string_view mesh, const PreferBody& body) {
  return sign_body(me, mesh, body);
}

orvel_core::Result<void, Error> List::check() const {
  const auto refuse = [] { return orvel_core::Result<void, Error>(Err(Error::Invalid)); };
  if (!mesh_id_ok(mesh)) return refuse();
  if (servers.size() > kMaxServers || devices.size() > kMaxDevices) return refuse();

  std::set<std::string_view> server_ids;
  for (const auto& s : servers) {
    const ServerBody& b = s.body;
    if (b.id != identity::server_id(b.key) || !name_ok(b.name) || !is_server_id(b.added_by)) return refuse();
    server_ids.insert(b.id);
  }
  for (const auto& d : devices)
    if (!device_body_ok(d.body)) return refuse();

  const ServerBody* founder = nullptr;
  for (const auto& s : servers) {
    if (s.body.added_by != s.body.id) continue;
    if (founder) return refuse();
    founder = &s.body;
  }
  if (!founder || std::string_view(founder->id).substr(2) != std::string_view(mesh).substr(2)) return refuse();

  std::set<std::string_view> reached{founder->id};
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& s : servers)
      if (reached.contains(s.body.added_by) && reached.insert(s.body.id).second) grew = true;
  }
  if (reached.size() != server_ids.size()) return refuse();

  for (const auto& d : devices)
    if (!server_ids.contains(d.body.added_by)) return refuse();

  std::set<std::string_view> stated;
  for (const auto& f : facts)
    if (!facts_body_ok(f.body) || !server_ids.contains(f.body.id) || !stated.insert(f.body.id).second)
      return refuse();

  std::set<std::string_view> buried;
  for (const auto& t : tombstones)
    if (!tombstone_ok(t) || !buried.insert(t.id).second) return refuse();

  std::set<std::string_view> signers = server_ids;
  for (const auto& t : tombstones)
    if (is_server_id(t.id)) signers.insert(t.id);

  std::set<std::pair<std::string_view, std::string_view>> preferred;
  for (const auto& p : preferences)
    if (!prefer_body_ok(p.body) || !signers.contains(p.body.by) ||
        !preferred.emplace(p.body.account, p.body.by).second)
      return refuse();

  std::set<std::string_view> removed;
  for (const auto& r : removals) {
    if (!removal_body_ok(r.body) || !signers.contains(r.body.by)) return refuse();
    removed.insert(r.body.id);
  }
  for (const auto& t : tombstones)
    if (!removed.contains(t.id)) return refuse();
  return {};
}

orvel_core::Result<void, Error> List::check_signatures() const {
  std::vector<Signer> table;
  table.reserve(servers.size() + tombstones.size());
  for (const auto& s : servers) table.push_back({s.body.id, &s.body.key});
  for (const auto& t : tombstones)
    if (is_server_id(t.id)) table.push_back({t.id, &t.key});
  if (table.empty()) {
    if (servers.empty() && devices.empty() && facts.empty() && removals.empty() && preferences.empty()) return {};
    return Err(Error::Invalid);
  }
  if (!verified(table, mesh, servers) || !verified(table, mesh, devices) || !verified(table, mesh, facts) ||
      !verified(table, mesh, removals) || !verified(table, mesh, preferences))
    return Err(Error::Invalid);
  return {};
}

orvel_core::Result<List, Error> List::from_bytes(std::string_view bytes) {
  if (bytes.size() > kMaxDocument) return Err(Error::Invalid);
  auto wire = json::from_bytes<Wire>(bytes);
  if (!wire) return Err(Error::Invalid);
  if (wire->v != 1 || !mesh_id_ok(wire->mesh) || wire->servers.size() > kMaxServers ||
      wire->devices.size() > kMaxDevices)
    return Err(Error::Invalid);
  List list{.mesh = std::move(wire->mesh), .tombstones = std::move(wire->tombstones), .version = 1};
  if (!decode_all(wire->servers, list.servers) || !decode_all(wire->devices, list.devices) ||
      !decode_all(wire->facts, list.facts) || !decode_all(wire->removals, list.removals) ||
      !decode_all(wire->prefer, list.preferences))
    return Err(Error::Invalid);
  list.settle();
  if (!list.check() || !list.check_signatures()) return Err(Error::Invalid);
  return list;
}

std::string List::to_bytes() const {
  const std::set<std::string> gone = dead(*this);
  std::vector<Tombstone> buried = tombstones;
  for (const auto& d : devices)
    if (gone.contains(d.body.id)) buried.push_back({d.body.id, d.body.key});
  std::erase_if(buried, [](const Tombstone& t) { return !tombstone_ok(t); });
  std::sort(buried.begin(), buried.end(),
            [](const Tombstone& a, const Tombstone& b) { return std::tie(a.id, a.key.bytes) < std::tie(b.id, b.key.bytes); });
  buried.erase(std::unique(buried.begin(), buried.end(), [](const Tombstone& a, const Tombstone& b) { return a.id == b.id; }),
               buried.end());

  std::string out;
  out.reserve(1024);
  json::TextWriter w(out);
  w.begin_object();
  w.key("v");
  w.u64(1);
  w.key("mesh");
  w.string(mesh);
  const auto all = [](const auto&) { return true; };
  write_entries(w, "servers", servers, all);
  write_entries(w, "devices", devices, all);
  write_entries(w, "facts", facts, [&](const FactsBody& b) { return !gone.contains(b.id); });
  write_entries(w, "removals", removals, all);
  write_entries(w, "prefer", preferences, [&](const PreferBody& b) { return !gone.contains(b.by); });
  w.key("tombstones");
  json::write(w, buried);
  w.end_object();
  // Texts that are not UTF-8 make no JSON document.
  if (!orvel_text::valid_utf8(out)) return {};
  return out;
}

}  // namespace orvel_mesh::list
