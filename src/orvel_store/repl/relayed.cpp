// Sends relayed to the lead: a frozen message another server of the mesh
// cannot deliver itself becomes a held submission here, remembered with the
// server that relayed it so that its result travels back.

#include <string>
#include <string_view>

#include "orvel_store/projection/read_model.hpp"
#include "orvel_store/repl/replication.hpp"

namespace orvel_store::repl {

Result<std::int64_t> Replication::accept_send(std::string_view origin, const RelayedSend& send, std::int64_t due_ms) {
  if (origin.empty() || send.account != send.draft.account || send.mid.empty() || send.raw.empty() ||
      send.envelope.empty())
    return Err(Error(Error::Invalid{"invalid frozen message"}));
  // The attachments' bytes are already in the message; their blob files
  // are the relaying server's.
  orvel_mail::Draft draft = send.draft;
  for (auto& attachment : draft.attachments) attachment.blob.clear();

  ORVEL_TRY_ASSIGN(auto tx, Transaction::begin(conn_));
  ORVEL_TRY_ASSIGN(auto draft_text, json(draft));
  ORVEL_TRY_ASSIGN(auto envelope_text, json(send.envelope));
  const std::string_view raw(reinterpret_cast<const char*>(send.raw.data.data()), send.raw.data.size());
  // A message relayed again changes nothing.
  ORVEL_TRY(conn_.execute("INSERT INTO submission(a,state,due,mid,draft,raw,envelope,sender,name,reply) "
                          "VALUES(?1,'held',?2,?3,?4,?5,?6,?7,?8,0) ON CONFLICT(mid) DO NOTHING",
                          send.account, due_ms, send.mid, draft_text, Blob{raw}, envelope_text, send.from,
                          send.name));
  // Another message under the same id finds no row, which fails the call.
  ORVEL_TRY_ASSIGN(auto id, conn_.query_one<std::int64_t>(
                                "SELECT id FROM submission WHERE mid=?1 AND a=?2 AND raw=?3 AND envelope=?4 AND "
                                "sender=?5",
                                send.mid, send.account, Blob{raw}, envelope_text, send.from));
  ORVEL_TRY_ASSIGN(auto inserted, conn_.execute("INSERT INTO relay_origin(mid,a,origin) VALUES(?1,?2,?3) ON "
                                                "CONFLICT(mid) DO NOTHING",
                                                send.mid, send.account, origin));
  if (inserted == 0) {
    // Asked again: a final state is marked once more, so that the relaying
    // server receives its result again.
    ORVEL_TRY(conn_.execute(
        "UPDATE relay_origin SET state=state WHERE mid=?1 AND a=?2 AND origin=?3 AND state IS NOT NULL", send.mid,
        send.account, origin));
  }
  if (store_.projection()) ORVEL_TRY(store_.read_model().publish_inner({.bump = true, .index = true}));
  ORVEL_TRY(tx.commit());
  return id;
}

}  // namespace orvel_store::repl
