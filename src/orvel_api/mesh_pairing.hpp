#pragma once

// The answers the mesh service gives the desktop application while computers
// find each other, pair and join: the computers found and the pairings known,
// an offering window, a new invitation, and the preview of a join with its
// plan for each mail account. Only written, never read, except the accounts
// of a join, which the other computer sends.

#include <array>
#include <boost/describe.hpp>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "orvel_api/mesh.hpp"
#include "orvel_api/mesh_settings.hpp"
#include "orvel_core/json/describe.hpp"

namespace orvel_api::mesh {

// A computer found that offers itself for pairing.
struct Offer {
  std::string id;  // this computer's handle for it: 16 random bytes, base64url
  std::string name;
  bool operator==(const Offer&) const = default;
};
ORVEL_RECORD(Offer, id, name)

// One pairing between this computer and another, from either side.
struct Pairing {
  std::string id;
  std::string name;  // the other computer's
  bool incoming = false;  // the other computer asked, this one answers
  std::optional<std::string> code;
  PairingState state = PairingState::Waiting;
  uint64_t expires_in = 0;  // whole seconds left while waiting; else 0
  std::optional<std::string> invite;  // only on the asking computer, once confirmed on both
  bool operator==(const Pairing&) const = default;
};
ORVEL_RECORD(Pairing, id, name, incoming, code, state, expires_in, invite)

// The offers found and the pairings known, each in ascending byte order of id.
struct Offers {
  std::vector<Offer> offers;
  std::vector<Pairing> pairings;
  bool operator==(const Offers&) const = default;
};
ORVEL_RECORD(Offers, offers, pairings)

// An offering window after a request: 60 seconds when opened, 0 when closed.
struct Offering {
  bool open = false;
  uint64_t expires_in = 0;
  bool operator==(const Offering&) const = default;
};
ORVEL_RECORD(Offering, open, expires_in)

// A new invitation and its lifetime in seconds.
struct Invited {
  std::string invite;
  uint64_t expires_in = 0;
  bool operator==(const Invited&) const = default;
};
ORVEL_RECORD(Invited, invite, expires_in)

// What joining does with one mail account.
enum class PlanAction : uint8_t { CopyHere, CopyThere, Same };
BOOST_DESCRIBE_ENUM(PlanAction, CopyHere, CopyThere, Same)

// What stands in the way of it: the account under another id on the other
// computer, its id taken by another account where it would go, or another id
// and work for it not yet sent from here.
enum class PlanProblem : uint8_t { OtherName, NameTaken, UnsentWork };
BOOST_DESCRIBE_ENUM(PlanProblem, OtherName, NameTaken, UnsentWork)

struct PlanLine {
  std::string account;  // the other computer's id for a copy here, this one's otherwise
  std::string address;
  PlanAction action = PlanAction::Same;
  std::optional<PlanProblem> problem;
  std::optional<std::string> there;  // the other computer's name for it; none for a copy there
  bool operator==(const PlanLine&) const = default;
};
ORVEL_RECORD(PlanLine, account, address, action, problem, there)

// The server an invitation names and what joining it would do.
struct JoinPreview {
  ServerView server;
  std::vector<PlanLine> plan;
  bool operator==(const JoinPreview&) const = default;
};
ORVEL_RECORD(JoinPreview, server, plan)

namespace join {

// A mail account as one computer describes it for a join. Two are the same
// account when their kind and mailbox are equal and the mailbox is set.
struct Account {
  std::string id;
  std::string kind;
  std::string address;
  std::string mailbox;
  std::optional<std::string> name;
  bool operator==(const Account&) const = default;
};
ORVEL_RECORD(Account, id, kind, address, mailbox, name)

// The plan of a join: a line for each of the other computer's accounts in
// its order, then one for each of this computer's accounts the other lacks.
// `unsent` holds the ids of this computer's accounts with work not yet sent.
std::vector<PlanLine> plan(std::span<const Account> theirs, std::span<const Account> ours,
                           std::span<const std::string> unsent);

}  // namespace join

}  // namespace orvel_api::mesh

template <>
inline constexpr std::array<std::string_view, 3> orvel_core::json::enum_texts<orvel_api::mesh::PlanAction> = {
    "copy_here", "copy_there", "same"};
template <>
inline constexpr std::array<std::string_view, 3> orvel_core::json::enum_texts<orvel_api::mesh::PlanProblem> = {
    "other_name", "name_taken", "unsent_work"};
