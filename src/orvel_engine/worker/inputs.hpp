#pragma once

// The owner thread's entry: what the engine's facade hands the owner's body,
// and the call that runs it. The facade needs only this of the owner.

#include <memory>

#include "orvel_api/accounts_signin.hpp"
#include "orvel_api/answer/answer.hpp"
#include "orvel_api/answer/notice.hpp"
#include "orvel_api/fault.hpp"
#include "orvel_api/mail_change.hpp"
#include "orvel_api/reader_progress.hpp"
#include "orvel_core/result.hpp"
#include "orvel_core/task/broadcast.hpp"
#include "orvel_core/task/channel.hpp"
#include "orvel_core/task/watch.hpp"
#include "orvel_engine/api.hpp"
#include "orvel_engine/engine.hpp"
#include "orvel_engine/mesh/handle.hpp"
#include "orvel_engine/read/meta.hpp"

namespace orvel_engine::worker {

// What the owner thread body receives, in the order the facade hands it over.
struct Inputs {
  api::Options options;
  orvel_core::task::Receiver<OwnerItem> commands;
  orvel_core::task::WatchReceiver<bool> stop;
  orvel_core::task::UnboundedSender<orvel_api::answer::Event> events;
  orvel_core::task::BroadcastSender<orvel_api::answer::Notice> notices;
  WakeCallback wake;
  orvel_core::task::Sender<QueryItem> ui_sender;
  orvel_core::task::Receiver<QueryItem> ui_receiver;
  orvel_core::task::Sender<QueryItem> bg_sender;
  orvel_core::task::Receiver<QueryItem> bg_receiver;
  orvel_core::task::BroadcastSender<orvel_api::mail::OutgoingChange> outgoing;
  orvel_core::task::BroadcastSender<orvel_api::reader::CheckProgress> checks;
  orvel_core::task::BroadcastSender<orvel_api::reader::TransferProgress> transfers;
  orvel_core::task::BroadcastSender<orvel_api::accounts::SignInProgress> sign_in;
  orvel_core::task::BroadcastSender<orvel_api::reader::DraftChange> drafts;
  RepairSignal repair;
  orvel_core::task::Receiver<mesh::Ask> mesh;
  std::shared_ptr<mesh::Told> told;
  std::shared_ptr<read::ReadFlags> flags;
};

// Drives the owner's body on its own task runtime until the body ends.
orvel_core::Result<void, orvel_api::fault::Fault> run(Inputs inputs);

}  // namespace orvel_engine::worker
