// What the person can see: the scope each account's list shows, the
// conversations on screen and the reader that was closed. Recorded so that
// the bodies looked at next are fetched ahead; no mail changes here.

#include <algorithm>
#include <set>
#include <variant>

#include "orvel_engine/log.hpp"
#include "orvel_engine/worker/bodies/body_reader.hpp"
#include "orvel_engine/worker/views/viewer.hpp"

namespace orvel_engine::worker {

namespace cmd = orvel_api::command;
using orvel_api::accounts::NetworkPath;
using orvel_api::accounts::PrefetchStatus;
using orvel_api::accounts::SyncState;
using orvel_api::answer::Answer;
using orvel_core::Err;
using orvel_core::Result;

namespace {

constexpr std::size_t kScopeMost = 512;
constexpr std::size_t kConversationIdMost = 512;
constexpr std::size_t kRowsMost = 200;

using VisibleArm = Result<std::optional<Answer>, Fault>;

VisibleArm visible_answer(Outcome outcome) {
  if (!outcome) return Err(std::move(outcome).error());
  return VisibleArm(std::optional<Answer>(std::move(*outcome)));
}

}  // namespace

VisibleArm Viewer::visibility(cmd::Command& command) {
  auto& v = command.v;
  if (auto* c = std::get_if<cmd::VisibleScope>(&v))
    return visible_answer(visible_scope(c->account, std::move(c->scope)));
  if (auto* c = std::get_if<cmd::RowsInView>(&v)) return visible_answer(rows_in_view(c->account, c->conversations));
  if (auto* c = std::get_if<cmd::CloseReaderFor>(&v)) return visible_answer(close_reader_for(c->open));
  if (std::holds_alternative<cmd::CloseReader>(v)) return VisibleArm(Answer(Answer::NoChange{}));
  return Err(Fault(Fault::Invalid{}));
}

Outcome Viewer::visible_scope(const std::string& account, std::string scope) {
  if (scope.empty() || scope.size() > kScopeMost) return Err(Fault(Fault::Invalid{}));
  ORVEL_TRY_ASSIGN(auto id, needs_.account_id(account));
  views_.set_scope(id, std::move(scope));
  // Failed bodies of the account are tried again.
  needs_.bodies().fetches().warm_failed.erase(id);
  if (auto r = needs_.open_apply(); !r) log::note("Morvane's held verdict not filed", r.error());
  ORVEL_TRY(warm(id));
  return Outcome(Answer::Configured{});
}

Outcome Viewer::rows_in_view(const std::string& account, const std::vector<std::string>& conversations) {
  if (conversations.size() > kRowsMost) return Err(Fault(Fault::Invalid{}));
  if (std::ranges::any_of(conversations,
                          [](const std::string& c) { return c.empty() || c.size() > kConversationIdMost; }))
    return Err(Fault(Fault::Invalid{}));
  std::vector<std::string> rows;
  std::set<std::string_view> seen;
  for (const auto& c : conversations)
    if (seen.insert(c).second) rows.push_back(c);
  ORVEL_TRY_ASSIGN(auto id, needs_.account_id(account));
  if (!views_.set_rows(id, std::move(rows))) return Outcome(Answer::Configured{});
  ORVEL_TRY(warm(id));
  return Outcome(Answer::Configured{});
}

Outcome Viewer::close_reader_for(std::uint64_t open) {
  const auto& reader = views_.open_reader();
  // A later reader replaced that one, or it was closed already.
  if (!reader || reader->second != std::to_string(open)) return Outcome(Answer::NoChange{});
  views_.close_reader(reader->second);
  std::optional<std::string> account;
  if (views_.eager()) account = views_.eager()->account;
  ORVEL_TRY(close_eager());
  if (account) ORVEL_TRY(warm(*account));
  return Outcome(Answer::Configured{});
}

}  // namespace orvel_engine::worker
