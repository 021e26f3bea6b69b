// The reader's single-message and single-conversation reads: ready bodies,
// the Gmail focus, cut text, authenticated domain, markup facts, extra
// headers and the account's identities.

#include "orvel_store/reading/reader_reads.hpp"

#include <algorithm>
#include <string>

#include "orvel_api/reader_page.hpp"
#include "orvel_core/json/json.hpp"
#include "orvel_source/account_records.hpp"
#include "orvel_text/ascii.hpp"

namespace orvel_store {

namespace {
namespace reader_reads {

// A stored header list: a JSON array of texts.
Result<std::vector<std::string>> header_list(std::string_view text) {
  auto list = orvel_core::json::from_text<std::vector<std::string>>(text);
  if (!list) return Err(Error::Invalid{"invalid header list"});
  return std::move(*list);
}

}  // namespace reader_reads
}  // namespace

Result<std::uint64_t> reading::ReaderReads::reader_ready(std::string_view account,
                                                         std::string_view conversation) {
  return conn_.query_one<std::uint64_t>(
      "SELECT count(*) FROM entries e WHERE e.a=?1 AND e.conversation=?2 AND NOT EXISTS(SELECT 1 "
      "FROM parts p WHERE p.a=e.a AND p.entry=e.id AND p.downloadable AND p.original IS NULL)",
      account, conversation);
}

Result<std::optional<Focus>> reading::ReaderReads::google_focus(std::string_view account,
                                                                std::string_view conversation) {
  ORVEL_TRY_ASSIGN(auto focus, (conn_.query_rows<std::string, std::int64_t>(
                                   "SELECT id,date_ms FROM entries WHERE a=?1 AND conversation=?2 "
                                   "ORDER BY unread DESC,date_ms DESC,id DESC LIMIT 1",
                                   account, conversation)));
  if (focus.empty()) return std::optional<Focus>{};
  auto& [id, date] = focus.front();
  ORVEL_TRY_ASSIGN(auto boundary,
                   conn_.query_optional<std::string>(
                       "SELECT id FROM entries WHERE a=?1 AND conversation=?2 AND "
                       "(date_ms,id)<(?3,?4) ORDER BY date_ms DESC,id DESC LIMIT 1 OFFSET 15",
                       account, conversation, date, id));
  return std::optional<Focus>(Focus{std::move(id), std::move(boundary)});
}

Result<std::optional<orvel_api::reader::TextCut>> reading::ReaderReads::text_cut(
    std::string_view account, std::string_view entry) {
  ORVEL_TRY_ASSIGN(auto rows,
                   (conn_.query_rows<std::string, std::uint64_t, std::uint64_t>(
                       "SELECT p.id,length(cast(p.readable AS blob)),p.size FROM part_cut k JOIN "
                       "parts p ON (p.a,p.entry,p.id)=(k.a,k.entry,k.part) WHERE k.a=?1 AND "
                       "k.entry=?2 LIMIT 1",
                       account, entry)));
  if (rows.empty()) return std::optional<orvel_api::reader::TextCut>{};
  auto& [part, shown, total] = rows.front();
  return std::optional(orvel_api::reader::TextCut{std::move(part), shown, total});
}

Result<std::optional<std::string>> reading::ReaderReads::authenticated_domain(
    std::string_view account, std::string_view entry) {
  return conn_.query_optional<std::string>(
      "SELECT domain FROM mail_auth WHERE a=?1 AND entry=?2 AND domain!=''", account, entry);
}

Result<std::vector<MarkupFact>> reading::ReaderReads::markup(std::string_view account,
                                                             std::string_view entry) {
  ORVEL_TRY_ASSIGN(auto rows,
                   (conn_.query_rows<std::string, std::optional<std::string>,
                                     std::optional<std::string>, std::optional<std::string>>(
                       "SELECT kind,name,target,domain FROM mail_markup WHERE a=?1 AND entry=?2 "
                       "ORDER BY ord",
                       account, entry)));
  std::vector<MarkupFact> out;
  out.reserve(rows.size());
  for (auto& [kind, name, target, domain] : rows)
    out.push_back({std::move(kind), std::move(name), std::move(target), std::move(domain)});
  return out;
}

Result<orvel_api::reader::MessageHeaders> reading::ReaderReads::message_headers(
    std::string_view account, std::string_view entry) {
  ORVEL_TRY_ASSIGN(auto rows,
                   (conn_.query_rows<std::optional<std::string>, std::string,
                                     std::optional<std::string>, std::optional<std::string>>(
                       "SELECT nullif(mid,''),reply_to,unsub,delivered_to FROM compose_headers "
                       "WHERE a=?1 AND entry=?2",
                       account, entry)));
  orvel_api::reader::MessageHeaders out;
  if (rows.empty()) return out;
  auto& [mid, reply_to, unsub, delivered_to] = rows.front();
  if (mid) {
    std::string_view id = *mid;
    while (!id.empty() && (id.front() == '<' || id.front() == '>')) id.remove_prefix(1);
    while (!id.empty() && (id.back() == '<' || id.back() == '>')) id.remove_suffix(1);
    out.message_id_header = "<" + std::string(id) + ">";
  }
  if (!reply_to.empty()) {
    ORVEL_TRY_ASSIGN(out.reply_to, reader_reads::header_list(reply_to));
  }
  out.list_unsubscribe = std::move(unsub);
  if (delivered_to) {
    ORVEL_TRY_ASSIGN(auto list, reader_reads::header_list(*delivered_to));
    out.delivered_to = std::move(list);
  }
  return out;
}

Result<std::optional<std::string>> reading::ReaderReads::own_address(std::string_view account) {
  return conn_.query_one<std::optional<std::string>>("SELECT endpoint FROM accounts WHERE id=?1",
                                                     account);
}

reading::ReaderReads Store::reader_reads() { return reading::ReaderReads(*this, conn_); }

}  // namespace orvel_store
