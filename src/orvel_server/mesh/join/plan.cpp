#include "orvel_server/mesh/join/plan.hpp"

#include <algorithm>
#include <map>
#include <utility>
#include <variant>

#include "orvel_api/mesh_reach.hpp"
#include "orvel_server/http/served.hpp"
#include "orvel_server/hub/hub.hpp"
#include "orvel_server/mesh/join/local.hpp"
#include "orvel_text/space.hpp"

namespace orvel_server::mesh::join {

namespace command = orvel_api::command;
using orvel_api::answer::Answer;
using orvel_api::mesh::PlanProblem;

namespace {

// The answer when it is of the kind asked for.
template <class Kind>
const Kind* answer_of(const Local& asked) {
  return asked ? std::get_if<Kind>(&asked->v) : nullptr;
}

// Outgoing messages in these states need nothing more.
bool done(const orvel_api::mail::Outgoing& o) {
  return o.state == "accepted" || o.state == "canceled" || o.state == "rejected";
}

bool listed(std::span<const std::string> ids, const std::string& id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

Refusal refused(std::string word) { return Refusal{std::move(word), 409}; }

}  // namespace

boost::asio::awaitable<std::vector<Account>> own_accounts(const http::Served& served) {
  command::Command directory(command::Directory{});
  auto asked = co_await local(served, std::move(directory));
  const auto* page = answer_of<Answer::Directory>(asked);
  if (page == nullptr) co_return std::vector<Account>{};
  std::map<std::string, std::string> mailboxes;
  if (served.hub && served.hub->mesh())
    for (auto& [id, key] : served.hub->mesh()->mailboxes()) mailboxes.emplace(std::move(id), std::move(key));
  std::vector<Account> out;
  for (const auto& account : page->value.accounts) {
    const auto& info = account.info;
    if (info.kind == "synthetic" || !info.address || orvel_text::trim_white_space(*info.address).empty()) continue;
    const auto box = mailboxes.find(info.id);
    out.push_back(Account{info.id, info.kind, *info.address, box == mailboxes.end() ? std::string() : box->second,
                          orvel_api::mesh::clean(info.name)});
  }
  co_return out;
}

std::vector<PlanLine> compare(std::span<const Account> ours, std::span<const Account> theirs) {
  return orvel_api::mesh::join::plan(theirs, ours, {});
}

boost::asio::awaitable<bool> unsent(const http::Served& served, std::string account) {
  command::Command drafts(command::ListDrafts{.value = account});
  auto asked_drafts = co_await local(served, std::move(drafts));
  const auto* ids = answer_of<Answer::DraftIds>(asked_drafts);
  if (ids == nullptr || !ids->value.empty()) co_return true;

  command::Command outgoing(command::ListOutgoing{.value = account});
  auto asked_outgoing = co_await local(served, std::move(outgoing));
  const auto* list = answer_of<Answer::OutgoingList>(asked_outgoing);
  if (list == nullptr || !std::all_of(list->value.begin(), list->value.end(), done)) co_return true;

  command::Command directory(command::Directory{});
  auto asked_directory = co_await local(served, std::move(directory));
  const auto* page = answer_of<Answer::Directory>(asked_directory);
  if (page == nullptr) co_return true;
  const auto& accounts = page->value.accounts;
  const auto it = std::find_if(accounts.begin(), accounts.end(), [&](const auto& a) { return a.info.id == account; });
  co_return it == accounts.end() || it->pending_changes != 0;
}

boost::asio::awaitable<std::vector<PlanLine>> plan(const http::Served& served, std::vector<Account> ours,
                                                   std::vector<Account> theirs) {
  std::vector<PlanLine> lines = compare(ours, theirs);
  for (PlanLine& line : lines) {
    if (line.problem != PlanProblem::OtherName) continue;
    if (co_await unsent(served, line.account)) line.problem = PlanProblem::UnsentWork;
  }
  co_return lines;
}

std::optional<Refusal> accept(std::span<const PlanLine> lines, std::span<const std::string> use_theirs) {
  for (const PlanLine& line : lines) {
    if (!line.problem) continue;
    switch (*line.problem) {
      case PlanProblem::OtherName:
        if (!listed(use_theirs, line.account)) return refused("problem");
        break;
      case PlanProblem::NameTaken:
        return refused("problem");
      case PlanProblem::UnsentWork:
        return refused(listed(use_theirs, line.account) ? "unsent_work" : "problem");
    }
  }
  for (const std::string& id : use_theirs) {
    const bool given_up = std::any_of(lines.begin(), lines.end(), [&](const PlanLine& line) {
      return line.problem == PlanProblem::OtherName && line.account == id;
    });
    if (!given_up) return refused("problem");
  }
  return std::nullopt;
}

}  // namespace orvel_server::mesh::join
