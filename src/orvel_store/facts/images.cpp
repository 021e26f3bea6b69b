// The image permission table: senders and domains whose remote images show.

#include "orvel_store/facts/images.hpp"

#include "orvel_store/facts/mail_facts.hpp"
#include "orvel_store/projection/projection.hpp"

namespace orvel_store {

using orvel_core::Err;

namespace {

bool image_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

std::string_view image_trim(std::string_view s) {
  while (!s.empty() && image_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && image_space(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

namespace images {

std::optional<std::string> normalize(std::string_view sender) {
  std::string_view s = image_trim(sender);
  // "Name <a@b.c>": the address inside the last angle brackets.
  if (const auto close = s.rfind('>'); close != std::string_view::npos) {
    if (const auto open = s.rfind('<', close); open != std::string_view::npos)
      s = image_trim(s.substr(open + 1, close - open - 1));
  }
  if (s.empty() || s.size() > 320) return std::nullopt;
  std::string out;
  out.reserve(s.size() + 1);
  for (char c : s) {
    if (image_space(c)) return std::nullopt;
    out += c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  }
  const auto at = out.rfind('@');
  const std::string_view domain = at == std::string::npos ? std::string_view(out) : std::string_view(out).substr(at + 1);
  if (domain.find('.') == std::string_view::npos || domain.front() == '.' || domain.back() == '.') return std::nullopt;
  if (at == std::string::npos) return "@" + out;
  return out;  // an address, or "@domain" as given
}

namespace {

// The candidate columns of entries `e`, and the stored HTML body they need.
constexpr std::string_view kCandidateColumns =
    "SELECT e.a,e.conversation,e.id,e.date_ms,e.author,e.endpoint,e.preview FROM entries e WHERE "
    "EXISTS(SELECT 1 FROM parts p WHERE (p.a,p.entry)=(e.a,e.id) AND p.mime='text/html' AND "
    "p.filename IS NULL AND p.original IS NOT NULL) ";

Result<std::vector<PrefetchCandidate>> candidates(Statement& st) {
  std::vector<PrefetchCandidate> out;
  for (;;) {
    ORVEL_TRY_ASSIGN(auto has, st.step());
    if (!has) break;
    PrefetchCandidate c;
    ORVEL_TRY_ASSIGN(c.account, st.column<std::string>(0));
    ORVEL_TRY_ASSIGN(c.conversation, st.column<std::string>(1));
    ORVEL_TRY_ASSIGN(c.message, st.column<std::string>(2));
    ORVEL_TRY_ASSIGN(c.date_ms, st.column<std::int64_t>(3));
    ORVEL_TRY_ASSIGN(c.author, st.column<std::string>(4));
    ORVEL_TRY_ASSIGN(c.endpoint, st.column<std::optional<std::string>>(5));
    ORVEL_TRY_ASSIGN(c.preview, st.column<std::string>(6));
    out.push_back(std::move(c));
  }
  return out;
}

}  // namespace

Result<std::vector<PrefetchCandidate>> image_prefetch_candidates(Connection& conn, std::int64_t since_ms,
                                                                 std::int64_t limit) {
  static const std::string sql =
      std::string(kCandidateColumns) +
      "AND e.date_ms>=?1 "
      "AND EXISTS(SELECT 1 FROM memberships m JOIN collections b ON (b.a,b.id)=(m.a,m.box) "
      "WHERE (m.a,m.entry)=(e.a,e.id) AND b.role='inbox') "
      "AND NOT EXISTS(SELECT 1 FROM memberships m JOIN collections b ON (b.a,b.id)=(m.a,m.box) "
      "WHERE (m.a,m.entry)=(e.a,e.id) AND b.role IN ('junk','trash','drafts')) "
      "AND NOT EXISTS(SELECT 1 FROM collections b WHERE b.a=e.a AND b.role IN ('junk','trash') AND " +
      projection::write_latest_expr("e.a", "e.id", "'box:'||b.id") +
      ") ORDER BY e.unread DESC,e.date_ms DESC,e.id DESC LIMIT ?2";
  ORVEL_TRY_ASSIGN(auto st, conn.prepare(sql));
  ORVEL_TRY(st.bind_all(since_ms, limit));
  return candidates(st);
}

Result<std::vector<PrefetchCandidate>> arrival_image_candidate(Connection& conn, std::string_view account,
                                                               std::string_view message) {
  static const std::string sql = std::string(kCandidateColumns) + "AND e.a=?1 AND e.id=?2";
  ORVEL_TRY_ASSIGN(auto st, conn.prepare(sql));
  ORVEL_TRY(st.bind_all(account, message));
  return candidates(st);
}

}  // namespace images

namespace {

Result<std::string> image_sender_key(std::string_view sender) {
  auto key = images::normalize(sender);
  if (!key) return Err(Error(Error::Invalid{orvel_domain::statics::Kept("not an address or domain")}));
  return std::move(*key);
}

}  // namespace

Result<std::vector<orvel_api::mail::ImageSender>> facts::MailFacts::image_senders() {
  ORVEL_TRY_ASSIGN(auto rows, (conn_.query_rows<std::string, std::optional<std::string>, std::int64_t>(
                                  "SELECT sender,account,added_ms FROM image_sender ORDER BY added_ms DESC,sender")));
  std::vector<orvel_api::mail::ImageSender> out;
  out.reserve(rows.size());
  for (auto& [sender, account, added] : rows) out.push_back({std::move(sender), std::move(account), added});
  return out;
}

Result<orvel_api::mail::ImageSender> facts::MailFacts::allow_images(std::string_view sender,
                                                         const std::optional<std::string>& account,
                                                         std::int64_t added_ms) {
  ORVEL_TRY_ASSIGN(auto key, image_sender_key(sender));
  ORVEL_TRY(conn_.execute(
      "INSERT INTO image_sender VALUES(?1,?2,?3) ON CONFLICT(sender) DO UPDATE SET "
      "account=excluded.account,added_ms=excluded.added_ms",
      key, account, added_ms));
  return orvel_api::mail::ImageSender{std::move(key), account, added_ms};
}

Result<std::optional<orvel_api::mail::ImageSender>> facts::MailFacts::forbid_images(std::string_view sender) {
  ORVEL_TRY_ASSIGN(auto key, image_sender_key(sender));
  ORVEL_TRY_ASSIGN(auto row, (conn_.query_rows<std::optional<std::string>, std::int64_t>(
                                 "SELECT account,added_ms FROM image_sender WHERE sender=?1", key)));
  ORVEL_TRY(conn_.execute("DELETE FROM image_sender WHERE sender=?1", key));
  if (row.empty()) return std::optional<orvel_api::mail::ImageSender>{};
  auto& [account, added] = row.front();
  return std::optional<orvel_api::mail::ImageSender>{{std::move(key), std::move(account), added}};
}

}  // namespace orvel_store
