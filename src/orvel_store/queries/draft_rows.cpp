// The drafts list: the local drafts and the drafts found only on the server
// (messages in a drafts mailbox that no local draft continues), merged newest
// first and cut to a limit. Reads only; a query thread's store.

#include <algorithm>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "orvel_core/json/json.hpp"
#include "orvel_core/unicode.hpp"
#include "orvel_mail/draft.hpp"
#include "orvel_store/intent.hpp"
#include "orvel_store/queries/queries.hpp"
#include "orvel_store/store.hpp"
#include "orvel_store/submission.hpp"
#include "orvel_store/text.hpp"

namespace orvel_store {

namespace submission {

namespace {

std::string_view trim_quotes(std::string_view text) {
  while (!text.empty() && text.front() == '"') text.remove_prefix(1);
  while (!text.empty() && text.back() == '"') text.remove_suffix(1);
  return text;
}

}  // namespace

std::string mailbox_display(std::string_view text) {
  using orvel_core::unicode::trim;
  const std::string_view whole = trim(text);
  const auto open = whole.rfind('<');
  if (open == std::string_view::npos) return std::string(trim_quotes(whole));
  const std::string_view name = trim(trim_quotes(trim(whole.substr(0, open))));
  if (!name.empty()) return std::string(name);
  std::string_view address = whole.substr(open + 1);
  while (!address.empty() && address.back() == '>') address.remove_suffix(1);
  return std::string(trim(address));
}

}  // namespace submission

namespace {

using orvel_api::mail::DraftRow;

constexpr std::size_t kDraftPreviewChars = 200;

// Every account that is not synthetic, or every account when all are.
constexpr std::string_view kListedAccounts =
    "SELECT id FROM accounts WHERE kind!='synthetic' OR NOT EXISTS(SELECT 1 FROM accounts WHERE kind!='synthetic')";

// The text the person wrote: the body without the quote kept after it.
std::string_view authored_text(const orvel_mail::Draft& d) {
  const std::string_view body = d.fields.body;
  const std::string_view quote = d.quote;
  if (quote.empty() || body.size() < quote.size() + 2 || !body.ends_with(quote)) return body;
  const std::string_view own = body.substr(0, body.size() - quote.size());
  if (!own.ends_with("\n\n")) return body;
  return own.substr(0, own.size() - 2);
}

std::string draft_preview(std::string_view text) {
  return std::string(intent::prefix_of(text::preview(text, kDraftPreviewChars), kDraftPreviewChars));
}

Result<void> local_rows(Connection& conn, const SchemaFacts& schema, std::optional<std::string_view> account,
                        std::vector<DraftRow>& out) {
  if (!schema.compose_draft) return {};
  const bool has_saved = schema.draft_saved;
  const std::string sql = std::string("SELECT d.data,") +
                          (has_saved ? "coalesce((SELECT saved_ms FROM draft_saved s WHERE s.id=d.id),0)" : "0") +
                          " FROM compose_draft d WHERE (?1 IS NULL OR d.a=?1) AND d.a IN(" +
                          std::string(kListedAccounts) + ")";
  ORVEL_TRY_ASSIGN(auto rows, (conn.query_rows<std::string, std::int64_t>(sql, account)));
  for (auto& [data, saved_ms] : rows) {
    auto draft = orvel_core::json::from_text<orvel_mail::Draft>(data);
    // A stored draft that no longer reads is left out; the list still shows.
    if (!draft) continue;
    DraftRow row;
    for (const auto* list : {&draft->fields.to, &draft->fields.cc}) {
      for (const auto& mailbox : *list) {
        auto shown = submission::mailbox_display(mailbox);
        if (!shown.empty()) row.to.push_back(std::move(shown));
      }
    }
    auto saved = conn.query_one<bool>(
        "SELECT EXISTS(SELECT 1 FROM draft_remote WHERE id=?1 AND state='saved' AND saved_rev=?2)", draft->id,
        draft->revision);
    row.on_server = saved && *saved;
    row.preview = draft_preview(authored_text(*draft));
    row.account = std::move(draft->account);
    row.id = std::move(draft->id);
    row.subject = std::move(draft->fields.subject);
    row.conversation = std::move(draft->thread);
    row.revision = draft->revision;
    row.date = saved_ms;
    row.local = true;
    out.push_back(std::move(row));
  }
  return {};
}

// Starts from the drafts mailboxes, so only their members are read, newest first.
Result<void> server_rows(Connection& conn, std::optional<std::string_view> account, std::uint64_t limit,
                         std::vector<DraftRow>& out) {
  const std::string sql =
      "SELECT DISTINCT e.a,e.id,e.conversation,c.title,e.preview,e.date_ms FROM collections b CROSS JOIN "
      "memberships m ON (m.box,m.a)=(b.id,b.a) CROSS JOIN entries e ON (e.a,e.id)=(m.a,m.entry) JOIN "
      "conversations c ON (c.a,c.id)=(e.a,e.conversation)\n"
      "WHERE b.role='drafts' AND (?1 IS NULL OR b.a=?1) AND b.a IN(" +
      std::string(kListedAccounts) +
      ")\n"
      "AND NOT EXISTS(SELECT 1 FROM draft_continues k WHERE k.a=e.a AND k.entry=e.id)\n"
      "ORDER BY e.date_ms DESC LIMIT ?2";
  ORVEL_TRY_ASSIGN(auto rows,
                   (conn.query_rows<std::string, std::string, std::string, std::string, std::string, std::int64_t>(
                       sql, account, static_cast<std::int64_t>(std::min<std::uint64_t>(limit, std::numeric_limits<std::int64_t>::max())))));
  for (auto& [a, id, conversation, title, preview, date_ms] : rows) {
    ORVEL_TRY_ASSIGN(auto recipients, (conn.query_rows<std::string, std::optional<std::string>>(
                                      "SELECT name,endpoint FROM recipients WHERE a=?1 AND entry=?2 ORDER BY "
                                      "role DESC,ordinal LIMIT 32",
                                      a, id)));
    DraftRow row;
    for (const auto& [name, address] : recipients) {
      row.to.push_back(text::best_name(name, address ? std::optional<std::string_view>(*address) : std::nullopt));
    }
    row.preview = draft_preview(preview);
    row.account = std::move(a);
    row.id = std::move(id);
    row.subject = std::move(title);
    row.conversation = std::move(conversation);
    row.date = date_ms;
    out.push_back(std::move(row));
  }
  return {};
}

}  // namespace

Result<std::vector<DraftRow>> queries::Queries::draft_rows(std::optional<std::string_view> account, std::uint64_t limit) {
  std::vector<DraftRow> rows;
  ORVEL_TRY_ASSIGN(const SchemaFacts* schema, facts());
  ORVEL_TRY(local_rows(conn_, *schema, account, rows));
  ORVEL_TRY(server_rows(conn_, account, limit, rows));
  std::stable_sort(rows.begin(), rows.end(), [](const DraftRow& x, const DraftRow& y) {
    if (x.date != y.date) return x.date > y.date;
    return x.id < y.id;
  });
  if (rows.size() > limit) rows.resize(static_cast<std::size_t>(limit));
  return rows;
}

}  // namespace orvel_store
