// The people search that completes recipients: from what the person has typed
// so far, a short list of correspondents, best first. People written to come
// first, then those written to often lately, then those seen most recently.
// Reads only the correspondents index and a few mailbox tables.

#include <algorithm>
#include <array>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "orvel_api/mail_card.hpp"
#include "orvel_core/time.hpp"
#include "orvel_core/unicode.hpp"
#include "orvel_store/people.hpp"
#include "orvel_store/search/searcher.hpp"
#include "orvel_store/store.hpp"
#include "orvel_text/ascii.hpp"

namespace orvel_store {

namespace people {

namespace {

constexpr std::int64_t kSearchDayMs = 86400000;
constexpr std::int64_t kWindowDays = 90;
constexpr std::size_t kQueryTooLong = 513;
constexpr std::uint64_t kMostHits = 32;
// What one account gives before the term index is asked instead.
constexpr std::int64_t kTypedCandidates = 64;
constexpr std::string_view kAfterEveryChar = "\xF4\x8F\xBF\xBF";  // U+10FFFF

using orvel_api::mail::PersonHit;

// The five columns `hit` reads; the window's first day is parameter 9.
constexpr std::string_view kHitColumns =
    "SELECT p.name,p.address,p.written,p.last_ms,(SELECT coalesce(sum(n),0) FROM correspondent_sent s "
    "WHERE (s.a,s.address)=(p.a,p.address) AND s.day>=?9)";
constexpr std::string_view kRank = " ORDER BY p.written DESC,p.last_ms DESC,p.address LIMIT ?2";

std::string ranked_sql() { return std::string(kHitColumns) + " FROM correspondent p WHERE p.a=?1" + std::string(kRank); }

// Both term ranges through the term index, each address once; only the
// people found are then read.
std::string by_term_sql() {
  return std::string(kHitColumns) +
         " FROM (SELECT address FROM correspondent_term INDEXED BY correspondent_match WHERE a=?1 AND term>=?3 AND "
         "term<?4 UNION SELECT address FROM correspondent_term INDEXED BY correspondent_match WHERE a=?1 AND "
         "term>=?5 AND term<?6) t CROSS JOIN correspondent p ON (p.a,p.address)=(?1,t.address)" +
         std::string(kRank);
}

constexpr std::string_view kBulkSql =
    "SELECT EXISTS(SELECT 1 FROM entries e JOIN mail_signals s ON (s.a,s.entry)=(e.a,e.id) WHERE e.a=?1 AND "
    "e.endpoint=?2 COLLATE NOCASE AND s.bits&46) OR EXISTS(SELECT 1 FROM entries e JOIN memberships m ON "
    "(m.a,m.entry)=(e.a,e.id) WHERE e.a=?1 AND e.endpoint=?2 COLLATE NOCASE AND "
    "m.box=?1||':g:l:CATEGORY_PROMOTIONS')";

struct Typed {
  std::string q;  // trimmed and lower-cased
  std::string f;  // q folded
};

Result<std::vector<PersonHit>> read_hits(Statement& st) {
  std::vector<PersonHit> out;
  for (;;) {
    ORVEL_TRY_ASSIGN(auto more, st.step());
    if (!more) return out;
    ORVEL_TRY_ASSIGN(auto h, hit(st));
    out.push_back(std::move(h));
  }
}

Result<std::vector<PersonHit>> ranked(Connection& conn, std::string_view account, std::int64_t rows,
                                      std::int64_t first_day) {
  ORVEL_TRY_ASSIGN(auto st, conn.prepare(ranked_sql()));
  ORVEL_TRY(st.bind(1, account));
  ORVEL_TRY(st.bind(2, rows));
  ORVEL_TRY(st.bind(9, first_day));
  return read_hits(st);
}

Result<std::vector<PersonHit>> by_term(Connection& conn, std::string_view account, const Typed& t,
                                       std::int64_t rows, std::int64_t first_day) {
  ORVEL_TRY_ASSIGN(auto st, conn.prepare(by_term_sql()));
  ORVEL_TRY(st.bind(1, account));
  ORVEL_TRY(st.bind(2, rows));
  ORVEL_TRY(st.bind(3, t.q));
  ORVEL_TRY(st.bind(4, t.q + std::string(kAfterEveryChar)));
  ORVEL_TRY(st.bind(5, t.f));
  ORVEL_TRY(st.bind(6, t.f + std::string(kAfterEveryChar)));
  ORVEL_TRY(st.bind(9, first_day));
  return read_hits(st);
}

bool matches(const PersonHit& h, const Typed& t) {
  for (const auto& term : terms(h.name, h.address)) {
    if (term.starts_with(t.q) || term.starts_with(t.f)) return true;
  }
  return false;
}

// A failed look counts as no bulk mail: the person is still offered.
bool sends_bulk(Connection& conn, std::string_view account, std::string_view address) {
  auto bulk = conn.query_one<bool>(kBulkSql, account, address);
  return bulk && *bulk;
}

// Ranks by written to, recent sends, then the latest contact.
auto standing(const PersonHit& h) { return std::tuple(h.written_to, h.written_recently, h.last_seen_ms); }

std::int64_t window_first_day() {
  const std::int64_t now = std::max<std::int64_t>(orvel_core::time::now_ms(), 0);
  return now / kSearchDayMs - kWindowDays;
}

}  // namespace

bool role_box(std::string_view address) {
  static constexpr std::array<std::string_view, 25> kRoles = {
      "hi",      "info",    "team",    "help",     "news",     "jobs",     "mail",    "shop",    "hello",
      "sales",   "admin",   "press",   "store",    "office",   "orders",   "support", "contact", "billing",
      "updates", "service", "careers", "feedback", "accounts", "receipts", "marketing"};
  std::string_view local = address.substr(0, address.find('@'));
  local = local.substr(0, local.find('+'));
  std::string key(local);
  for (char& ch : key) ch = orvel_text::ascii_lower(ch);
  return std::find(kRoles.begin(), kRoles.end(), key) != kRoles.end();
}

Result<PersonHit> hit(const Statement& row) {
  PersonHit h;
  ORVEL_TRY_ASSIGN(h.name, row.column<std::string>(0));
  ORVEL_TRY_ASSIGN(h.address, row.column<std::string>(1));
  ORVEL_TRY_ASSIGN(h.written_to, row.column<bool>(2));
  ORVEL_TRY_ASSIGN(h.last_seen_ms, row.column<std::int64_t>(3));
  auto sent = row.column<std::optional<std::int64_t>>(4);
  if (sent && *sent) h.written_recently = static_cast<std::uint32_t>(**sent);
  return h;
}

}  // namespace people

Result<std::vector<orvel_api::mail::PersonHit>> search::Searcher::people(std::optional<std::string_view> account,
                                                                         std::string_view query,
                                                                         std::uint64_t limit) {
  using orvel_api::mail::PersonHit;
  if (query.size() >= people::kQueryTooLong) return Err(Error(Error::Invalid{"recipient query too long"}));
  people::Typed typed;
  typed.q = people::lower(orvel_core::unicode::trim(query));
  typed.f = people::fold(typed.q);
  const std::size_t most = limit == 0 ? 1 : static_cast<std::size_t>(std::min(limit, people::kMostHits));
  const auto wanted = static_cast<std::int64_t>(most);

  std::vector<std::string> accounts;
  if (account) {
    accounts.emplace_back(*account);
  } else {
    ORVEL_TRY_ASSIGN(auto rows, conn_.query_rows<std::string>(
                                    "SELECT id FROM accounts WHERE kind!='synthetic' OR NOT EXISTS(SELECT 1 FROM "
                                    "accounts WHERE kind!='synthetic')"));
    for (auto& [id] : rows) accounts.push_back(std::move(id));
  }
  const std::int64_t first_day = people::window_first_day();

  std::map<std::string, PersonHit> best;
  for (const auto& a : accounts) {
    const bool typed_any = !typed.q.empty();
    ORVEL_TRY_ASSIGN(auto hits, people::ranked(conn_, a, typed_any ? people::kTypedCandidates : 4 * wanted, first_day));
    if (typed_any) {
      const bool capped = hits.size() == static_cast<std::size_t>(people::kTypedCandidates);
      std::erase_if(hits, [&](const PersonHit& h) { return !people::matches(h, typed); });
      // The account may hold further matches past the first candidates.
      if (capped && hits.size() < 2 * most) {
        ORVEL_TRY_ASSIGN(hits, people::by_term(conn_, a, typed, 4 * wanted, first_day));
      }
    }
    // Only the first `most` that pass are taken, so the bulk look stops there.
    std::size_t taken = 0;
    for (auto& h : hits) {
      if (taken == most) break;
      if (!h.written_to && (people::role_box(h.address) || people::sends_bulk(conn_, a, h.address))) continue;
      ++taken;
      auto [at, fresh] = best.try_emplace(h.address, h);
      if (!fresh && people::standing(h) > people::standing(at->second)) at->second = std::move(h);
    }
  }

  std::vector<PersonHit> out;
  out.reserve(best.size());
  for (auto& [address, h] : best) out.push_back(std::move(h));
  std::stable_sort(out.begin(), out.end(), [](const PersonHit& x, const PersonHit& y) {
    if (people::standing(x) != people::standing(y)) return people::standing(x) > people::standing(y);
    return x.address < y.address;
  });
  if (out.size() > most) out.resize(most);
  return out;
}

}  // namespace orvel_store
