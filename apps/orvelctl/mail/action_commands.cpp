#include "orvelctl/mail/action_commands.hpp"

#include <ostream>

#include "orvel_api/command/mail_actions.hpp"
#include "orvel_core/views.hpp"
#include "orvelctl/engine_client.hpp"
#include "orvelctl/usage.hpp"
#include "orvelctl/words.hpp"

namespace orvelctl::engine {

namespace cmd = orvel_api::command;
using orvel_api::answer::Answer;
using orvel_api::list::Target;
using orvel_api::mail::Edit;
using orvel_core::Err;

std::optional<Edit> edit_of(std::string_view verb) {
  if (verb == "read") return Edit::Read{true};
  if (verb == "unread") return Edit::Read{false};
  if (verb == "star") return Edit::Star{true};
  if (verb == "unstar") return Edit::Star{false};
  if (verb == "archive") return Edit::Archive{};
  if (verb == "delete") return Edit::Trash{};
  return std::nullopt;
}

orvel_core::Result<Target, std::string> target_of(Words words) {
  if (words[1] != "--stack") return Target(Target::Thread{{words[1], words[2]}});
  for (const auto& section : orvel_core::views::COLUMN.sections)
    if (section.id == words[2]) return Target(Target::Stack{section.id});
  return Err(std::string("unknown stack"));
}

Outcome action(Link& link, Words words) {
  if (words.size() != 4) return Err(std::string(kUsage));
  // The revision the edit is made against; read before the words are looked at.
  ORVEL_TRY_ASSIGN(auto directory, link.directory());
  auto edit = edit_of(words[3]);
  if (!edit) return Err(std::string("invalid action"));
  ORVEL_TRY_ASSIGN(auto target, target_of(words));
  ORVEL_TRY_ASSIGN(auto reply, link.ask_id(cmd::Act{std::move(target),
                                                    default_query(orvel_core::views::PresetId::Column),
                                                    directory.revision, std::move(*edit)}));
  if (const auto* done = std::get_if<Answer::Action>(&reply.second.v))
    link.out() << "local_action=" << done->value << '\n';
  return {};
}

Outcome undo_local(Link& link, Words words) {
  if (words.size() != 2) return Err(std::string(kUsage));
  ORVEL_TRY_ASSIGN(auto id, words::parse_i64(words[1]));
  // Whatever the engine answers, the undo was asked for.
  ORVEL_TRY(link.ask_id(cmd::Undo{id}));
  link.out() << "undone=" << words[1] << '\n';
  return {};
}

}  // namespace orvelctl::engine
