#include "orvel_store/submission.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include "orvel_core/json/json.hpp"
#include "orvel_store/imap.hpp"
#include "orvel_store/table_exists.hpp"

namespace orvel_store::submission {

namespace {

constexpr std::string_view kUpsertHeaders =
    "INSERT INTO compose_headers(a,entry,mid,refs,reply_to,subject,delivery_addresses,bcc,unsub,"
    "unsub_post,delivered_to) VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11) ON CONFLICT(a,entry) DO "
    "UPDATE SET mid=excluded.mid,refs=excluded.refs,reply_to=excluded.reply_to,subject=excluded."
    "subject,delivery_addresses=excluded.delivery_addresses,bcc=excluded.bcc,unsub=excluded.unsub,"
    "unsub_post=excluded.unsub_post,delivered_to=excluded.delivered_to";

constexpr std::string_view kFindSubmission =
    "SELECT s.id,s.local_entry,local.conversation FROM submission s JOIN entries local "
    "ON(local.a,local.id)=(s.a,s.local_entry) JOIN entries server ON server.a=s.a AND "
    "server.id=?2 WHERE s.a=?1 AND ((?3!='' AND s.mid=?3) OR s.remote_entry=?2) AND "
    "s.state='accepted' AND lower(server.endpoint)=lower(s.sender) AND (s.remote_entry IS NULL OR "
    "s.remote_entry=server.id) AND EXISTS(SELECT 1 FROM memberships l JOIN memberships m "
    "ON(l.a,l.box)=(m.a,m.box) WHERE l.a=s.a AND l.entry=local.id AND m.entry=server.id)";

std::string string_list(const std::vector<std::string>& list) {
  return orvel_core::json::to_text(list);
}

}  // namespace

Result<void> headers(Connection& conn, std::string_view account, std::string_view entry,
                     const orvel_source::MailHeaders& h) {
  // Written before anything is stored; text lists always have a JSON form.
  const std::string refs = string_list(h.refs);
  const std::string reply_to = string_list(h.reply_to);
  const std::string delivery = string_list(h.delivery.addresses);
  const std::string bcc = string_list(h.bcc);
  const std::string delivered_to = string_list(h.delivery.delivered_to);
  ORVEL_TRY(conn.execute(kUpsertHeaders, account, entry, h.mid, refs, reply_to, h.subject,
                         delivery, bcc, h.unsub, h.unsub_post, delivered_to));
  if (h.auth) {
    ORVEL_TRY(conn.execute(
        "INSERT INTO mail_auth VALUES(?1,?2,?3) ON CONFLICT(a,entry) DO UPDATE SET "
        "domain=excluded.domain",
        account, entry, *h.auth));
  }
  if (!h.signals.known) return {};
  ORVEL_TRY_ASSIGN(auto changed,
                   conn.execute("INSERT INTO mail_signals VALUES(?1,?2,?3) ON CONFLICT(a,entry) DO "
                                "UPDATE SET bits=excluded.bits WHERE bits!=excluded.bits",
                                account, entry, static_cast<std::int64_t>(h.signals.bits())));
  if (changed == 0) return {};
  // Asked each time: the read model may have been switched on since.
  ORVEL_TRY_ASSIGN(auto dirty_table, table_exists(conn, "projection_dirty"));
  if (!dirty_table) return {};
  return done(conn.execute(
      "INSERT INTO projection_dirty SELECT a,conversation FROM entries WHERE a=?1 AND id=?2 ON "
      "CONFLICT DO NOTHING",
      account, entry));
}

Result<void> reconcile_copy(Connection& conn, std::string_view account, std::string_view entry,
                            std::string_view mid) {
  // A local sent copy is never the provider's copy.
  if (entry.find(":out:") != std::string_view::npos) return {};
  std::optional<std::tuple<std::int64_t, std::string, std::string>> match;
  {
    ORVEL_TRY_ASSIGN(auto st, conn.prepare(kFindSubmission));
    ORVEL_TRY(st.bind_all(account, entry, mid));
    ORVEL_TRY_ASSIGN(auto has, st.step());
    if (has) {
      ORVEL_TRY_ASSIGN(auto row, (st.row<std::int64_t, std::string, std::string>()));
      match = std::move(row);
    }
  }
  if (!match) return {};
  const auto& [id, local, conversation] = *match;
  ORVEL_TRY_ASSIGN(auto attachments,
                   conn.query_one<bool>("SELECT coalesce(json_array_length(draft,'$.attachments'),"
                                        "0)>0 FROM submission WHERE id=?1",
                                        id));
  if (!attachments) {
    ORVEL_TRY(conn.execute(
        "DELETE FROM parts WHERE a=?1 AND entry=?2 AND id IN "
        "('gmail-complex','gmail-root-plain','gmail-root-html','gmail-manifest')",
        account, entry));
    ORVEL_TRY(conn.execute(
        "INSERT INTO parts SELECT a,?2,id,mime,filename,size,downloadable,original,readable FROM "
        "parts WHERE a=?1 AND entry=?3 AND NOT EXISTS(SELECT 1 FROM parts WHERE a=?1 AND "
        "entry=?2)",
        account, entry, local));
  }
  ORVEL_TRY(conn.execute(
      "UPDATE parts SET original=(SELECT original FROM parts WHERE a=?1 AND entry=?3 AND "
      "id='sent-text'),readable=(SELECT readable FROM parts WHERE a=?1 AND entry=?3 AND "
      "id='sent-text') WHERE a=?1 AND entry=?2 AND mime='text/plain' AND original IS NULL",
      account, entry, local));
  ORVEL_TRY(conn.execute(
      "UPDATE submission SET remote_entry=?2,local_entry=NULL,thread=(SELECT conversation FROM "
      "entries WHERE a=?3 AND id=?2) WHERE id=?1",
      id, entry, account));
  ORVEL_TRY(conn.execute("DELETE FROM entries WHERE a=?1 AND id=?2", account, local));
  return imap::refresh_group(conn, account, conversation);
}

}  // namespace orvel_store::submission
