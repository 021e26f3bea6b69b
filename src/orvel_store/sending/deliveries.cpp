// The store side of delivering a submission: what delivery reads before it
// starts, claiming it, the small state setters, and the outcomes it records
// (accepted with its local sent copy, canceled, rejected, refused as sent
// elsewhere). Owner's writable store.

#include "orvel_store/sending/deliveries.hpp"

#include <algorithm>

#include "orvel_core/json/json.hpp"
#include "orvel_mail/compose.hpp"
#include "orvel_mail/mailbox.hpp"
#include "orvel_source/error.hpp"
#include "orvel_store/intake/ingest.hpp"
#include "orvel_store/people.hpp"
#include "orvel_store/projection/read_model.hpp"
#include "orvel_store/sending/outbox.hpp"
#include "orvel_store/submission.hpp"
#include "orvel_text/space.hpp"

namespace orvel_store {

using orvel_mail::Draft;

namespace {

Error delivery_refusal(Kept text) { return Error(Error::Invalid{text}); }

Result<Draft> draft_of(std::string_view text) {
  auto read = orvel_core::json::from_text<Draft>(text);
  if (!read) return Err(delivery_refusal("invalid compose data"));
  return std::move(*read);
}

Result<std::string> failure_json(const orvel_source::SendFailure& failure) {
  return orvel_core::json::to_text(failure);
}

// The first `n` characters (Unicode scalar values) of UTF-8 text.
std::string first_chars(std::string_view text, std::size_t n) {
  std::size_t at = 0;
  for (std::size_t count = 0; at < text.size() && count < n; ++count) {
    ++at;
    while (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) ++at;
  }
  return std::string(text.substr(0, at));
}

std::vector<orvel_source::Actor> actors_of(const std::vector<std::string>& texts) {
  std::vector<orvel_source::Actor> out;
  for (const auto& text : texts) {
    auto m = orvel_mail::mailbox_of(text);
    if (!m) continue;
    out.push_back(orvel_source::Actor{m->name.value_or(""), m->address});
  }
  return out;
}

}  // namespace

Result<submission::Payload> sending::Outbox::payload(std::int64_t id) {
  ORVEL_TRY_ASSIGN(auto outgoing, this->outgoing(id));
  ORVEL_TRY_ASSIGN(auto rows, (conn_.query_rows<std::string, std::vector<std::uint8_t>, std::string, std::string, std::string>(
                                  "SELECT draft,raw,envelope,sender,name FROM submission WHERE id=?1", id)));
  if (rows.empty()) return Err(no_row_error());
  auto& [draft, raw, envelope, sender, name] = rows.front();
  submission::Payload out;
  ORVEL_TRY_ASSIGN(out.draft, draft_of(draft));
  auto recipients = orvel_core::json::from_text<std::vector<std::string>>(envelope);
  if (!recipients) return Err(delivery_refusal("invalid compose data"));
  out.outgoing = std::move(outgoing);
  out.raw = std::string(raw.begin(), raw.end());
  out.envelope = std::move(*recipients);
  out.sender = std::move(sender);
  out.name = std::move(name);
  return out;
}

Result<std::optional<std::int64_t>> sending::Outbox::next_submission(std::string_view account, std::int64_t now_ms) {
  return conn_.query_optional<std::int64_t>(
      "SELECT id FROM submission WHERE a=?1 AND ((state='held' AND (due<=?2 OR due>?2+10000)) OR "
      "state='uncertain' OR filing IN ('deciding','pending','uncertain')) ORDER BY state!='held',id LIMIT 1",
      account, now_ms);
}

Result<bool> sending::Outbox::claim_submission(std::int64_t id, std::int64_t now_ms) {
  ORVEL_TRY_ASSIGN(auto changed, conn_.execute("UPDATE submission SET state='submitting',handed=0 WHERE id=?1 AND "
                                               "state='held' AND (due<=?2 OR due>?2+10000)",
                                               id, now_ms));
  return changed == 1;
}

Result<bool> sending::Outbox::handing(std::int64_t id) {
  // An account's interruption may have made a running delivery's
  // submission "uncertain" already; it still goes out.
  ORVEL_TRY_ASSIGN(auto changed, conn_.execute("UPDATE submission SET handed=1 WHERE id=?1 AND "
                                               "state IN ('submitting','uncertain')",
                                               id));
  return changed == 1;
}

Result<void> sending::Outbox::send_state(std::int64_t id, std::string_view state) {
  ORVEL_TRY(conn_.execute("UPDATE submission SET state=?2 WHERE id=?1", id, state));
  return {};
}

Result<void> sending::Outbox::filing_state(std::int64_t id, std::string_view filing) {
  ORVEL_TRY(conn_.execute("UPDATE submission SET filing=?2 WHERE id=?1", id, filing));
  return {};
}

Result<void> sending::Outbox::rehold(std::int64_t id, std::int64_t now_ms) {
  ORVEL_TRY_ASSIGN(auto changed, conn_.execute("UPDATE submission SET state='held',due=?2 WHERE id=?1 AND "
                                               "state='unconfirmed'",
                                               id, now_ms + 10'000));
  if (changed != 1) return Err(delivery_refusal("retry unavailable"));
  return {};
}

Result<submission::Copies> sending::Outbox::submission_copies(std::int64_t id) {
  submission::Copies out;
  ORVEL_TRY_ASSIGN(auto cleanup, conn_.query_rows<std::string>("SELECT entry FROM draft_cleanup WHERE after_op=?1", id));
  for (auto& [entry] : cleanup) out.cleanup.push_back(std::move(entry));
  ORVEL_TRY_ASSIGN(auto row, (conn_.query_rows<std::string, std::optional<std::string>, bool>(
                                 "SELECT draft,copies,anyway FROM submission WHERE id=?1", id)));
  std::vector<std::string> mids;
  if (!row.empty()) {
    auto& [draft, copies, anyway] = row.front();
    if (copies) {
      // Each look: [subject, [to...], date ms, Message-ID or null].
      ORVEL_TRY_ASSIGN(auto looks, (conn_.query_rows<std::string, std::string, std::int64_t, std::optional<std::string>>(
                                       "SELECT coalesce(json_extract(value,'$[0]'),''),"
                                       "coalesce(json_extract(value,'$[1]'),'[]'),coalesce(json_extract(value,'$[2]'),0),"
                                       "json_extract(value,'$[3]') FROM json_each(?1) WHERE json_valid(?1)",
                                       *copies)));
      for (auto& [subject, to, date, mid] : looks) {
        const bool has_mid = mid && !orvel_text::trim_white_space(*mid).empty();
        if (has_mid) mids.push_back(*mid);
        if (anyway || has_mid) continue;
        auto recipients = orvel_core::json::from_text<std::vector<std::string>>(to);
        out.looks.push_back(orvel_source::SentLook{std::move(subject), recipients ? std::move(*recipients)
                                                                                  : std::vector<std::string>{},
                                                   date});
      }
    }
    if (auto d = orvel_core::json::from_text<Draft>(draft)) {
      ORVEL_TRY_ASSIGN(auto remote, conn_.query_rows<std::optional<std::string>>(
                                        "SELECT mid FROM draft_remote WHERE id=?1", d->id));
      for (auto& [mid] : remote)
        if (mid) mids.push_back(*mid);
    }
  }
  std::erase_if(mids, [](const std::string& m) { return orvel_text::trim_white_space(m).empty(); });
  std::sort(mids.begin(), mids.end());
  mids.erase(std::unique(mids.begin(), mids.end()), mids.end());
  out.mids = std::move(mids);
  return out;
}

Result<void> sending::Outbox::accepted(std::int64_t id, const std::optional<std::string>& remote_entry, std::string_view thread,
                             std::string_view sent_box, std::string_view filing, std::int64_t now_ms) {
  ORVEL_TRY_ASSIGN(auto p, payload(id));
  const std::string account = p.outgoing.account;
  const std::string local = account + ":out:" + std::to_string(id);
  const Draft& d = p.draft;

  ORVEL_TRY_ASSIGN(auto tx, Transaction::begin(conn_));
  ORVEL_TRY_ASSIGN(auto moved,
                   conn_.execute("UPDATE submission SET state='accepted',filing=?2,local_entry=?3,remote_entry=?4,"
                                 "thread=?5 WHERE id=?1 AND state IN ('submitting','uncertain','unconfirmed')",
                                 id, filing, local, remote_entry, thread));
  if (moved != 1) return Err(delivery_refusal("stale submission"));
  ORVEL_TRY(conn_.execute("INSERT INTO conversations VALUES(?1,?2,?3,?4,'People',0) ON CONFLICT(a,id) DO UPDATE SET "
                          "last_ms=max(last_ms,excluded.last_ms)",
                          account, thread, d.fields.subject, now_ms));
  // Blind recipients are people the person wrote to, though no header shows them.
  ORVEL_TRY(people::blind(conn_, account, d.fields.bcc, now_ms));

  orvel_source::Entry copy;
  copy.id = local;
  copy.conversation = std::string(thread);
  copy.author = orvel_source::Actor{p.name, p.sender};
  copy.to = actors_of(d.fields.to);
  copy.cc = actors_of(d.fields.cc);
  copy.preview = first_chars(d.fields.body, 200);
  if (!sent_box.empty()) copy.boxes.emplace_back(sent_box);
  orvel_source::Part text;
  text.id = "sent-text";
  text.mime = "text/plain";
  text.size = d.fields.body.size();
  text.downloadable = true;
  copy.parts.push_back(std::move(text));
  for (std::size_t i = 0; i < d.attachments.size(); ++i) {
    orvel_source::Part file;
    file.id = "sent-file-" + std::to_string(i);
    file.mime = d.attachments[i].mime;
    file.filename = d.attachments[i].name;
    file.size = d.attachments[i].size;
    copy.parts.push_back(std::move(file));
  }
  if (p.raw.size() < (std::uint64_t{1} << 32)) copy.size_estimate = static_cast<std::uint32_t>(p.raw.size());
  copy.date_ms = now_ms;
  ORVEL_TRY(insert_entry(conn_, account, copy));
  ORVEL_TRY(conn_.execute("UPDATE parts SET original=?3,readable=?4 WHERE a=?1 AND entry=?2 AND id='sent-text'",
                          account, local, Blob{d.fields.body}, d.fields.body));

  orvel_source::MailHeaders headers;
  headers.mid = p.outgoing.mid;
  headers.refs = d.refs;
  headers.subject = d.fields.subject;
  for (const auto& bcc : d.fields.bcc) {
    if (auto address = orvel_mail::email_of(bcc)) {
      headers.delivery.addresses.push_back(*address);
      headers.bcc.push_back(*address);
    }
  }
  ORVEL_TRY(submission::headers(conn_, account, local, headers));

  // The server's copy may be stored already: the local one merges into it.
  ORVEL_TRY_ASSIGN(auto server,
                   conn_.query_optional<std::string>(
                       "SELECT h.entry FROM compose_headers h JOIN memberships m ON(m.a,m.entry)=(h.a,h.entry) "
                       "WHERE h.a=?1 AND (h.mid=?2 OR h.entry=?5) AND m.box=?3 AND h.entry!=?4 "
                       "ORDER BY h.entry=?5 DESC LIMIT 1",
                       account, p.outgoing.mid, sent_box, local, remote_entry));
  if (server) ORVEL_TRY(submission::reconcile_copy(conn_, account, *server, p.outgoing.mid));
  if (store_.projection()) ORVEL_TRY(store_.read_model().publish_inner({.bump = true, .index = true}));
  return tx.commit();
}

Result<Draft> sending::Outbox::cancel_submitting(std::int64_t id) {
  ORVEL_TRY_ASSIGN(auto tx, Transaction::begin(conn_));
  ORVEL_TRY_ASSIGN(auto text, conn_.query_optional<std::string>(
                                  "SELECT draft FROM submission WHERE id=?1 AND state='submitting'", id));
  if (!text) return Err(no_row_error());
  ORVEL_TRY_ASSIGN(auto d, draft_of(*text));
  ORVEL_TRY(conn_.execute("INSERT OR IGNORE INTO compose_draft VALUES(?1,?2,?3,?4)", d.id, d.account, d.revision,
                          *text));
  ORVEL_TRY(conn_.execute("UPDATE submission SET state='canceled' WHERE id=?1", id));
  ORVEL_TRY(conn_.execute("DELETE FROM draft_cleanup WHERE after_op=?1", id));
  if (store_.projection()) ORVEL_TRY(store_.read_model().publish_inner({.bump = true, .index = true}));
  ORVEL_TRY(tx.commit());
  return d;
}

Result<void> sending::Outbox::reject_submission(std::int64_t id, const orvel_source::SendFailure& failure) {
  ORVEL_TRY_ASSIGN(auto json, failure_json(failure));
  ORVEL_TRY_ASSIGN(auto tx, Transaction::begin(conn_));
  ORVEL_TRY_ASSIGN(auto text, conn_.query_optional<std::string>(
                                  "SELECT draft FROM submission WHERE id=?1 AND state IN ('held','submitting')", id));
  if (!text) return Err(no_row_error());
  ORVEL_TRY_ASSIGN(auto d, draft_of(*text));
  // A relayed message's draft lives on the computer that relayed it.
  ORVEL_TRY_ASSIGN(auto relayed, conn_.query_one<bool>(
                                     "SELECT EXISTS(SELECT 1 FROM relay_origin r JOIN submission s ON s.mid=r.mid AND "
                                     "s.a=r.a WHERE s.id=?1)",
                                     id));
  if (!relayed)
    ORVEL_TRY(conn_.execute("INSERT OR IGNORE INTO compose_draft VALUES(?1,?2,?3,?4)", d.id, d.account, d.revision,
                            *text));
  ORVEL_TRY(conn_.execute("UPDATE submission SET state='rejected',failure=?2 WHERE id=?1", id, json));
  if (store_.projection()) ORVEL_TRY(store_.read_model().publish_inner({.bump = true, .index = true}));
  return tx.commit();
}

Result<void> sending::Outbox::refuse_maybe_sent(std::int64_t id, const std::optional<std::string>& entry) {
  ORVEL_TRY_ASSIGN(auto json, failure_json(orvel_source::SendFailure(orvel_source::SendFailure::MaybeSentElsewhere{entry})));
  ORVEL_TRY_ASSIGN(auto tx, Transaction::begin(conn_));
  ORVEL_TRY_ASSIGN(auto moved, conn_.execute("UPDATE submission SET state='rejected',failure=?2 WHERE id=?1 AND "
                                             "state IN ('held','submitting','uncertain')",
                                             id, json));
  if (moved != 1) return Err(delivery_refusal("stale submission"));
  if (store_.projection()) ORVEL_TRY(store_.read_model().publish_inner({.bump = true, .index = true}));
  return tx.commit();
}

Result<void> sending::Outbox::refuse_sent_elsewhere(std::int64_t id, const std::optional<std::string>& entry) {
  ORVEL_TRY_ASSIGN(auto json, failure_json(orvel_source::SendFailure(orvel_source::SendFailure::SentElsewhere{entry})));
  ORVEL_TRY_ASSIGN(auto tx, Transaction::begin(conn_));
  ORVEL_TRY_ASSIGN(auto text, conn_.query_optional<std::string>(
                                  "SELECT draft FROM submission WHERE id=?1 AND state IN ('held','submitting','uncertain')",
                                  id));
  if (!text) return Err(no_row_error());
  ORVEL_TRY_ASSIGN(auto d, draft_of(*text));
  ORVEL_TRY(conn_.execute("UPDATE submission SET state='rejected',failure=?2 WHERE id=?1", id, json));
  ORVEL_TRY(conn_.execute("DELETE FROM draft_cleanup WHERE after_op=?1", id));
  ORVEL_TRY(conn_.execute("DELETE FROM compose_draft WHERE id=?1", d.id));
  ORVEL_TRY(conn_.execute("DELETE FROM draft_continues WHERE id=?1", d.id));
  ORVEL_TRY(conn_.execute("UPDATE draft_remote SET state='sent' WHERE id=?1", d.id));
  if (store_.projection()) ORVEL_TRY(store_.read_model().publish_inner({.bump = true, .index = true}));
  return tx.commit();
}

Result<void> sending::Outbox::learned_filing(std::int64_t id, std::uint8_t append_copy) {
  // A send check's server teaches nothing about ordinary sends.
  ORVEL_TRY(conn_.execute("UPDATE smtp_settings SET append_copy=?2 WHERE append_copy=0 AND a=(SELECT a FROM "
                          "submission WHERE id=?1 AND check_to IS NULL)",
                          id, static_cast<std::int64_t>(append_copy)));
  return {};
}

}  // namespace orvel_store
