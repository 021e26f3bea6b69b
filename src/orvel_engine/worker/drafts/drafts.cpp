// The drafts role made, where the provider copy of each draft is written
// from, and the server-copy state a draft shows. Owner thread only. Store
// read failures here never reach the person: they count as "nothing known".

#include "orvel_engine/worker/drafts/drafts.hpp"

#include <algorithm>

#include "orvel_engine/worker/accounts/accounts.hpp"
#include "orvel_engine/worker/mesh/link.hpp"
#include "orvel_engine/worker/owner.hpp"
#include "orvel_store/accounts/account_book.hpp"
#include "orvel_store/sending/draft_remote.hpp"
#include "orvel_store/sending/outbox.hpp"
#include "orvel_store/writeback/write_back.hpp"
#include "orvel_store/writeback/write_rights.hpp"

namespace orvel_engine::worker {

using orvel_mail::DraftServer;

Drafts::Drafts(Owner& owner, Needs& needs, orvel_core::task::BroadcastSender<orvel_api::reader::DraftChange> changes)
    : owner_(owner), needs_(needs), changes(std::move(changes)) {}

DraftPlace Drafts::draft_place(const std::string& account) {
  auto google = needs_.accounts().google_config(account);
  bool known = google && google->has_value();
  if (!known) {
    auto imap = owner_.store().account_book().imap_accounts();
    known = imap && std::ranges::any_of(*imap, [&](const auto& a) { return a.a == account; });
  }
  if (!known) return {DraftPlace::Local{}};
  // With the mesh on, the computer that fetches the account keeps its copies.
  if (needs_.mesh_link().joined() && !needs_.fetches(account)) return {DraftPlace::Local{}};
  auto rights = owner_.store().write_back().write_rights(account);
  if (rights && !rights->upgrade && (owner_.settings().fixture || rights->read)) return {DraftPlace::Provider{}};
  return {DraftPlace::Off{"readOnly"}};
}

DraftServer Drafts::draft_server(const orvel_mail::Draft& draft) {
  auto place = draft_place(draft.account);
  if (std::holds_alternative<DraftPlace::Local>(place.v)) return DraftServer::Local{};
  if (const auto* off = std::get_if<DraftPlace::Off>(&place.v)) return DraftServer::Off{off->reason};

  auto read = owner_.store().outbox().draft_remote(draft.id);
  if (!read || !*read) {
    if (drafting.draft_sync.due.contains(draft.id)) return DraftServer::Pending{};
    return DraftServer::Local{};
  }
  const auto& r = **read;
  if (r.state == "saved") {
    if (r.saved_rev == draft.revision) return DraftServer::Saved{r.saved_rev, r.saved_ms.value_or(0)};
    return DraftServer::Pending{};
  }
  if (r.state == "saving") return DraftServer::Saving{};
  if (r.state == "waiting") return DraftServer::Waiting{r.reason.value_or("unavailable"), r.next_ms};
  if (r.state == "deleted") return DraftServer::DeletedElsewhere{};
  if (r.state == "conflict") return DraftServer::Conflict{r.remote_ms.value_or(0)};
  if (r.state == "sent") return DraftServer::SentElsewhere{};
  if (r.state == "off") return DraftServer::Off{r.reason.value_or("server")};
  return DraftServer::Pending{};
}

std::optional<std::string> Drafts::draft_other(std::string_view id) {
  auto read = owner_.store().outbox().draft_remote(id);
  if (!read || !*read || (*read)->state != "conflict") return std::nullopt;
  return (*read)->other;
}

}  // namespace orvel_engine::worker
