#include "orvelctl/mail/label_commands.hpp"

#include <algorithm>
#include <ostream>
#include <string>

#include "orvel_api/command/mail_actions.hpp"
#include "orvel_core/json/json.hpp"
#include "orvelctl/engine_client.hpp"
#include "orvelctl/usage.hpp"
#include "orvelctl/words.hpp"

namespace orvelctl::engine {

namespace cmd = orvel_api::command;
using orvel_core::Err;

namespace {

// The record a label command line names, or nothing for a line of no form.
orvel_core::Result<std::optional<cmd::Command>, std::string> label_record(Words w) {
  const auto n = w.size();
  if (n < 2) return std::optional<cmd::Command>();
  const auto& what = w[1];
  if (what == "create" && n == 4) return std::optional<cmd::Command>(cmd::CreateLabel{w[2], w[3]});
  if (what == "rename" && n == 5)
    return std::optional<cmd::Command>(cmd::RenameLabel{w[2], w[3], w[4]});
  if (what == "delete" && n == 4) return std::optional<cmd::Command>(cmd::DeleteLabel{w[2], w[3]});
  if (what == "impact" && n == 4) return std::optional<cmd::Command>(cmd::LabelImpact{w[2], w[3]});
  if (what == "undo" && n == 3) {
    ORVEL_TRY_ASSIGN(auto id, words::parse_i64(w[2]));
    return std::optional<cmd::Command>(cmd::UndoLabel{id});
  }
  return std::optional<cmd::Command>();
}

}  // namespace

Outcome label(Link& link, Words words) {
  ORVEL_TRY_ASSIGN(auto record, label_record(words));
  if (!record) return Err(std::string(kUsage));
  // A refusal that comes as an answer is printed like any other.
  ORVEL_TRY_ASSIGN(auto reply, link.ask_id(std::move(*record)));
  link.out() << orvel_api::answer::debug_text(reply.second) << '\n';
  return {};
}

Outcome labels(Link& link, Words words) {
  if (words.size() != 3 || words[2] != "--safe") return Err(std::string(kUsage));
  ORVEL_TRY_ASSIGN(auto directory, link.directory());
  const auto& name = words[1];
  const auto* account = find_account(directory, name);
  if (account == nullptr) return Err(std::string("unknown account"));
  for (const auto& box : directory.boxes)
    if (box.account == account->info.id)
      link.out() << "label=" << box.id << " name=" << orvel_core::json::debug_text(box.name)
                 << " role=" << box.role << " conversations=" << box.count.total
                 << " unread=" << box.count.unread << '\n';
  return {};
}

}  // namespace orvelctl::engine
