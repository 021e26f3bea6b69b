// The writing context: the person's own words of a message, capped texts,
// the candidate query for examples of the person's writing, and the store
// operations that gather a conversation's context and such examples.

#include "orvel_store/knowing/writing.hpp"

#include <algorithm>
#include <set>

#include "orvel_core/json/json.hpp"
#include "orvel_core/unicode.hpp"
#include "orvel_store/accounts/account_book.hpp"
#include "orvel_store/knowing/knowledge.hpp"
#include "orvel_store/projection/cards.hpp"
#include "orvel_store/projection/projection.hpp"
#include "orvel_store/reading/reader_reads.hpp"
#include "orvel_store/search.hpp"
#include "orvel_store/store.hpp"
#include "orvel_text/ascii.hpp"
#include "orvel_text/utf8.hpp"

namespace orvel_store {

namespace writing {

namespace {

namespace uc = orvel_core::unicode;

std::string_view trimmed_line(std::string_view line) { return uc::trim(line); }

// Whether `lines[i]` starts quoted earlier mail.
bool cuts(const std::vector<std::string_view>& lines, std::size_t i) {
  const std::string_view line = trimmed_line(lines[i]);
  if (line.size() < 3) return false;
  const auto next = [&](std::size_t k) -> std::string_view {
    return i + k < lines.size() ? trimmed_line(lines[i + k]) : std::string_view();
  };
  if (line.starts_with("On ")) {
    if (line.ends_with("wrote:")) return true;
    // An attribution wrapped over two lines.
    const std::string_view after = next(1);
    if (after.size() >= 6 && after.ends_with("wrote:")) return true;
  }
  if (orvel_text::ascii_iequals(line, "-----Original Message-----")) return true;
  if (line.size() >= 10 && line.find_first_not_of('_') == std::string_view::npos) return true;
  if (line.size() >= 6 && line.starts_with("From: ")) {
    for (std::size_t k = 1; k <= 3; ++k) {
      const std::string_view header = next(k);
      if (header.size() >= 6 && (header.starts_with("Sent: ") || header.starts_with("Date: "))) return true;
    }
  }
  return false;
}

constexpr std::string_view kStopWords[] = {"about", "would", "there", "their", "that", "this", "with", "from",
                                           "have",  "your",  "what",  "when",  "will", "just", "they", "them",
                                           "were",  "been",  "into",  "than",  "then", "also", "here", "some"};

}  // namespace

std::string own_words(std::string_view text) {
  std::string unix_text;
  unix_text.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    unix_text += text[i];
  }
  std::vector<std::string_view> lines;
  for (std::size_t start = 0;;) {
    const std::size_t end = unix_text.find('\n', start);
    lines.push_back(std::string_view(unix_text).substr(start, end == std::string::npos ? end : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  std::size_t keep = lines.size();
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (cuts(lines, i)) {
      keep = i;
      break;
    }
  }
  lines.resize(keep);
  while (!lines.empty() && (trimmed_line(lines.back()).empty() || lines.back().starts_with('>'))) lines.pop_back();
  for (std::size_t i = lines.size(); i-- > 0;) {
    if (lines[i] == "--" || lines[i] == "-- ") {
      lines.resize(i);
      break;
    }
  }
  std::string joined;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) joined += '\n';
    joined += lines[i];
  }
  return std::string(uc::trim(joined));
}

std::string preview_words(std::string_view preview) {
  const std::string_view text = uc::trim(preview);
  std::size_t cut = text.size();
  if (const std::size_t wrote = text.find(" wrote:"); wrote != std::string_view::npos) {
    if (const std::size_t on = text.substr(0, wrote).rfind("On "); on != std::string_view::npos) cut = on;
  }
  if (const std::size_t original = text.find("-----Original Message-----"); original != std::string_view::npos)
    cut = std::min(cut, original);
  if (const std::size_t from = text.find("From: "); from != std::string_view::npos) {
    const std::string_view after = text.substr(from + 6);
    if (after.find(" Sent: ") != std::string_view::npos || after.find(" Date: ") != std::string_view::npos)
      cut = std::min(cut, from);
  }
  return own_words(text.substr(0, cut));
}

std::string capped(std::string_view text, std::size_t max) {
  if (text.size() <= max) return std::string(text);
  std::size_t end = max;
  while (end > 0 && !uc::is_boundary(text, end)) --end;
  std::string_view head = text.substr(0, end);
  // The start of the last whitespace character before the boundary.
  std::optional<std::size_t> space;
  for (std::size_t i = 0; i < head.size();) {
    const auto d = uc::decode(head, i);
    if (uc::is_white_space(d.c)) space = i;
    i += d.len;
  }
  if (space) head = uc::trim_end(head.substr(0, *space));
  std::string out(head);
  out += "\u2026";
  return out;
}

std::optional<std::string> search_expr(std::string_view text) {
  std::vector<std::string> kept;
  const auto take = [&](std::string_view word) {
    if (kept.size() >= 8 || word.empty()) return;
    std::string lower = search::lowercase(word);
    if (uc::count_chars(lower) < 4) return;
    if (std::find(std::begin(kStopWords), std::end(kStopWords), lower) != std::end(kStopWords)) return;
    if (std::find(kept.begin(), kept.end(), lower) != kept.end()) return;
    kept.push_back(std::move(lower));
  };
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size();) {
    const auto d = uc::decode(text, i);
    if (!uc::is_alphanumeric(d.c)) {
      take(text.substr(start, i - start));
      start = i + d.len;
    }
    i += d.len;
  }
  take(text.substr(start));
  if (kept.empty()) return std::nullopt;
  // Words hold letters and digits only, so the quotes need no escaping.
  std::string expr;
  for (const auto& word : kept) {
    if (!expr.empty()) expr += " OR ";
    expr += '"' + word + '"';
  }
  return expr;
}

std::string candidates(bool sent, bool hits, std::string_view extra, std::string_view order) {
  std::string sql =
      "SELECT e.id,coalesce(h.subject,c.title,''),coalesce(e.preview,'') FROM ";
  if (sent && !hits) {
    sql += "collections b INDEXED BY by_role JOIN memberships m INDEXED BY in_scope ON (m.box,m.a)=(b.id,b.a) "
           "JOIN entries e ON (e.a,e.id)=(m.a,m.entry)";
  } else if (sent) {
    sql += "hit CROSS JOIN entries e ON e.row_id=hit.row JOIN memberships m ON (m.a,m.entry)=(e.a,e.id) "
           "JOIN collections b ON (b.a,b.id)=(m.a,m.box)";
  } else if (hits) {
    sql += "hit CROSS JOIN entries e ON e.row_id=hit.row";
  } else {
    sql += "entries e";
  }
  sql += " LEFT JOIN compose_headers h ON (h.a,h.entry)=(e.a,e.id) LEFT JOIN conversations c ON "
         "(c.a,c.id)=(e.a,e.conversation) WHERE ";
  sql += sent ? "b.a=?1 AND b.role='sent'"
              : "e.a=?1 AND lower(e.endpoint) IN (SELECT lower(value) FROM json_each(?3))";
  sql += " AND (?2 IS NULL OR e.conversation IS NOT ?2) AND NOT " + projection::draft("e") +
         " AND (trim(e.preview)!='' OR EXISTS(SELECT 1 FROM parts p WHERE (p.a,p.entry)=(e.a,e.id) AND "
         "p.filename IS NULL AND p.readable IS NOT NULL)) AND NOT EXISTS(SELECT 1 FROM memberships jm JOIN "
         "collections jb ON (jb.a,jb.id)=(jm.a,jm.box) WHERE (jm.a,jm.entry)=(e.a,e.id) AND jb.role IN "
         "('junk','trash'))";
  sql += extra;
  sql += " ORDER BY ";
  sql += order;
  sql += " LIMIT 400";
  return sql;
}

Result<Candidate> candidate(const Statement& row) {
  ORVEL_TRY_ASSIGN(auto r, (row.row<std::string, std::string, std::string>()));
  auto& [id, subject, preview] = r;
  return Candidate{std::move(id), std::move(subject), std::move(preview)};
}

Result<std::string> json_list(const std::vector<std::string>& texts) {
  // Texts that are not UTF-8 cannot be written as JSON strings.
  for (const auto& t : texts)
    if (!orvel_text::valid_utf8(t)) return Err(Error::Invalid{"invalid addresses"});
  return orvel_core::json::to_text(texts);
}

std::string readable(std::string_view alias, std::size_t chars) {
  std::string sql = "(SELECT substr(p.readable,1," + std::to_string(chars) + ") FROM parts p WHERE (p.a,p.entry)=(";
  sql += alias;
  sql += ".a,";
  sql += alias;
  sql += ".id) AND p.filename IS NULL AND p.readable IS NOT NULL ORDER BY lower(p.mime)!='text/plain',p.id "
         "LIMIT 1)";
  return sql;
}

}  // namespace writing

namespace {

constexpr std::size_t kSaidBytes = 4000;
constexpr std::size_t kExampleBytes = 1500;
constexpr std::size_t kContextBytes = 16000;
constexpr std::size_t kBodyChars = 20000;
constexpr std::size_t kExampleChars = 20;

// The account's own addresses trimmed and lowercased, empty ones dropped.
Result<std::vector<std::string>> normalised_own(Store& store, std::string_view account) {
  ORVEL_TRY_ASSIGN(auto raw, store.reader_reads().own_addresses(account));
  std::vector<std::string> out;
  for (const auto& a : raw) {
    std::string n = search::lowercase(orvel_core::unicode::trim(a));
    if (!n.empty() && std::find(out.begin(), out.end(), n) == out.end()) out.push_back(std::move(n));
  }
  return out;
}

bool among(const std::vector<std::string>& own, std::string_view address) {
  const std::string n = search::lowercase(orvel_core::unicode::trim(address));
  return std::find(own.begin(), own.end(), n) != own.end();
}

}  // namespace

Result<writing::Context> knowing::Knowledge::writing_context(std::string_view account, std::string_view conversation,
                                                std::optional<std::string_view> anchor) {
  writing::Context out;
  ORVEL_TRY_ASSIGN(const auto own, normalised_own(store_, account));
  ORVEL_TRY_ASSIGN(const std::string own_list, writing::json_list(own));
  ORVEL_TRY_ASSIGN(auto endpoint, conn_.query_optional<std::optional<std::string>>(
                                      "SELECT endpoint FROM accounts WHERE id=?1", account));
  if (endpoint && *endpoint && !orvel_core::unicode::trim(**endpoint).empty())
    out.address = std::move(**endpoint);
  else if (!own.empty())
    out.address = own.front();
  static const std::string name_sql =
      "SELECT e.author FROM entries e WHERE e.a=?1 AND lower(trim(e.endpoint)) IN (SELECT value FROM "
      "json_each(?2)) AND trim(e.author)!='' AND NOT " +
      projection::draft("e") + " ORDER BY e.date_ms DESC,e.id DESC LIMIT 1";
  ORVEL_TRY_ASSIGN(auto name, conn_.query_optional<std::string>(name_sql, account, own_list));
  if (name) out.name = std::move(*name);

  std::optional<std::int64_t> anchor_date;
  std::optional<std::string> anchor_id;
  if (anchor) {
    ORVEL_TRY_ASSIGN(auto at, (conn_.query_rows<std::int64_t, std::string>(
                                  "SELECT date_ms,id FROM entries WHERE a=?1 AND conversation=?2 AND id=?3", account,
                                  conversation, *anchor)));
    if (!at.empty()) {
      anchor_date = std::get<0>(at.front());
      anchor_id = std::move(std::get<1>(at.front()));
    }
  }
  static const std::string said_sql =
      "SELECT e.id,e.author,e.endpoint,e.date_ms,coalesce(" + writing::readable("e", kBodyChars) +
      ",e.preview) FROM entries e WHERE e.a=?1 AND e.conversation=?2 AND NOT " + projection::draft("e") +
      " AND (?3 IS NULL OR e.date_ms<?3 OR (e.date_ms=?3 AND e.id<=?4)) ORDER BY e.date_ms DESC,e.id DESC LIMIT 8";
  ORVEL_TRY_ASSIGN(auto rows, (conn_.query_rows<std::string, std::string, std::optional<std::string>, std::int64_t,
                                                std::string>(said_sql, account, conversation, anchor_date,
                                                             anchor_id)));
  std::optional<std::string> newest;
  if (!rows.empty()) newest = std::get<0>(rows.front());
  for (auto it = rows.rbegin(); it != rows.rend(); ++it) {
    auto& [id, author, address, date_ms, text] = *it;
    writing::Said said;
    said.endpoint = address.value_or("");
    said.mine = among(own, said.endpoint);
    said.text = writing::capped(writing::own_words(text), kSaidBytes);
    said.author = std::move(author);
    said.date_ms = date_ms;
    out.said.push_back(std::move(said));
  }
  std::size_t total = 0;
  for (const auto& s : out.said) total += s.text.size();
  while (out.said.size() >= 2 && total > kContextBytes) {
    total -= out.said.front().text.size();
    out.said.erase(out.said.begin());
  }

  std::optional<std::string> subject;
  if (newest) {
    ORVEL_TRY_ASSIGN(subject, conn_.query_optional<std::string>(
                                  "SELECT subject FROM compose_headers WHERE a=?1 AND entry=?2", account, *newest));
  }
  if (!subject) {
    ORVEL_TRY_ASSIGN(subject, conn_.query_optional<std::string>(
                                  "SELECT title FROM conversations WHERE a=?1 AND id=?2", account, conversation));
  }
  out.subject = subject.value_or("");
  if (newest) {
    ORVEL_TRY_ASSIGN(auto to, (conn_.query_rows<std::string, std::string>(
                                  "SELECT role,endpoint FROM recipients WHERE a=?1 AND entry=?2 AND role IN "
                                  "('to','cc') AND endpoint IS NOT NULL ORDER BY ordinal",
                                  account, *newest)));
    for (auto& [role, address] : to) (role == "to" ? out.to : out.cc).push_back(std::move(address));
  }
  ORVEL_TRY_ASSIGN(auto identities, store_.account_book().identities(account));
  for (auto& identity : identities) {
    if (orvel_text::ascii_iequals(identity.address, out.address)) {
      out.identity = std::move(identity);
      break;
    }
  }
  return out;
}

Result<void> knowing::Knowledge::keep_examples(std::string_view account, const std::vector<writing::Candidate>& candidates,
                                  std::size_t wanted,
                                  std::set<std::string, std::less<>>& seen, std::vector<writing::Example>& examples) {
  static const std::string body_sql = "SELECT " + writing::readable("e", kBodyChars) +
                                      " FROM entries e WHERE e.a=?1 AND e.id=?2";
  for (const auto& c : candidates) {
    if (examples.size() >= wanted) break;
    if (!seen.insert(c.id).second) continue;
    ORVEL_TRY_ASSIGN(auto body, conn_.query_optional<std::optional<std::string>>(body_sql, account, c.id));
    const bool blank = !body || !*body || orvel_core::unicode::trim(**body).empty();
    std::string words = blank ? writing::preview_words(c.preview) : writing::own_words(**body);
    if (orvel_core::unicode::count_chars(words) < kExampleChars) continue;
    ORVEL_TRY_ASSIGN(auto to, (conn_.query_rows<std::string, std::optional<std::string>>(
                                  "SELECT name,endpoint FROM recipients WHERE a=?1 AND entry=?2 AND role='to' "
                                  "ORDER BY ordinal LIMIT 1",
                                  account, c.id)));
    writing::Example e;
    e.subject = c.subject;
    if (!to.empty()) {
      e.name = std::move(std::get<0>(to.front()));
      e.address = std::move(std::get<1>(to.front()));
    }
    e.text = writing::capped(words, kExampleBytes);
    examples.push_back(std::move(e));
  }
  return {};
}

Result<std::vector<writing::Example>> knowing::Knowledge::style_examples(std::string_view account,
                                                            std::optional<std::string_view> leave_out,
                                                            const std::vector<std::string>& recipients,
                                                            std::string_view text, std::size_t wanted) {
  std::vector<writing::Example> examples;
  if (wanted == 0) return examples;
  ORVEL_TRY_ASSIGN(const auto own, normalised_own(store_, account));
  ORVEL_TRY_ASSIGN(const std::string own_list, writing::json_list(own));
  std::vector<std::string> to;
  for (const auto& r : recipients) {
    std::string n = search::lowercase(orvel_core::unicode::trim(r));
    if (!n.empty()) to.push_back(std::move(n));
  }
  ORVEL_TRY_ASSIGN(const std::string to_list, writing::json_list(to));
  ORVEL_TRY_ASSIGN(const bool sent, conn_.query_one<bool>(
                                        "SELECT EXISTS(SELECT 1 FROM collections WHERE a=?1 AND role='sent')", account));
  std::set<std::string, std::less<>> seen;

  // One pass: its statement, bound with the parameters it names.
  const auto pass = [&](const std::string& sql, std::optional<std::string_view> fourth) -> Result<void> {
    ORVEL_TRY_ASSIGN(auto st, conn_.prepare(sql));
    const int count = sqlite3_bind_parameter_count(st.get());
    ORVEL_TRY(st.bind(1, account));
    ORVEL_TRY(st.bind(2, leave_out));
    if (count >= 3) ORVEL_TRY(st.bind(3, own_list));
    if (fourth) ORVEL_TRY(st.bind(4, *fourth));
    std::vector<writing::Candidate> found;
    for (;;) {
      ORVEL_TRY_ASSIGN(auto has, st.step());
      if (!has) break;
      ORVEL_TRY_ASSIGN(auto c, writing::candidate(st));
      found.push_back(std::move(c));
    }
    return keep_examples(account, found, wanted, seen, examples);
  };
  // ?3 (the own addresses) is bound only where the statement counts it: the
  // sent form names it only when a fourth parameter follows.
  const std::string newest_first = "e.date_ms DESC,e.id DESC";
  if (!to.empty()) {
    ORVEL_TRY(pass(writing::candidates(sent, false,
                                       " AND EXISTS(SELECT 1 FROM recipients r WHERE (r.a,r.entry)=(e.a,e.id) AND "
                                       "lower(r.endpoint) IN (SELECT value FROM json_each(?4)))",
                                       newest_first),
                   to_list));
  }
  if (examples.size() < wanted) {
    const auto expr = writing::search_expr(text);
    ORVEL_TRY_ASSIGN(const SchemaFacts* schema, facts());
    if (expr && schema->mail_fts) {
      const std::string hit =
          "WITH hit(row,rank) AS MATERIALIZED (SELECT rowid,bm25(mail_fts,40,8,30,1) FROM mail_fts WHERE mail_fts "
          "MATCH ?4 ORDER BY 2 LIMIT 200) ";
      ORVEL_TRY(pass(hit + writing::candidates(sent, true, "", "hit.rank"), *expr));
    }
  }
  if (examples.size() < wanted) {
    ORVEL_TRY(pass(writing::candidates(sent, false, "",
                                       "(lower(substr(coalesce(h.subject,c.title,''),1,3))='re:' OR EXISTS(SELECT 1 "
                                       "FROM entries o WHERE (o.a,o.conversation)=(e.a,e.conversation) AND "
                                       "o.id!=e.id)) DESC," +
                                           newest_first),
                   std::nullopt));
  }
  return examples;
}

Result<std::optional<std::string>> knowing::Knowledge::invites_reply(std::string_view account, std::string_view conversation) {
  using Out = std::optional<std::string>;
  constexpr std::int64_t kNoReplyBit = 4;
  static const std::string newest_sql =
      "SELECT e.id,e.endpoint,coalesce(" + writing::readable("e", kBodyChars) +
      ",e.preview) FROM entries e WHERE e.a=?1 AND e.conversation=?2 AND NOT " + projection::draft("e") +
      " ORDER BY e.date_ms DESC,e.id DESC LIMIT 1";
  ORVEL_TRY_ASSIGN(auto newest, (conn_.query_rows<std::string, std::optional<std::string>, std::string>(
                                    newest_sql, account, conversation)));
  if (newest.empty()) return Out{};
  auto& [id, address, text] = newest.front();
  ORVEL_TRY_ASSIGN(const auto own, normalised_own(store_, account));
  if (address && among(own, *address)) return Out{};
  ORVEL_TRY_ASSIGN(const bool binned,
                   conn_.query_one<bool>("SELECT EXISTS(SELECT 1 FROM memberships m JOIN collections b ON "
                                         "(b.a,b.id)=(m.a,m.box) WHERE m.a=?1 AND m.entry=?2 AND b.role IN "
                                         "('junk','trash'))",
                                         account, id));
  if (binned) return Out{};
  ORVEL_TRY_ASSIGN(const std::string own_list, writing::json_list(own));
  ORVEL_TRY_ASSIGN(const bool to_me,
                   conn_.query_one<bool>("SELECT EXISTS(SELECT 1 FROM recipients WHERE a=?1 AND entry=?2 AND "
                                         "role='to' AND lower(trim(endpoint)) IN (SELECT value FROM json_each(?3)))",
                                         account, id, own_list));
  if (!to_me) return Out{};
  ORVEL_TRY_ASSIGN(auto automated, projection::automated(store_, account, id, address));
  if (automated) return Out{};
  ORVEL_TRY_ASSIGN(auto bits, conn_.query_optional<std::int64_t>(
                                  "SELECT bits FROM mail_signals WHERE a=?1 AND entry=?2", account, id));
  if (bits && (*bits & kNoReplyBit) != 0) return Out{};
  const std::string words = writing::own_words(text);
  const std::size_t chars = orvel_core::unicode::count_chars(words);
  if (chars < 2 || chars > 1500 || words.find('?') == std::string::npos) return Out{};
  return Out(std::move(id));
}

}  // namespace orvel_store
