#pragma once

// The membership list of one mesh in memory: its signed entries and
// tombstones, which are its content, the settled views derived from them
// (the live servers with their facts, the devices, the removed ids), and
// the local version counter of this server's copy; the edits through which
// this server signs new entries, the merge of another server's copy, and
// the lookups on the settled views. The settled server record has a JSON
// form, carried by invitation links. Plain values; the owner of a list
// holds it under its own lock.

#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "orvel_core/json/describe.hpp"
#include "orvel_core/result.hpp"
#include "orvel_mesh/list/entries.hpp"
#include "orvel_mesh/mesh.hpp"

namespace orvel_mesh::list {

// One entry of the list: a body and the DER signature (ECDSA P-256 over
// SHA-256) its signer made. The signature is held as given; a malformed one
// fails when it is verified.
template <class Body>
struct Signed {
  Body body;
  std::vector<std::uint8_t> sig;

  bool operator==(const Signed&) const = default;
};

// What a server states about itself. Empty facts (counter 0, nothing else)
// stand for a server that has stated none.
struct Facts {
  std::uint64_t counter = 0;
  std::string name;
  std::vector<std::string> addresses;
  std::string version;
  std::uint32_t protocol = 0;

  bool operator==(const Facts&) const = default;
};
ORVEL_RECORD(Facts, counter, name, addresses, version, protocol)

// A live member server as settling leaves it: the server entry it chose,
// with the name of the server's facts once it has stated any. Every member
// is required when read; members of other names are skipped.
struct Server {
  ServerId id;
  std::string name;
  Kind kind = Kind::Desktop;
  PublicKey key;
  ServerId added_by;
  std::int64_t added_ms = 0;
  Facts facts;

  bool operator==(const Server&) const = default;
};
ORVEL_RECORD(Server, id, name, kind, key, added_by, added_ms, facts)

// A paired device key as settling leaves it. `removed_ms` is set when the
// device no longer counts as live: when it stopped (0 when unknown).
struct Device {
  std::string id;
  std::string name;
  PublicKey key;
  ServerId added_by;
  std::int64_t added_ms = 0;
  std::optional<std::int64_t> removed_ms;

  bool operator==(const Device&) const = default;
};

// The membership list of one mesh as this server holds it.
struct List {
  // "m_" and 16 lower-case hex digits; fixed when the mesh is founded.
  std::string mesh;
  // The signed entries, in the order settling gives them.
  std::vector<Signed<ServerBody>> servers;
  std::vector<Signed<DeviceBody>> devices;
  std::vector<Signed<FactsBody>> facts;
  std::vector<Signed<RemovalBody>> removals;
  std::vector<Signed<PreferBody>> preferences;
  // Derived by settling and rebuilt whole each time; never written. The live
  // servers, one per id, and the devices no removal or tombstone names, each
  // in ascending id order; every id counted as removed, once, ascending.
  std::vector<Server> settled_servers;
  std::vector<Device> settled_devices;
  std::vector<std::string> removed_ids;
  // Removed members kept as id and key; not signed.
  std::vector<Tombstone> tombstones;
  // The local revision of this copy; not part of the document.
  std::uint64_t version = 0;

  // Brings the entries into their one order (repeated entries and broken
  // tombstones dropped) and derives the settled views from them: who is
  // vouched for from the founder, what removals take away and what their
  // keep lists save, and who stays when two servers removed each other.
  // Copies holding the same entries settle to the same list. Never fails;
  // leaves the mesh id and the version counter alone.
  void settle();

  // The list a document of at most 262144 bytes holds (`list/document.hpp`),
  // settled, meeting every rule of `check` and with every signature
  // verified; its version counter is 1. `Invalid` for anything else: the
  // document is taken whole or not at all.
  static orvel_core::Result<List, Error> from_bytes(std::string_view bytes);
  // The document of this list: compact JSON, the same bytes on every server
  // that holds the same entries. Devices of removed ids are written with a
  // tombstone for each; the facts of removed servers and what removed
  // servers prefer are left out. Empty only if writing failed.
  std::string to_bytes() const;
  // The rules of the list as a whole: the mesh id, the entry counts, every
  // server and device entry of its key, one founder carrying the mesh's id,
  // every server vouched for from the founder, and every other entry and
  // tombstone naming members the list knows. Signatures are not looked at.
  orvel_core::Result<void, Error> check() const;
  // Every entry verifies under the key of the server that must have signed
  // it, found among the server entries and then the server tombstones.
  orvel_core::Result<void, Error> check_signatures() const;

  // The edits. Each checks that `me` is a live member server holding its
  // key and that the input keeps the entry rules, then signs one entry over
  // the mesh id, adds it, settles and raises the version counter by one. A
  // refused edit changes nothing; `Removed` means that `me`, or the member
  // to be added, was taken out of the mesh.

  // A new mesh whose one entry is `me`, under the name cleaned by
  // `clean_name`; the mesh id carries `me`'s 16 hex digits. Version 1.
  static List found(const identity::Identity& me, std::string_view name, Kind kind, std::int64_t added_ms);
  // Vouches for another server (`added_by` must be `me`; its facts are not
  // used). The same entry again is a success that changes nothing. A server
  // has at most 8 entries it vouched for, its own founding entry included,
  // and a list at most 64 server entries; removed ones count.
  orvel_core::Result<void, Error> add_server(const identity::Identity& me, Server server);
  // Vouches for a device key (`added_by` must be `me`, no `removed_ms`). The
  // same entry again changes nothing. At most 8 per server and 512 in the
  // list, removed ones counted; a server's key is refused.
  orvel_core::Result<void, Error> add_device(const identity::Identity& me, Device device);
  // States `me`'s facts (their counter is not used): the next counter,
  // replacing the earlier statement. Every call is a change.
  orvel_core::Result<void, Error> say(const identity::Identity& me, Facts facts);
  // `me`'s preferred server for an account (1 to 128 characters, no control
  // character), or none preferred; `chosen` must be a live server. An
  // earlier statement of `me` for the account is replaced unless it is
  // later or the same, which is a success that changes nothing. At most 8
  // accounts per server.
  orvel_core::Result<void, Error> prefer(const identity::Identity& me, std::string_view account,
                                         std::optional<std::string_view> chosen, std::int64_t at_ms);
  // The server preferred for an account: the latest statement of a live
  // server wins; none when it prefers none, or a server no longer live.
  std::optional<std::string_view> preferred(std::string_view account) const;
  // Takes a server or device out, keeping the live servers of `keep` (and
  // `me`, at most 64 in all) on `me`'s side. Gives the ids counted as
  // removed now that were not before, ascending; empty, changing nothing,
  // when refused: `me` no member, `id` already removed or of no id form, a
  // keep id no live server.
  std::vector<std::string> remove(const identity::Identity& me, std::string_view id,
                                  std::span<const std::string> keep, std::int64_t at_ms);
  // `remove`, keeping every live server that would not go with `id`.
  std::vector<std::string> remove_cascading(const identity::Identity& me, std::string_view id, std::int64_t at_ms);
  // The server ids that would be removed, those removed already included,
  // if the live server `id` removed itself keeping nobody; empty for any
  // other id. Changes nothing.
  std::vector<std::string> cascade(std::string_view id) const;

  struct Merged {
    // The ids counted as removed now that were not before, ascending.
    std::vector<std::string> removed;
    // Whether the document differs from the one before.
    bool changed = false;
  };
  // Folds in another copy of this mesh's list, from its document bytes:
  // every entry of both, the same choice between rival versions of one
  // entry whichever copy holds which, so that copies merged either way
  // write the same bytes. `Invalid` for a document `from_bytes` refuses or a
  // result that breaks the list's rules or is over 262144 bytes;
  // `OtherMesh` for another mesh's list. Nothing changes on failure; the
  // version counter rises only when the document changed.
  orvel_core::Result<Merged, Error> merge(std::string_view bytes);

  // The live servers that vouch for the server or device `id`, ascending,
  // each once.
  std::vector<std::string> vouchers(std::string_view id) const;
  // Whether settling counts `id` as removed.
  bool removed(std::string_view id) const;
  // The live device, the live server with that id, the live server holding
  // `key`; none otherwise. Valid until the list next changes.
  const Device* device(std::string_view id) const;
  const Server* server(std::string_view id) const;
  const Server* server_for_key(const PublicKey& key) const;
  // Raises the version counter to at least `version`; gives the counter.
  std::uint64_t resume(std::uint64_t at_least);

  bool operator==(const List&) const = default;
};

// The ids that removals name and those of the tombstones.
std::set<std::string> dead(const List& list);

// The id is the server id of the key, the name passes `name_ok` and the
// voucher has the server id form.
bool server_key_ok(const Server& server);

// `server_key_ok`, and facts that are either entirely empty (counter 0) or
// good facts of that server.
bool server_ok(const Server& server);

}  // namespace orvel_mesh::list
