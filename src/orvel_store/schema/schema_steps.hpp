#pragma once

// The schema steps: the idempotent table set-up of the store features, which
// every writable open and create runs in its fixed order, and the steps the
// engine's start runs after an open, with the credential reservations they
// keep. A Steps is a view over one Store's connection (Store::schema_steps());
// it holds no state of its own and lives no longer than the store. Writable
// store only.

#include <string>
#include <vector>

#include "orvel_store/store.hpp"

namespace orvel_store::schema {

// A reserved credential handle: the host its secret belongs to and the
// fixture flag it was made with.
struct PendingCredential {
  std::string handle;
  std::string host;
  bool fixture_file = false;
  bool operator==(const PendingCredential&) const = default;
};

class Steps {
 public:
  // `store` reaches the operations of the store's other roles.
  Steps(Store& store, Connection& conn) noexcept : store_(store), conn_(conn) {}

  // ---- table set-up of the store features, run at every writable open ----
  Result<void> init_people();
  Result<void> init_body();
  Result<void> init_markup();
  Result<void> init_problems();
  Result<void> init_draft_remote();
  Result<void> init_google_clients();
  Result<void> init_ms_registrations();
  Result<void> init_mesh_store();
  Result<void> init_identity_facts();
  Result<void> init_profile_id();
  Result<void> init_oauth();
  Result<void> init_autopilot();

  // ---- schema steps of the engine's start, after an open (*_schema.cpp) ----
  // Credential reservations, IMAP sign-in marks, account check and sync times.
  Result<void> init_credentials();
  // The Google account tables, with the columns older profiles lack; ends
  // with repair_gmail_snippets.
  Result<void> init_google();
  // Once per profile, in one transaction: decodes the HTML entities left in
  // the stored previews of Gmail messages (sent copies aside), 256 rows at a
  // time. A failure rolls it back, so that it runs again at the next start.
  Result<void> repair_gmail_snippets();
  // The write-back queue tables and views; jobs left 'sending' become 'uncertain'.
  Result<void> init_outbox();
  // The drafts and sending tables, tallies, watcher events and schedule columns.
  Result<void> init_submissions();
  // The watcher event feed's table, triggers and first filling; part of init_submissions.
  Result<void> init_watcher_events();
  // The submission's schedule columns, added when missing; part of init_submissions.
  Result<void> init_schedule();
  // The attachment cache index.
  Result<void> init_attachments();
  // The full-text index and its queue; every message is queued again when
  // the recorded index version is not the current one.
  Result<void> init_search();
  // The local edit journal.
  Result<void> init_local_journal();
  // Every reservation, in the order SQLite returns them.
  Result<std::vector<PendingCredential>> pending_credentials();

 private:
  Store& store_;
  Connection& conn_;
};

}  // namespace orvel_store::schema
