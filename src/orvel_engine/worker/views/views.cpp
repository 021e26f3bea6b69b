// Reading upkeep: the parts of outgoing files fetched again at start.

#include "orvel_engine/worker/views/views.hpp"

#include "orvel_engine/log.hpp"
#include "orvel_engine/worker/drafts/drafts.hpp"
#include "orvel_engine/worker/owner.hpp"
#include "orvel_engine/worker/views/viewer.hpp"
#include "orvel_store/reading/reader_reads.hpp"
#include "orvel_store/sending/outbox.hpp"
#include "orvel_store/store.hpp"

namespace orvel_engine::worker {

void Viewer::resume_fetches() {
  orvel_store::Store& store = owner_.store();
  auto rows = store.outbox().fetching_attachments();
  if (!rows) return;
  for (const auto& row : *rows) {
    Fault fault(Fault::Stale{});
    auto conversation = store.reader_reads().entry_conversation(row.account, row.message);
    if (conversation && *conversation) {
      auto fetched =
          needs_.drafts().start_fetch(orvel_api::list::Key(row.account, **conversation), row.message, row.part);
      if (fetched) {
        needs_.drafts().copy_when_fetched(std::move(*fetched), row.draft, row.attachment);
        continue;
      }
      fault = std::move(fetched).error();
    }
    // A part that cannot be fetched again fails its attachment at once.
    orvel_mail::DraftAttachment settled;
    settled.id = row.attachment;
    settled.state = orvel_mail::AttachState::Failed{fault.message()};
    if (auto r = store.outbox().settle_attachment(row.draft, settled); !r) log::note("store: settle_attachment failed", r.error());
  }
}

}  // namespace orvel_engine::worker
