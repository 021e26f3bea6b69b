#include "orvel_api/mesh_pairing.hpp"

#include <algorithm>

namespace orvel_api::mesh::join {

namespace {

bool same_account(const Account& a, const Account& b) {
  return !a.mailbox.empty() && a.kind == b.kind && a.mailbox == b.mailbox;
}

const Account* same_in(std::span<const Account> accounts, const Account& a) {
  auto it = std::find_if(accounts.begin(), accounts.end(), [&](const Account& b) { return same_account(a, b); });
  return it == accounts.end() ? nullptr : &*it;
}

bool id_in(std::span<const Account> accounts, const std::string& id) {
  return std::any_of(accounts.begin(), accounts.end(), [&](const Account& b) { return b.id == id; });
}

}  // namespace

std::vector<PlanLine> plan(std::span<const Account> theirs, std::span<const Account> ours,
                           std::span<const std::string> unsent) {
  std::vector<PlanLine> lines;
  lines.reserve(theirs.size() + ours.size());
  for (const Account& there : theirs) {
    PlanLine line;
    if (const Account* here = same_in(ours, there)) {
      line.account = here->id;
      line.address = here->address;
      line.action = PlanAction::Same;
      if (here->id != there.id) line.problem = PlanProblem::OtherName;
    } else {
      line.account = there.id;
      line.address = there.address;
      line.action = PlanAction::CopyHere;
      if (id_in(ours, there.id)) line.problem = PlanProblem::NameTaken;
    }
    line.there = there.name.value_or(there.id);
    lines.push_back(std::move(line));
  }
  for (const Account& here : ours) {
    if (same_in(theirs, here)) continue;
    PlanLine line;
    line.account = here.id;
    line.address = here.address;
    line.action = PlanAction::CopyThere;
    if (id_in(theirs, here.id)) line.problem = PlanProblem::NameTaken;
    lines.push_back(std::move(line));
  }
  for (PlanLine& line : lines)
    if (line.problem == PlanProblem::OtherName &&
        std::find(unsent.begin(), unsent.end(), line.account) != unsent.end())
      line.problem = PlanProblem::UnsentWork;
  return lines;
}

}  // namespace orvel_api::mesh::join
