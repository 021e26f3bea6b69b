#pragma once

// The messages two computers exchange while one joins the other's mesh and
// while they pair: the bodies the asking computer sends on the peer routes
// and the answers it reads back. Each is one JSON object written compactly,
// members in declared order, an absent optional value written as null.
//
// A reader takes a whole body: white space may stand around the object,
// nothing else. A member given twice, a required one missing or one of the
// wrong type makes the body unreadable. The request bodies (PreviewAsked,
// JoinAsked, PairAsked, PairOpened) refuse keys of other names; the answers
// skip them with their values. The limits beyond the JSON form are checked
// apart, by the functions at the end. Pure; any thread.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvel_api/mesh_pairing.hpp"
#include "orvel_api/mesh_settings.hpp"
#include "orvel_core/json/describe.hpp"
#include "orvel_core/json/error.hpp"
#include "orvel_core/result.hpp"
#include "orvel_mesh/list/entries.hpp"

namespace orvel_server::mesh::join {

// One mail account of a computer: its id there, its kind, its address, the
// key of the mailbox it reaches (empty when unknown) and its display name.
using Account = orvel_api::mesh::join::Account;

// POST /mesh/v1/join/preview: what joining with this invitation code would do.
struct PreviewAsked {
  std::string code;
  static constexpr bool json_deny_unknown = true;
  bool operator==(const PreviewAsked&) const = default;
};
ORVEL_RECORD(PreviewAsked, code)

// Its answer when the code is accepted: the inviting computer's accounts.
struct PreviewSaid {
  std::vector<Account> accounts;
  bool operator==(const PreviewSaid&) const = default;
};
ORVEL_RECORD(PreviewSaid, accounts)

// POST /mesh/v1/join: the joining computer's id, name and kind.
struct JoinAsked {
  std::string code;
  std::string id;
  std::string name;
  orvel_mesh::list::Kind kind = orvel_mesh::list::Kind::Desktop;
  static constexpr bool json_deny_unknown = true;
  bool operator==(const JoinAsked&) const = default;
};
ORVEL_RECORD(JoinAsked, code, id, name, kind)

// The answer of GET /mesh/v1/offer as the scanning computer reads it.
struct Offered {
  std::string name;
  bool operator==(const Offered&) const = default;
};
ORVEL_RECORD(Offered, name)

// POST /mesh/v1/pair: the connecting computer's name and its commitment to
// the nonce it reveals later.
struct PairAsked {
  std::string name;
  std::string committed;  // 32 bytes, base64url
  static constexpr bool json_deny_unknown = true;
  bool operator==(const PairAsked&) const = default;
};
ORVEL_RECORD(PairAsked, name, committed)

// Its answer: the pairing's id and the offering computer's nonce.
struct PairSaid {
  std::string pairing;  // 16 bytes, base64url
  std::string nonce;    // 32 bytes, base64url
  bool operator==(const PairSaid&) const = default;
};
ORVEL_RECORD(PairSaid, pairing, nonce)

// POST /mesh/v1/pair/{id}/open: the nonce the commitment bound.
struct PairOpened {
  std::string nonce;  // 32 bytes, base64url
  static constexpr bool json_deny_unknown = true;
  bool operator==(const PairOpened&) const = default;
};
ORVEL_RECORD(PairOpened, nonce)

// The answer of GET /mesh/v1/pair/{id}: how the pairing stands on the
// offering computer, with the invitation link issued once it was confirmed.
struct PairEnd {
  orvel_api::mesh::PairingState state = orvel_api::mesh::PairingState::Waiting;
  std::optional<std::string> invite;
  bool operator==(const PairEnd&) const = default;
};
ORVEL_RECORD(PairEnd, state, invite)

// The body of a refusal on the joining routes.
struct Why {
  std::string error;
  bool operator==(const Why&) const = default;
};
ORVEL_RECORD(Why, error)

template <class T>
using Reading = orvel_core::Result<T, orvel_core::json::Error>;

// One whole body read as one of the records above; strings must be UTF-8.
template <class T>
Reading<T> read_body(std::string_view body);

// Appends the compact form of one of the records above.
template <class T>
void write_body(std::string& out, const T& record);

// The accounts of a preview as the joining computer takes them, each present
// name cleaned for display; none when one limit is broken: more than 64
// accounts, an id that is not 1 to 64 bytes of ASCII letters, digits, '-',
// ':' and '_', a kind over 16 bytes, an address or a mailbox over 512 bytes
// or holding a control character.
std::optional<std::vector<Account>> taken_accounts(PreviewSaid said);

// The 32 bytes of a nonce or commitment: exactly 43 characters of unpadded,
// canonical base64url; none for any other text.
std::optional<std::array<std::uint8_t, 32>> read_nonce(std::string_view text);

// Whether a text can be a pairing id: 22 characters of base64url.
bool pairing_id_ok(std::string_view text);

}  // namespace orvel_server::mesh::join
