#pragma once

// What joining another computer's mesh does with the mail accounts of both:
// this computer's accounts as the joining messages carry them, the plan line
// of each account, the check for work not yet sent, and whether the person's
// choices settle every problem of a plan. Nothing is kept between calls.
// The engine is asked one command at a time through `local`; a failure, or
// an answer of another kind, is the engine not being able to tell.

#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "orvel_api/mesh_pairing.hpp"
#include "orvel_server/mesh/join/messages.hpp"
#include "orvel_server/mesh/join/refusal.hpp"

namespace orvel_server::http {
struct Served;
}

namespace orvel_server::mesh::join {

using orvel_api::mesh::PlanLine;

// This computer's accounts in the engine's directory order, without the
// demonstration mailbox and without accounts that have no address. Each
// mailbox is the key the engine's mesh handle holds for the account (empty
// when it holds none); each name is cleaned for display. Empty when the
// engine cannot tell. `served` outlives the call.
boost::asio::awaitable<std::vector<Account>> own_accounts(const http::Served& served);

// A line for each of the other computer's accounts in their order, then one
// for each of this computer's accounts the other lacks. Two accounts are the
// same mailbox when their kinds are equal and their mailboxes equal and set.
std::vector<PlanLine> compare(std::span<const Account> ours, std::span<const Account> theirs);

// Whether an account of this computer still has drafts, outgoing messages on
// their way or changes not yet written to its provider; also when the
// engine cannot tell, or no longer lists the account.
boost::asio::awaitable<bool> unsent(const http::Served& served, std::string account);

// `compare`, with each account held under another id on the other computer
// checked for unsent work.
boost::asio::awaitable<std::vector<PlanLine>> plan(const http::Served& served, std::vector<Account> ours,
                                                   std::vector<Account> theirs);

// Whether a join may go on with `use_theirs`, the accounts this computer
// gives up for the other's copy: each must be held under another id there
// and have no unsent work, and every other line must be free of problems.
// Refuses "unsent_work" or "problem", 409.
std::optional<Refusal> accept(std::span<const PlanLine> lines, std::span<const std::string> use_theirs);

}  // namespace orvel_server::mesh::join
