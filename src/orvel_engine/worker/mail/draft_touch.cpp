// The one road by which a draft answered at once reaches its server copy:
// a changed draft's save is scheduled 10 s later and its change broadcast.

#include "orvel_engine/worker/worker.hpp"

namespace orvel_engine::worker {

namespace {

constexpr std::chrono::seconds kDraftSaveDelay{10};

bool draft_has_content(const orvel_mail::Draft& d) {
  const auto& f = d.fields;
  return !f.to.empty() || !f.cc.empty() || !f.bcc.empty() || !f.subject.empty() ||
         !f.body.empty() || !d.attachments.empty();
}

}  // namespace

void Worker::draft_touched(const orvel_mail::Draft& draft) {
  auto [noted, fresh] = noted_drafts.try_emplace(draft.id, draft.revision);
  if (!fresh && noted->second == draft.revision) return;
  noted->second = draft.revision;
  if (!std::holds_alternative<DraftPlace::Provider>(draft_place(draft.account).v)) return;
  using orvel_mail::DraftServer;
  const DraftServer server = draft_server(draft);
  if (std::holds_alternative<DraftServer::Off>(server.v) ||
      std::holds_alternative<DraftServer::SentElsewhere>(server.v) ||
      std::holds_alternative<DraftServer::DeletedElsewhere>(server.v) ||
      std::holds_alternative<DraftServer::Conflict>(server.v))
    return;
  if (const auto* saved = std::get_if<DraftServer::Saved>(&server.v);
      saved && saved->revision == draft.revision)
    return;
  if (!draft_has_content(draft)) return;
  drafting.draft_sync.due[draft.id] = std::chrono::steady_clock::now() + kDraftSaveDelay;
  if (drafts.send(orvel_api::reader::DraftChange{draft.id, draft.account, DraftServer::Pending{},
                                                 std::nullopt}) > 0)
    wake();
}

}  // namespace orvel_engine::worker
