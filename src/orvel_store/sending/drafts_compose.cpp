// Compose drafts: making, saving with the revision check, discarding with
// its undo window, the attachment list, and the parent facts a reply or
// forward is made from. Owner's writable store.

#include <algorithm>
#include <limits>

#include "orvel_core/json/json.hpp"
#include "orvel_mail/compose.hpp"
#include "orvel_source/reasons.hpp"
#include "orvel_source/records.hpp"
#include "orvel_store/reading/reader_reads.hpp"
#include "orvel_store/sending/draft_remote.hpp"
#include "orvel_store/sending/drafts_compose.hpp"
#include "orvel_store/submission.hpp"
#include "orvel_store/sending/outbox.hpp"

namespace orvel_store {

using orvel_mail::Draft;

namespace {

constexpr std::int64_t kDiscardWindowMs = 10000;
constexpr std::size_t kMaxAttachments = 100;

Error compose_refusal(Kept text) { return Error(Error::Invalid{text}); }

Result<Draft> read_draft_json(std::string_view text) {
  auto read = orvel_core::json::from_text<Draft>(text);
  if (!read) return Err(compose_refusal("invalid compose data"));
  return std::move(*read);
}

Result<std::string> draft_json(const Draft& d) { return orvel_core::json::to_text(d); }

Result<std::int64_t> next_revision(std::int64_t revision) {
  if (revision == std::numeric_limits<std::int64_t>::max()) return Err(compose_refusal("revision"));
  return revision + 1;
}

// Writes `d` at `revision` over the row stored at `guard`; "stale draft" when
// another write came first or the draft is gone.
Result<void> write_guarded(Connection& conn, Draft& d, std::int64_t guard, std::int64_t revision) {
  d.revision = revision;
  ORVEL_TRY_ASSIGN(auto json, draft_json(d));
  ORVEL_TRY_ASSIGN(auto changed,
                   conn.execute("UPDATE compose_draft SET data=?3,revision=?4 WHERE id=?1 AND revision=?2", d.id,
                                guard, json, revision));
  if (changed != 1) return Err(compose_refusal("stale draft"));
  return {};
}

// The From asked for, checked against the account's own addresses.
Result<std::string> chosen_from(Store& store, std::string_view account, std::string_view from) {
  auto wanted = orvel_mail::email_of(from);
  if (!wanted) return Err(compose_refusal("from not verified"));
  ORVEL_TRY_ASSIGN(auto own, store.reader_reads().own_addresses(account));
  for (const auto& a : own) {
    if (orvel_mail::email_of(a) == wanted) return std::string(from);
  }
  return Err(compose_refusal("from not verified"));
}

// A parent's recipients of one role in display form, in their order.
Result<std::vector<std::string>> display_recipients(Connection& conn, std::string_view account,
                                                    std::string_view entry, std::string_view role) {
  ORVEL_TRY_ASSIGN(auto rows,
                   conn.query_rows<std::string>(
                       "SELECT CASE WHEN name='' OR name=endpoint THEN endpoint ELSE "
                       "replace(replace(replace(name,char(34),''),'<',''),'>','')||' <'||endpoint||'>' END "
                       "FROM recipients WHERE a=?1 AND entry=?2 AND role=?3 AND endpoint IS NOT NULL ORDER BY ordinal",
                       account, entry, role));
  std::vector<std::string> out;
  for (auto& [text] : rows) out.push_back(std::move(text));
  return out;
}

Result<std::vector<std::string>> text_list(std::string_view json) {
  auto read = orvel_core::json::from_text<std::vector<std::string>>(json);
  if (!read) return Err(compose_refusal("invalid compose data"));
  return std::move(*read);
}

}  // namespace

Result<void> sending::Outbox::save_new_draft(const Draft& draft) {
  ORVEL_TRY_ASSIGN(auto json, draft_json(draft));
  ORVEL_TRY(conn_.execute("INSERT INTO compose_draft VALUES(?1,?2,1,?3)", draft.id, draft.account, json));
  return {};
}

Result<Draft> sending::Outbox::draft(std::string_view id) {
  ORVEL_TRY_ASSIGN(auto text, conn_.query_one<std::string>("SELECT data FROM compose_draft WHERE id=?1", id));
  return read_draft_json(text);
}

Result<std::vector<std::string>> sending::Outbox::drafts(std::string_view account) {
  ORVEL_TRY_ASSIGN(auto rows, conn_.query_rows<std::string>("SELECT id FROM compose_draft WHERE a=?1 ORDER BY rowid",
                                                            account));
  std::vector<std::string> out;
  for (auto& [id] : rows) out.push_back(std::move(id));
  return out;
}

Result<Draft> sending::Outbox::save_draft_parts(std::string_view id, std::int64_t revision, const orvel_mail::Fields& fields,
                                      const std::optional<std::string>& from,
                                      const std::optional<std::string>& quote) {
  if (!orvel_mail::fields_fit(fields)) return Err(compose_refusal("draft exceeds limits"));
  orvel_mail::Fields cleaned = fields;
  orvel_mail::normalize_recipients(cleaned);
  ORVEL_TRY_ASSIGN(auto d, draft(id));
  if (from) {
    ORVEL_TRY_ASSIGN(auto chosen, chosen_from(store_, d.account, *from));
    d.from = std::move(chosen);
  }
  if (!quote) {
    d.fields = std::move(cleaned);
    // A quote the body no longer ends with is no quote any more; what the
    // body now ends with may be one.
    if (!d.quote.empty() && !d.fields.body.ends_with("\n\n" + d.quote)) d.import_legacy_quote();
  } else {
    d.fields = std::move(cleaned);
    d.quote = *quote;
    if (!d.quote.empty()) d.fields.body += "\n\n" + d.quote;
  }
  if (!orvel_mail::fields_fit(d.fields)) return Err(compose_refusal("draft exceeds limits"));
  ORVEL_TRY_ASSIGN(auto next, next_revision(revision));
  ORVEL_TRY(write_guarded(conn_, d, revision, next));
  return d;
}

Result<Draft> sending::Outbox::save_draft(std::string_view id, std::int64_t revision, const orvel_mail::Fields& fields,
                                const std::optional<std::string>& from) {
  return save_draft_parts(id, revision, fields, from, std::nullopt);
}

Result<void> sending::Outbox::discard_draft_at(std::string_view id, std::int64_t revision, std::int64_t at) {
  ORVEL_TRY_ASSIGN(auto tx, Transaction::begin(conn_));
  ORVEL_TRY(conn_.execute("DELETE FROM discarded_draft WHERE until_ms<=?1", at));
  const std::int64_t until = at + kDiscardWindowMs;
  ORVEL_TRY_ASSIGN(auto copied, conn_.execute("INSERT OR REPLACE INTO discarded_draft SELECT id,a,?3,data FROM "
                                              "compose_draft WHERE id=?1 AND revision=?2",
                                              id, revision, until));
  if (copied != 1) return Err(compose_refusal("stale draft"));
  ORVEL_TRY(conn_.execute("DELETE FROM compose_draft WHERE id=?1", id));
  ORVEL_TRY(conn_.execute("INSERT OR REPLACE INTO draft_cleanup SELECT a,entry,?2,NULL FROM draft_continues WHERE id=?1",
                          id, until));
  return tx.commit();
}

Result<Draft> sending::Outbox::undo_discard(std::string_view id, std::int64_t revision, std::int64_t now) {
  ORVEL_TRY_ASSIGN(auto tx, Transaction::begin(conn_));
  ORVEL_TRY_ASSIGN(auto text, conn_.query_optional<std::string>(
                                  "SELECT data FROM discarded_draft WHERE id=?1 AND until_ms>?2 AND "
                                  "json_extract(data,'$.revision')=?3",
                                  id, now, revision));
  if (!text) return Err(compose_refusal("discard undo expired"));
  ORVEL_TRY_ASSIGN(auto d, read_draft_json(*text));
  ORVEL_TRY_ASSIGN(auto next, next_revision(d.revision));
  d.revision = next;
  ORVEL_TRY_ASSIGN(auto json, draft_json(d));
  ORVEL_TRY(conn_.execute("INSERT INTO compose_draft VALUES(?1,?2,?3,?4)", d.id, d.account, d.revision, json));
  ORVEL_TRY(conn_.execute("DELETE FROM discarded_draft WHERE id=?1", id));
  ORVEL_TRY(conn_.execute("DELETE FROM draft_cleanup WHERE after_op IS NULL AND (a,entry) IN (SELECT a,entry FROM "
                          "draft_continues WHERE id=?1)",
                          id));
  ORVEL_TRY(tx.commit());
  return d;
}

Result<bool> sending::Outbox::draft_keep_local(std::string_view id) {
  ORVEL_TRY_ASSIGN(auto changed, conn_.execute("UPDATE draft_remote SET force=1,state='pending' WHERE id=?1 AND "
                                               "state IN ('conflict','deleted')",
                                               id));
  return changed > 0;
}

Result<bool> sending::Outbox::has_compose_headers(std::string_view account, std::string_view entry) {
  return conn_.query_one<bool>("SELECT EXISTS(SELECT 1 FROM compose_headers WHERE a=?1 AND entry=?2 AND mid!='')",
                               account, entry);
}

Result<void> sending::Outbox::remember_headers(std::string_view account, std::string_view entry,
                                     const orvel_source::MailHeaders& headers) {
  ORVEL_TRY_ASSIGN(auto tx, Transaction::begin(conn_));
  ORVEL_TRY(submission::headers(conn_, account, entry, headers));
  return tx.commit();
}

Result<std::optional<orvel_mail::Origin>> sending::Outbox::origin(std::string_view account, std::string_view entry) {
  ORVEL_TRY_ASSIGN(auto st, conn_.prepare(
                                "SELECT e.conversation,h.mid,h.refs,h.reply_to,CASE WHEN e.endpoint IS NULL THEN '' "
                                "WHEN e.author='' OR e.author=e.endpoint THEN e.endpoint ELSE "
                                "replace(replace(replace(e.author,char(34),''),'<',''),'>','')||' <'||e.endpoint||'>' "
                                "END,h.subject,(SELECT readable FROM parts p WHERE p.a=e.a AND p.entry=e.id AND "
                                "readable IS NOT NULL ORDER BY mime='text/plain' DESC LIMIT 1),h.delivery_addresses,"
                                "e.date_ms FROM entries e JOIN compose_headers h ON h.a=e.a AND h.entry=e.id "
                                "WHERE e.a=?1 AND e.id=?2"));
  ORVEL_TRY(st.bind_all(account, entry));
  ORVEL_TRY_ASSIGN(auto has, st.step());
  if (!has) return std::optional<orvel_mail::Origin>{};
  ORVEL_TRY_ASSIGN(auto row, (st.row<std::string, std::string, std::string, std::string, std::string, std::string,
                                     std::optional<std::string>, std::string, std::int64_t>()));
  auto& [conversation, mid, refs, reply_to, from, subject, text, delivery, date] = row;
  orvel_mail::Origin o;
  o.conversation = std::move(conversation);
  o.mid = std::move(mid);
  ORVEL_TRY_ASSIGN(o.delivery_addresses, text_list(delivery));
  ORVEL_TRY_ASSIGN(o.refs, text_list(refs));
  ORVEL_TRY_ASSIGN(o.reply_to, text_list(reply_to));
  o.from = std::move(from);
  o.subject = std::move(subject);
  o.date_ms = date;
  ORVEL_TRY_ASSIGN(o.to, display_recipients(conn_, account, entry, "to"));
  ORVEL_TRY_ASSIGN(o.cc, display_recipients(conn_, account, entry, "cc"));
  if (!text) return Err(compose_refusal("hydrate original first"));
  o.text = std::move(*text);
  return std::optional<orvel_mail::Origin>(std::move(o));
}

Result<drafts::ProviderDraft> sending::Outbox::provider_draft(std::string_view account, std::string_view entry) {
  ORVEL_TRY_ASSIGN(auto head,
                   (conn_.query_rows<std::string, std::string, std::optional<std::string>>(
                       "SELECT e.conversation,c.title,e.endpoint FROM entries e JOIN conversations c ON "
                       "(c.a,c.id)=(e.a,e.conversation) WHERE e.a=?1 AND e.id=?2 AND EXISTS(SELECT 1 FROM "
                       "memberships m JOIN collections b ON (b.a,b.id)=(m.a,m.box) WHERE (m.a,m.entry)=(e.a,e.id) "
                       "AND b.role='drafts')",
                       account, entry)));
  if (head.empty()) return Err(compose_refusal("not a provider draft"));
  auto& [conversation, title, endpoint] = head.front();
  drafts::ProviderDraft out;
  out.conversation = std::move(conversation);
  ORVEL_TRY_ASSIGN(auto body, conn_.query_optional<std::string>(
                                  "SELECT readable FROM parts WHERE a=?1 AND entry=?2 AND readable IS NOT NULL "
                                  "ORDER BY mime='text/plain' DESC LIMIT 1",
                                  account, entry));
  if (!body) {
    ORVEL_TRY_ASSIGN(auto parts, conn_.query_one<std::int64_t>(
                                     "SELECT count(*) FROM parts WHERE a=?1 AND entry=?2 AND (mime IN "
                                     "('text/plain','text/html') OR (mime='message/rfc822' AND filename IS NULL))",
                                     account, entry));
    if (parts > 0) return Err(compose_refusal("hydrate original first"));
  }
  out.fields.body = body.value_or("");
  ORVEL_TRY_ASSIGN(auto headers, (conn_.query_rows<std::string, std::string, std::optional<std::string>>(
                                     "SELECT refs,subject,bcc FROM compose_headers WHERE a=?1 AND entry=?2",
                                     account, entry)));
  if (headers.empty()) {
    out.fields.subject = std::move(title);
  } else {
    auto& [refs, subject, bcc] = headers.front();
    out.refs = orvel_core::json::from_text<std::vector<std::string>>(refs).value_or(std::vector<std::string>{});
    if (bcc) {
      out.fields.bcc =
          orvel_core::json::from_text<std::vector<std::string>>(*bcc).value_or(std::vector<std::string>{});
    }
    out.fields.subject = std::move(subject);
  }
  ORVEL_TRY_ASSIGN(out.fields.to, display_recipients(conn_, account, entry, "to"));
  ORVEL_TRY_ASSIGN(out.fields.cc, display_recipients(conn_, account, entry, "cc"));
  if (endpoint) {
    std::string_view from = *endpoint;
    while (!from.empty() && from.front() == ' ') from.remove_prefix(1);
    while (!from.empty() && from.back() == ' ') from.remove_suffix(1);
    if (!from.empty()) out.from = std::string(from);
  }
  return out;
}

Result<std::optional<std::string>> sending::Outbox::continuation(std::string_view account, std::string_view entry) {
  return conn_.query_optional<std::string>(
      "SELECT k.id FROM draft_continues k WHERE k.a=?1 AND k.entry=?2 AND (EXISTS(SELECT 1 FROM compose_draft d "
      "WHERE d.id=k.id) OR EXISTS(SELECT 1 FROM discarded_draft d WHERE d.id=k.id)) LIMIT 1",
      account, entry);
}

Result<void> sending::Outbox::link_continuation(std::string_view id, std::string_view account, std::string_view entry) {
  // The look lets a send find out whether the server draft went out elsewhere.
  ORVEL_TRY_ASSIGN(auto look, submission::entry_look(conn_, account, entry));
  std::optional<std::string> text;
  if (look) text = orvel_core::json::to_text(*look);
  ORVEL_TRY(conn_.execute("INSERT OR REPLACE INTO draft_continues(id,a,entry,look) VALUES(?1,?2,?3,?4)", id, account,
                          entry, text));
  return {};
}

Result<bool> sending::Outbox::draft_gone_out(std::string_view id) {
  // Live, accepted or relayed sends count, and a refusal because the message
  // went out elsewhere; an undone send or another refusal does not.
  return conn_.query_one<bool>(
      "SELECT EXISTS(SELECT 1 FROM submission WHERE (state IN "
      "('held','scheduled','submitting','uncertain','unconfirmed','accepted','relayed') OR (state='rejected' AND "
      "instr(coalesce(failure,''),'SentElsewhere')>0)) AND json_extract(draft,'$.id')=?1) OR EXISTS(SELECT 1 FROM "
      "draft_remote WHERE id=?1 AND state='sent')",
      id);
}

Result<std::optional<Draft>> sending::Outbox::carried_draft(std::string_view id) {
  ORVEL_TRY_ASSIGN(auto text, conn_.query_optional<std::string>("SELECT data FROM compose_draft WHERE id=?1", id));
  if (!text) return std::optional<Draft>();
  ORVEL_TRY_ASSIGN(auto d, read_draft_json(*text));
  return std::optional<Draft>(std::move(d));
}

Result<Draft> sending::Outbox::put_carried_draft(const Draft& draft) {
  auto json = draft_json(draft);
  if (!json) return Err(compose_refusal("draft data"));
  ORVEL_TRY_ASSIGN(auto tx, Transaction::begin(conn_));
  // Only a draft of the same account that is not newer is replaced; a new id
  // is inserted; an id of another account is never written.
  ORVEL_TRY(conn_.execute("UPDATE compose_draft SET revision=?3,data=?4 WHERE id=?1 AND a=?2 AND revision<=?3",
                          draft.id, draft.account, draft.revision, *json));
  ORVEL_TRY(conn_.execute("INSERT INTO compose_draft(id,a,revision,data) SELECT ?1,?2,?3,?4\n"
                          "WHERE NOT EXISTS(SELECT 1 FROM compose_draft WHERE id=?1)",
                          draft.id, draft.account, draft.revision, *json));
  ORVEL_TRY_ASSIGN(auto stored, this->draft(draft.id));
  if (stored.account != draft.account) return Err(compose_refusal("draft account"));
  ORVEL_TRY(tx.commit());
  return stored;
}

Result<Draft> sending::Outbox::add_attachment(std::string_view id, const orvel_mail::DraftAttachment& attachment) {
  ORVEL_TRY_ASSIGN(auto d, draft(id));
  if (d.attachments.size() >= kMaxAttachments) return Err(compose_refusal(orvel_source::reasons::kTooManyAttachments));
  d.attachments.push_back(attachment);
  const std::int64_t guard = d.revision;
  ORVEL_TRY_ASSIGN(auto next, next_revision(guard));
  ORVEL_TRY(write_guarded(conn_, d, guard, next));
  return d;
}

Result<Draft> sending::Outbox::remove_attachment(std::string_view id, std::string_view attachment) {
  ORVEL_TRY_ASSIGN(auto d, draft(id));
  const auto removed = std::erase_if(d.attachments, [&](const auto& a) { return a.id == attachment; });
  if (removed == 0) return Err(compose_refusal("no such attachment"));
  const std::int64_t guard = d.revision;
  ORVEL_TRY_ASSIGN(auto next, next_revision(guard));
  ORVEL_TRY(write_guarded(conn_, d, guard, next));
  return d;
}

Result<Draft> sending::Outbox::reorder_attachments(std::string_view id, const std::vector<std::string>& ids) {
  ORVEL_TRY_ASSIGN(auto d, draft(id));
  std::vector<orvel_mail::DraftAttachment> left = std::move(d.attachments);
  std::vector<orvel_mail::DraftAttachment> ordered;
  for (const auto& want : ids) {
    auto it = std::ranges::find_if(left, [&](const auto& a) { return a.id == want; });
    if (it == left.end()) return Err(compose_refusal("no such attachment"));
    ordered.push_back(std::move(*it));
    left.erase(it);
  }
  if (!left.empty()) return Err(compose_refusal("every attachment once"));
  d.attachments = std::move(ordered);
  const std::int64_t guard = d.revision;
  ORVEL_TRY_ASSIGN(auto next, next_revision(guard));
  ORVEL_TRY(write_guarded(conn_, d, guard, next));
  return d;
}

Result<std::optional<Draft>> sending::Outbox::settle_attachment(std::string_view id,
                                                     const orvel_mail::DraftAttachment& settled) {
  auto read = draft(id);
  if (!read) {
    if (is_no_row(read.error())) return std::optional<Draft>();
    return Err(std::move(read).error());
  }
  Draft d = std::move(*read);
  auto row = std::ranges::find_if(d.attachments, [&](const auto& a) { return a.id == settled.id; });
  // Settled once: a row that is gone or no longer fetching takes nothing.
  if (row == d.attachments.end() || !std::holds_alternative<orvel_mail::AttachState::Fetching>(row->state.v))
    return std::optional<Draft>();
  row->state = settled.state;
  if (std::holds_alternative<orvel_mail::AttachState::Ready>(settled.state.v)) {
    row->blob = settled.blob;
    row->sha256 = settled.sha256;
    row->size = settled.size;
    row->taken_ms = settled.taken_ms;
    // Only a type nobody knew gives way to the one found in the bytes.
    if ((row->mime.empty() || row->mime == "application/octet-stream") && !settled.mime.empty())
      row->mime = settled.mime;
  }
  const std::int64_t guard = d.revision;
  ORVEL_TRY_ASSIGN(auto next, next_revision(guard));
  auto written = write_guarded(conn_, d, guard, next);
  if (!written) {
    // The draft changed underneath: nothing settled.
    if (const auto* invalid = std::get_if<Error::Invalid>(&written.error().v); invalid && invalid->value.str() == "stale draft")
      return std::optional<Draft>();
    return Err(std::move(written).error());
  }
  return std::optional<Draft>(std::move(d));
}

}  // namespace orvel_store
