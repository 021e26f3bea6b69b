// The store's search of a scope: the filters of a parsed search as SQL
// conditions on messages, the full-text match, and the order of the hits.
// Every value reaches SQL as a bound parameter; the statement text is made
// only of fixed pieces and parameter numbers.

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <variant>

#include "orvel_core/json/writer.hpp"
#include "orvel_core/time.hpp"
#include "orvel_core/unicode.hpp"
#include "orvel_store/cli_queries.hpp"
#include "orvel_store/column_view.hpp"
#include "orvel_store/intent.hpp"
#include "orvel_store/key_set.hpp"
#include "orvel_store/knowing/knowledge.hpp"
#include "orvel_store/projection/projection.hpp"
#include "orvel_store/projection/read_model.hpp"
#include "orvel_store/search.hpp"
#include "orvel_store/search/search_match.hpp"
#include "orvel_store/search/searcher.hpp"
#include "orvel_store/search/sized_bm25.hpp"
#include "orvel_store/search_rows.hpp"
#include "orvel_store/store.hpp"

namespace orvel_store {

namespace {

using search::Filters;
using search::Found;
using search::Hit;
using search::Parsed;
using search::Rejected;

// A search keeps at most this many conversations.
constexpr std::uint64_t kKept = 1000;

// Words found in this many indexed messages are listed newest first through
// the scope's own listing rather than scored message by message.
constexpr std::uint64_t kCommon = 5000;

// The standard roles a mailbox keyword may name instead of a mailbox.
constexpr std::string_view kRoleWords[] = {"inbox", "archive", "all", "trash", "drafts",
                                           "flagged", "junk", "sent", "important"};

// A statement under construction: its conditions and their bound values.
class SearchSql {
 public:
  using Value = std::variant<std::int64_t, std::string>;

  // The parameter ("?N") of a new bound value.
  std::string param(Value v) {
    args_.push_back(std::move(v));
    return "?" + std::to_string(args_.size());
  }
  void where(std::string condition) {
    where_ += " AND ";
    where_ += condition;
  }
  const std::string& conditions() const { return where_; }
  const std::vector<Value>& args() const { return args_; }

  Result<void> bind(Statement& st) const { return bind_first(st, args_.size()); }
  // Only ?1 and ?2, the scope and its window start, for a statement on the
  // scope alone.
  Result<void> bind_scope(Statement& st) const { return bind_first(st, 2); }

 private:
  Result<void> bind_first(Statement& st, std::size_t n) const {
    for (std::size_t i = 0; i < std::min(n, args_.size()); ++i) {
      const int at = static_cast<int>(i + 1);
      ORVEL_TRY(std::visit([&](const auto& v) { return st.bind(at, v); }, args_[i]));
    }
    return {};
  }

  std::vector<Value> args_;
  std::string where_;
};

bool role_word(std::string_view name) {
  return std::find(std::begin(kRoleWords), std::end(kRoleWords), name) != std::end(kRoleWords);
}

// The filters as conditions on the message `e`; a mailbox name that matches
// no mailbox and no role is set aside as rejected. `waiting` gives the
// conversations of is:waiting and is:unanswered.
template <class Waiting>
Result<void> entry_filters(Connection& conn, const Filters& f, SearchSql& sql,
                           std::vector<Rejected>& rejected, Waiting&& waiting) {
  if (f.waiting) {
    ORVEL_TRY_ASSIGN(auto rows, waiting(*f.waiting));
    sql.where("e.a||char(31)||e.conversation IN (SELECT value FROM json_each(" +
              sql.param(search::waiting_keys(rows)) + "))");
  }
  if (f.before) sql.where("e.date_ms<" + sql.param(*f.before));
  if (f.after) sql.where("e.date_ms>=" + sql.param(*f.after));
  if (f.unread) sql.where("e.unread=" + sql.param(std::int64_t{*f.unread ? 1 : 0}));
  if (f.starred) sql.where("e.starred=" + sql.param(std::int64_t{*f.starred ? 1 : 0}));
  if (f.attachment && *f.attachment) {
    sql.where(
        "(EXISTS(SELECT 1 FROM parts p WHERE p.a=e.a AND p.entry=e.id AND p.filename IS NOT NULL) "
        "OR EXISTS(SELECT 1 FROM server_attachment x WHERE x.a=e.a AND x.entry=e.id))");
  }
  for (const auto& name : f.filenames) {
    sql.where("EXISTS(SELECT 1 FROM parts p WHERE p.a=e.a AND p.entry=e.id AND "
              "instr(lower(p.filename)," +
              sql.param(name) + ")>0)");
  }
  for (const auto& name : f.mailboxes) {
    ORVEL_TRY_ASSIGN(auto known,
                     conn.query_one<bool>(
                         "SELECT EXISTS(SELECT 1 FROM collections WHERE lower(name)=?1 OR "
                         "substr(lower(name),1,length(?1)+1)=?1||'/')",
                         name));
    const bool role = role_word(name);
    if (!known && !role) {
      rejected.push_back(Rejected{"in:" + name, "noSuchMailbox"});
      continue;
    }
    const std::string p = sql.param(name);
    std::string box = "lower(b.name)=" + p + " OR substr(lower(b.name),1,length(" + p +
                      ")+1)=" + p + "||'/'";
    if (role) box += " OR b.role=" + p;
    sql.where("EXISTS(SELECT 1 FROM memberships m JOIN collections b ON (b.a,b.id)=(m.a,m.box) "
              "WHERE m.a=e.a AND m.entry=e.id AND (" +
              box + "))");
  }
  return {};
}

// Without text, newest first.
constexpr std::string_view kByDate = "ORDER BY max(e.date_ms) DESC,e.a,e.conversation";

// The page a request asks for, cut from conversations met one by one in the
// order of the answer: the hits after the offset, at most the limit, and
// when asked the count of all of them (at most kKept + 1 are met).
class PageCut {
 public:
  explicit PageCut(const search::Request& request)
      : limit_(std::min(request.limit, kKept + 1)),
        offset_(std::min(request.offset, kKept)),
        wanted_(std::max(offset_ + limit_, request.with_total ? kKept + 1 : std::uint64_t{0})),
        with_total_(request.with_total) {}

  // Whether no conversation met later changes the answer.
  bool full() const { return met_ >= wanted_; }
  // How many conversations are met at most.
  std::uint64_t wanted() const { return wanted_; }

  void meet(std::string_view account, std::string_view conversation, Found& out) {
    if (met_ >= offset_ && met_ < offset_ + limit_) {
      out.hits.push_back(Hit{std::string(account), std::string(conversation)});
    }
    ++met_;
  }

  void finish(Found& out) const {
    if (!with_total_) return;
    out.more = met_ > kKept;
    out.total = std::min(met_, kKept);
  }

 private:
  std::uint64_t limit_, offset_, wanted_;
  bool with_total_;
  std::uint64_t met_ = 0;
};

// A conversation's score: its best bm25 over one plus its age in years, the
// age taken from its newest message. The arithmetic is SQLite's: an integer
// age (real where it would overflow), never below zero, divided as a real.
// For a fixed best, an older message never gives a lower score.
double damped(double best, std::int64_t newest, std::int64_t now_ms) {
  std::int64_t diff = 0;
  double age = __builtin_sub_overflow(now_ms, newest, &diff)
                   ? static_cast<double>(now_ms) - static_cast<double>(newest)
                   : static_cast<double>(diff);
  if (!(age > 0)) age = 0;
  return best / (1.0 + age / 31536000000.0);
}

// The order of two scored conversations: by score, then newest first, then
// account and conversation as bytes.
bool scored_before(double x_score, std::int64_t x_newest, std::string_view x_a, std::string_view x_c,
                   double y_score, std::int64_t y_newest, std::string_view y_a, std::string_view y_c) {
  if (x_score != y_score) return x_score < y_score;
  if (x_newest != y_newest) return x_newest > y_newest;
  if (x_a != y_a) return x_a < y_a;
  return x_c < y_c;
}

// The conversations of scored messages by their best bm25 (the sender and
// subject weigh most), a year of age halving it, then newest first. Made
// here: for thousands of messages SQLite's grouping and sorting cost as much
// as the match. The arithmetic is SQLite's: an integer age (real where it
// would overflow), never below zero, divided as a real. A page needs only
// the first conversations, so they are put in order a stretch at a time, as
// far as they are asked for; the order is total, so the stretches make the
// order a whole sort would.
class ScoredOrder {
 public:
  // `st` gives each scored message as its account, conversation, date and
  // bm25; each conversation's texts are copied once, when it is first met.
  static Result<ScoredOrder> read(Statement& st, std::int64_t now_ms) {
    return read(st, now_ms, [](sqlite3_stmt* row) { return sqlite3_column_double(row, 3); });
  }

  // The same, each message's bm25 given by `score` of its row.
  template <class Score>
  static Result<ScoredOrder> read(Statement& st, std::int64_t now_ms, Score&& score) {
    ScoredOrder o;
    // A conversation's key: the length of its account, the account, then
    // the conversation, so that no two pairs of texts share one.
    std::unordered_map<std::string, std::uint32_t> at;
    std::string key;
    sqlite3_stmt* row = st.get();
    for (;;) {
      ORVEL_TRY_ASSIGN(auto has, st.step());
      if (!has) break;
      const std::string_view a = column_view(row, 0);
      const std::string_view c = column_view(row, 1);
      const std::int64_t date = sqlite3_column_int64(row, 2);
      const double r = score(row);
      const auto n = static_cast<std::uint32_t>(a.size());
      key.assign(reinterpret_cast<const char*>(&n), sizeof n);
      key.append(a);
      key.append(c);
      auto [it, fresh] = at.try_emplace(key, static_cast<std::uint32_t>(o.groups_.size()));
      if (fresh) {
        o.groups_.push_back(Group{std::string(a), std::string(c), r, date});
        continue;
      }
      Group& g = o.groups_[it->second];
      g.best = std::min(g.best, r);
      g.newest = std::max(g.newest, date);
    }
    for (Group& g : o.groups_) g.score = damped(g.best, g.newest, now_ms);
    o.order_.resize(o.groups_.size());
    for (std::uint32_t i = 0; i < o.order_.size(); ++i) o.order_[i] = i;
    return o;
  }

  std::size_t size() const { return order_.size(); }

  // The `i`th conversation of the order as its account and conversation.
  std::pair<std::string_view, std::string_view> at(std::size_t i) {
    if (i >= sorted_) {
      const std::size_t upto = std::min(order_.size(), std::max(2 * sorted_, i + kStretch));
      std::partial_sort(order_.begin() + static_cast<std::ptrdiff_t>(sorted_),
                        order_.begin() + static_cast<std::ptrdiff_t>(upto), order_.end(),
                        [this](std::uint32_t x, std::uint32_t y) { return before(groups_[x], groups_[y]); });
      sorted_ = upto;
    }
    const Group& g = groups_[order_[i]];
    return {g.a, g.c};
  }

 private:
  struct Group {
    std::string a;
    std::string c;
    double best;
    std::int64_t newest;
    double score = 0;
  };

  // Conversations put in order at once beyond those asked for: a page and
  // the few out of its scope.
  static constexpr std::size_t kStretch = 128;

  static bool before(const Group& x, const Group& y) {
    return scored_before(x.score, x.newest, x.a, x.c, y.score, y.newest, y.a, y.c);
  }

  std::vector<Group> groups_;
  std::vector<std::uint32_t> order_;
  std::size_t sorted_ = 0;
};

// The index rows a search matches, read from both ends (lowest first and
// highest first) only as far as the rows asked about need: a row between the
// two ends read so far moves the end nearer to it by row number, and both
// once neither is nearer, so the rows read once answer every later question
// they cover. A listing newest first asks about rows near one end, and the
// other end is then hardly read.
class MatchRows {
 public:
  static Result<MatchRows> open(Connection& conn, const std::string& expr) {
    ORVEL_TRY_ASSIGN(auto up, conn.prepare("SELECT rowid FROM mail_fts WHERE mail_fts MATCH ?1 "
                                           "ORDER BY rowid"));
    ORVEL_TRY(up.bind(1, expr));
    ORVEL_TRY_ASSIGN(auto down, conn.prepare("SELECT rowid FROM mail_fts WHERE mail_fts MATCH ?1 "
                                             "ORDER BY rowid DESC"));
    ORVEL_TRY(down.bind(1, expr));
    return MatchRows(std::move(up), std::move(down));
  }

  // Whether the search matches index row `row`.
  Result<bool> contains(std::int64_t row) {
    for (;;) {
      // Every match up to low_.back() is in low_, every one from
      // high_.back() up is in high_; a finished end holds every match.
      if (up_done_ || (!low_.empty() && row <= low_.back()))
        return std::binary_search(low_.begin(), low_.end(), row);
      if (down_done_ || (!high_.empty() && row >= high_.back()))
        return std::binary_search(high_.begin(), high_.end(), row, std::greater<>());
      // Unread rows lie between the two ends; with both ends begun, only the
      // nearer one moves.
      if (!low_.empty() && !high_.empty()) {
        // Both differences are positive: low_.back() < row < high_.back().
        const std::uint64_t below = static_cast<std::uint64_t>(row) - static_cast<std::uint64_t>(low_.back());
        const std::uint64_t above = static_cast<std::uint64_t>(high_.back()) - static_cast<std::uint64_t>(row);
        if (below < above) {
          ORVEL_TRY(advance(up_, low_, up_done_));
          continue;
        }
        if (above < below) {
          ORVEL_TRY(advance(down_, high_, down_done_));
          continue;
        }
      }
      ORVEL_TRY(advance(up_, low_, up_done_));
      ORVEL_TRY(advance(down_, high_, down_done_));
    }
  }

 private:
  MatchRows(Statement up, Statement down) : up_(std::move(up)), down_(std::move(down)) {}

  static Result<void> advance(Statement& st, std::vector<std::int64_t>& rows, bool& done) {
    if (done) return {};
    ORVEL_TRY_ASSIGN(auto has, st.step());
    if (!has) {
      done = true;
      return {};
    }
    ORVEL_TRY_ASSIGN(auto row, st.column<std::int64_t>(0));
    rows.push_back(row);
    return {};
  }

  Statement up_, down_;
  std::vector<std::int64_t> low_;   // ascending
  std::vector<std::int64_t> high_;  // descending
  bool up_done_ = false, down_done_ = false;
};

// A text column of the current row, as SQLite holds it until the next step.
std::string_view text_at(const Statement& st, int i) { return column_view(st.get(), i); }

// Conversations found by a search, each once: their account and id, and a
// hashed key of both for the look-ups of a listing.
class Conversations {
 public:
  // Adds the conversation unless it is there already; whether it was new.
  bool add(std::string_view account, std::string_view conversation) {
    if (!keys_.insert(std::string(key(account, conversation))).second) return false;
    list_.emplace_back(std::string(account), std::string(conversation));
    return true;
  }
  bool contains(std::string_view account, std::string_view conversation) const {
    return keys_.contains(key(account, conversation));
  }
  std::size_t size() const { return list_.size(); }
  // In the order first added.
  const std::vector<std::pair<std::string, std::string>>& list() const { return list_; }

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view k) const { return std::hash<std::string_view>{}(k); }
  };
  // The account's length, then the account and the id: no two pairs share a key.
  std::string_view key(std::string_view account, std::string_view conversation) const {
    buffer_.clear();
    buffer_ += std::to_string(account.size());
    buffer_ += ':';
    buffer_ += account;
    buffer_ += conversation;
    return buffer_;
  }

  std::unordered_set<std::string, Hash, std::equal_to<>> keys_;
  std::vector<std::pair<std::string, std::string>> list_;
  mutable std::string buffer_;
};

// The scope's slot of one conversation at a time, as the listing reads it.
// ?1 and ?2 of the statement are the scope and its window start, as `slots`
// takes them.
class ScopeSlot {
 public:
  static Result<ScopeSlot> prepare(Connection& conn, const SearchSql& sql, const std::string& slots) {
    ORVEL_TRY_ASSIGN(auto st, conn.prepare("SELECT s.date FROM " + slots + " s WHERE s.a=?3 AND s.id=?4"));
    return ScopeSlot(sql, std::move(st));
  }

  // The slot's date (none for a slot without one); nothing when the
  // conversation has no slot in the scope.
  Result<std::optional<std::optional<std::int64_t>>> date(std::string_view account,
                                                          std::string_view conversation) {
    sqlite3_reset(st_.get());
    ORVEL_TRY(sql_.bind_scope(st_));
    ORVEL_TRY(st_.bind(3, account));
    ORVEL_TRY(st_.bind(4, conversation));
    ORVEL_TRY_ASSIGN(auto has, st_.step());
    if (!has) return std::optional<std::optional<std::int64_t>>();
    ORVEL_TRY_ASSIGN(auto date, st_.column<std::optional<std::int64_t>>(0));
    return std::optional<std::optional<std::int64_t>>(date);
  }

 private:
  ScopeSlot(const SearchSql& sql, Statement st) : sql_(sql), st_(std::move(st)) {}
  const SearchSql& sql_;
  Statement st_;
};

// The index rows `rows`, in order, as a JSON list.
std::string json_rows(const std::vector<std::int64_t>& rows);

// The page of the conversations of `ordered`, those out of the scope (when
// `slot` tells it) left out.
Result<void> scored_page(ScoredOrder& ordered, ScopeSlot* slot, const search::Request& request, Found& out) {
  PageCut page(request);
  for (std::size_t i = 0; i < ordered.size() && !page.full(); ++i) {
    const auto [account, conversation] = ordered.at(i);
    if (slot) {
      ORVEL_TRY_ASSIGN(auto in, slot->date(account, conversation));
      if (!in) continue;
    }
    page.meet(account, conversation, out);
  }
  page.finish(out);
  return {};
}

// Whether counting the rows `expr` matches reads the places of its words: a
// column filter, or a phrase of more than one word. A count of words alone
// reads only their lists of rows.
bool counts_places(std::string_view expr) {
  bool quoted = false;
  for (const char ch : expr) {
    // A doubled quote inside a quoted term turns twice.
    if (ch == '"') {
      quoted = !quoted;
      continue;
    }
    if (quoted ? ch == ' ' : ch == '{') return true;
  }
  return false;
}

// The index rows of a search of one phrase, each with its score, read in one
// pass that also counts them. Counting such a search reads every row's word
// places, as scoring them does, so the pass costs about what the count alone
// did and the scoring is not run again.
struct PhraseRows {
  std::vector<std::int64_t> rows;  // ascending
  std::vector<double> scores;      // bm25, as counted_bm25 gives it
};

// A phrase of one column read through its first two pieces takes this many
// rows of them at most.
constexpr std::int64_t kLeadRows = 32;
static_assert(kLeadRows < static_cast<std::int64_t>(kCommon));

// A phrase of at least three pieces in one column (`{sender} : "a b c"`,
// the last piece perhaps a prefix), as read_phrase_by_lead takes it.
struct ColumnPhrase {
  std::string_view column;
  int index = 0;  // the column's place in the index
  std::string phrase;
  bool prefix = false;
  std::string lead;  // the expression of its first two pieces
};

std::optional<ColumnPhrase> column_phrase(std::string_view expr) {
  static constexpr std::string_view kColumns[] = {"sender", "recipients", "subject"};
  for (int i = 0; i < 3; ++i) {
    const std::string_view column = kColumns[i];
    std::string head = "{" + std::string(column) + "} : \"";
    if (!expr.starts_with(head)) continue;
    std::string_view rest = expr.substr(head.size());
    ColumnPhrase out{column, i, {}, false, {}};
    if (rest.ends_with("\"*")) {
      out.prefix = true;
      rest.remove_suffix(2);
    } else if (rest.ends_with('"')) {
      rest.remove_suffix(1);
    } else {
      return std::nullopt;
    }
    // Pieces of letters and digits, one space between each two.
    std::size_t pieces = 1;
    for (std::size_t at = 0; at < rest.size(); ++at) {
      const char ch = rest[at];
      if (ch == '"' || ch == '*' || ch == '{' || ch == '}' || ch == '\\') return std::nullopt;
      if (ch == ' ') {
        if (at == 0 || at + 1 == rest.size() || rest[at + 1] == ' ') return std::nullopt;
        ++pieces;
      }
    }
    if (rest.empty() || pieces < 3) return std::nullopt;
    const std::size_t first = rest.find(' ');
    const std::size_t second = rest.find(' ', first + 1);
    out.phrase = std::string(rest);
    out.lead = head + std::string(rest.substr(0, second)) + "\"";
    return out;
  }
  return std::nullopt;
}

// The rows and scores of a phrase of one column whose first two pieces are
// in few rows (an address's own name before its domain, whose pieces are in
// most messages): those rows are read, and the phrase is looked for in each
// row's text of the column, as the index was fed it, with the index's own
// tokenizer. The whole phrase would step through the lists of rows of every
// piece, in every segment of the index; the figures are the same. None when
// `expr` is not such a phrase or its lead is in more rows.
Result<std::optional<PhraseRows>> read_phrase_by_lead(Connection& conn, const std::string& expr) {
  const auto cp = column_phrase(expr);
  if (!cp) return std::optional<PhraseRows>();
  ORVEL_TRY_ASSIGN(auto led, conn.query_one<std::int64_t>(
                                 "SELECT count(*) FROM (SELECT 1 FROM mail_fts WHERE mail_fts MATCH ?1 LIMIT ?2)",
                                 cp->lead, kLeadRows + 1));
  if (led > kLeadRows) return std::optional<PhraseRows>();
  search::PhraseFigures figures;
  std::vector<double> factors;
  PhraseRows out;
  {
    ORVEL_TRY_ASSIGN(auto st, conn.prepare("SELECT mail_fts.rowid,phrase_within(mail_fts,?2,d.sz,t." +
                                           std::string(cp->column) +
                                           ",?3,?4,?5,40,8,30,1) FROM mail_fts LEFT JOIN mail_fts_docsize d "
                                           "ON d.id=mail_fts.rowid LEFT JOIN mail_fts_text t ON "
                                           "t.row=mail_fts.rowid WHERE mail_fts MATCH ?1"));
    ORVEL_TRY(st.bind(1, cp->lead));
    if (const int rc = sqlite3_bind_pointer(st.get(), 2, &figures, search::kPhraseFigures, nullptr);
        rc != SQLITE_OK)
      return Err(conn.failure(rc));
    ORVEL_TRY(st.bind(3, cp->phrase));
    ORVEL_TRY(st.bind(4, std::int64_t{cp->prefix ? 1 : 0}));
    ORVEL_TRY(st.bind(5, std::int64_t{cp->index}));
    for (;;) {
      ORVEL_TRY_ASSIGN(auto has, st.step());
      if (!has) break;
      if (figures.phrases != 1 || figures.unsure) return std::optional<PhraseRows>();
      if (sqlite3_column_type(st.get(), 1) == SQLITE_NULL) continue;
      out.rows.push_back(sqlite3_column_int64(st.get(), 0));
      factors.push_back(sqlite3_column_double(st.get(), 1));
    }
  }
  const auto hits = static_cast<sqlite3_int64>(out.rows.size());
  out.scores.reserve(factors.size());
  for (const double f : factors) out.scores.push_back(search::phrase_bm25(f, figures.rows, hits));
  return std::optional<PhraseRows>(std::move(out));
}

// The rows and scores of `expr`, up to `limit` rows (scored only when fewer
// are found: the scores need the count); none when `expr` is not one phrase.
Result<std::optional<PhraseRows>> read_phrase_rows(Connection& conn, const std::string& expr,
                                                   std::int64_t limit) {
  if (limit > kLeadRows) {
    ORVEL_TRY_ASSIGN(auto led, read_phrase_by_lead(conn, expr));
    if (led) return led;
  }
  search::PhraseFigures figures;
  std::vector<double> factors;
  PhraseRows out;
  {
    ORVEL_TRY_ASSIGN(auto st, conn.prepare("SELECT mail_fts.rowid,phrase_part(mail_fts,?2,d.sz,40,8,30,1) "
                                           "FROM mail_fts LEFT JOIN mail_fts_docsize d ON "
                                           "d.id=mail_fts.rowid WHERE mail_fts MATCH ?1 LIMIT ?3"));
    ORVEL_TRY(st.bind(1, expr));
    if (const int rc = sqlite3_bind_pointer(st.get(), 2, &figures, search::kPhraseFigures, nullptr);
        rc != SQLITE_OK)
      return Err(conn.failure(rc));
    ORVEL_TRY(st.bind(3, limit));
    for (;;) {
      ORVEL_TRY_ASSIGN(auto has, st.step());
      if (!has) break;
      if (figures.phrases != 1) return std::optional<PhraseRows>();
      out.rows.push_back(sqlite3_column_int64(st.get(), 0));
      factors.push_back(sqlite3_column_double(st.get(), 1));
    }
  }
  if (static_cast<std::int64_t>(out.rows.size()) < limit) {
    const auto hits = static_cast<sqlite3_int64>(out.rows.size());
    out.scores.reserve(factors.size());
    for (const double f : factors) out.scores.push_back(search::phrase_bm25(f, figures.rows, hits));
  }
  return std::optional<PhraseRows>(std::move(out));
}

// A scored search without filters reads its matches by the date index,
// newest first, where most of them cannot reach the page: a conversation
// first met at a message of age A has all its messages still to be walked,
// so it scores no better than the best of those damped by A, and once that
// is worse than the page's last score, no later conversation enters the
// page. The walk gives way to scoring every match when it has passed this
// many messages per match (and at least kBoundedWalk) without reaching that
// point, with the scores it has; it is taken only for searches of more than kBoundedFrom matches per
// conversation asked for.
constexpr std::size_t kBoundedPerMatch = 8;
constexpr std::size_t kBoundedWalk = 2000;
constexpr std::size_t kBoundedFrom = 2;
// The share of the matches (a quarter) that the messages newer than that
// bound may be at most for the walk to be taken.
constexpr std::size_t kBoundedAhead = 4;

// An age from which the bound is no longer compared: far beyond any date,
// and short of where the age is worked out as a real.
constexpr std::int64_t kBoundedAge = std::int64_t{1} << 61;

// The page of a scored search without filters, as ScoredOrder and the scope
// give it, of the search `text` (whose rows are `counted` when known):
// every match is scored from the index alone, then the messages are walked
// newest first by the date index and their conversations kept until the
// bound shows that none met later reaches the page; the messages of those
// that may still reach it and were not walked are then looked up by their
// conversation. When the walk runs too long, every match's message is read
// by its row instead. False, with `out` untouched, when a score is not a
// number.
Result<bool> read_bounded(Connection& conn, const std::string& text, std::optional<std::int64_t> counted,
                          const PhraseRows* scored, ScopeSlot* slot, const search::Request& request,
                          Found& out) {
  const std::size_t wanted = PageCut(request).wanted();
  const std::int64_t now_ms = request.now_ms;
  std::vector<std::int64_t> rows;
  std::vector<double> scores;
  if (scored) {
    rows = scored->rows;
    scores = scored->scores;
    for (const double v : scores)
      if (std::isnan(v)) return false;
  } else {
    const std::string score = counted ? "counted_bm25(mail_fts,?2,d.sz,40,8,30,1)"
                                      : "sized_bm25(mail_fts,d.sz,40,8,30,1)";
    ORVEL_TRY_ASSIGN(auto st, conn.prepare("SELECT mail_fts.rowid," + score +
                                           " FROM mail_fts LEFT JOIN mail_fts_docsize d ON "
                                           "d.id=mail_fts.rowid WHERE mail_fts MATCH ?1"));
    ORVEL_TRY(st.bind(1, text));
    if (counted) ORVEL_TRY(st.bind(2, *counted));
    for (;;) {
      ORVEL_TRY_ASSIGN(auto has, st.step());
      if (!has) break;
      rows.push_back(sqlite3_column_int64(st.get(), 0));
      scores.push_back(sqlite3_column_double(st.get(), 1));
      if (std::isnan(scores.back())) return false;
    }
  }
  if (rows.empty()) {
    PageCut(request).finish(out);
    return true;
  }
  if (!std::is_sorted(rows.begin(), rows.end())) {
    std::vector<std::size_t> by(rows.size());
    for (std::size_t i = 0; i < by.size(); ++i) by[i] = i;
    std::sort(by.begin(), by.end(), [&](std::size_t x, std::size_t y) { return rows[x] < rows[y]; });
    std::vector<std::int64_t> r(rows.size());
    std::vector<double> v(rows.size());
    for (std::size_t i = 0; i < by.size(); ++i) {
      r[i] = rows[by[i]];
      v[i] = scores[by[i]];
    }
    rows = std::move(r);
    scores = std::move(v);
  }
  // The place of a matching row among the rows; none for another row.
  auto place_of = [&](std::int64_t row) -> std::optional<std::size_t> {
    const auto it = std::lower_bound(rows.begin(), rows.end(), row);
    if (it == rows.end() || *it != row) return std::nullopt;
    return static_cast<std::size_t>(it - rows.begin());
  };
  // The best score of the rows not yet walked: the rows by score, and the
  // first of them not walked.
  std::vector<std::uint32_t> by_score(rows.size());
  for (std::uint32_t i = 0; i < by_score.size(); ++i) by_score[i] = i;
  std::sort(by_score.begin(), by_score.end(),
            [&](std::uint32_t x, std::uint32_t y) { return scores[x] < scores[y]; });
  std::vector<char> walked_row(rows.size(), 0);
  std::size_t best_left = 0;
  const std::size_t most = std::max(kBoundedWalk, kBoundedPerMatch * rows.size());
  // The walk cannot stop before the age at which the best score, damped,
  // is worse than the wanted-th best score damped by the age of the newest
  // message (no conversation's score is better than that). Where that many
  // messages are a large share of the matches, the walk goes on far past
  // them (the scores are spread), and every match's message is read by its
  // row at once instead.
  bool every_row = wanted > rows.size();
  if (!every_row) {
    const double best = scores[by_score.front()];
    const double kth = scores[by_score[wanted - 1]];
    if (!(best < 0) || !(kth < 0)) {
      every_row = true;
    } else {
      // Ages from the newest message: none is younger.
      ORVEL_TRY_ASSIGN(auto newest, conn.query_one<std::optional<std::int64_t>>(
                                        "SELECT max(date_ms) FROM entries"));
      const double from = std::max(0.0, static_cast<double>(now_ms) - static_cast<double>(newest.value_or(now_ms)));
      const double years = (best / kth) * (1.0 + from / 31536000000.0) - 1.0;
      const double cut = static_cast<double>(now_ms) - years * 31536000000.0;
      if (cut > -9e18 && cut < 9e18) {
        const auto ahead = static_cast<std::int64_t>(rows.size() / kBoundedAhead);
        ORVEL_TRY_ASSIGN(auto newer, conn.query_one<std::int64_t>(
                                         "SELECT count(*) FROM (SELECT 1 FROM entries WHERE date_ms>=?1 "
                                         "ORDER BY date_ms DESC LIMIT ?2)",
                                         static_cast<std::int64_t>(cut), ahead + 1));
        every_row = newer > ahead;
      }
    }
  }

  struct Met {
    std::string a, c;
    std::int64_t newest;
    double best;
    bool in;
  };
  std::vector<Met> met;
  std::vector<std::uint32_t> kept;  // the conversations in the scope
  std::unordered_map<std::string, std::uint32_t> at;
  std::string key;
  // The wanted-th best score of the kept conversations, at most; a score
  // only falls as a conversation's messages are met, so an earlier figure
  // stays an upper bound.
  auto bar_of = [&]() {
    std::vector<double> s;
    s.reserve(kept.size());
    for (const std::uint32_t i : kept) s.push_back(damped(met[i].best, met[i].newest, now_ms));
    std::nth_element(s.begin(), s.begin() + static_cast<std::ptrdiff_t>(wanted - 1), s.end());
    return s[wanted - 1];
  };
  double bar = std::numeric_limits<double>::infinity();
  std::size_t since_bar = 0;
  bool whole = true;
  if (!every_row) {
    ORVEL_TRY_ASSIGN(auto st, conn.prepare("SELECT row_id,date_ms,a,conversation FROM entries "
                                           "ORDER BY date_ms DESC"));
    sqlite3_stmt* row = st.get();
    for (std::size_t walked = 0;; ++walked) {
      if (walked == most) {
        every_row = true;
        break;
      }
      ORVEL_TRY_ASSIGN(auto has, st.step());
      if (!has) break;
      const auto place = place_of(sqlite3_column_int64(row, 0));
      if (!place) continue;
      const double score = scores[*place];
      const std::int64_t date = sqlite3_column_int64(row, 1);
      const std::string_view a = column_view(row, 2);
      const std::string_view c = column_view(row, 3);
      const auto n = static_cast<std::uint32_t>(a.size());
      key.assign(reinterpret_cast<const char*>(&n), sizeof n);
      key.append(a);
      key.append(c);
      if (const auto it = at.find(key); it != at.end()) {
        Met& m = met[it->second];
        m.best = std::min(m.best, score);
        m.newest = std::max(m.newest, date);
        walked_row[*place] = 1;
        continue;
      }
      std::int64_t age = 0;
      if (kept.size() >= wanted && !__builtin_sub_overflow(now_ms, date, &age) && age < kBoundedAge) {
        // Every message of a conversation first met here is still to be
        // walked, this one included.
        while (walked_row[by_score[best_left]]) ++best_left;
        const double left = scores[by_score[best_left]];
        // A score above zero would rise with age: none is, but then no
        // bound is taken.
        const double reach = left <= 0 ? damped(left, date, now_ms) : -std::numeric_limits<double>::infinity();
        if (!(reach > bar) && since_bar >= std::max<std::size_t>(16, kept.size() / 8)) {
          bar = bar_of();
          since_bar = 0;
        }
        if (reach > bar) {
          whole = false;
          break;
        }
      }
      bool in = true;
      if (slot) {
        ORVEL_TRY_ASSIGN(auto slotted, slot->date(a, c));
        in = slotted.has_value();
      }
      at.emplace(key, static_cast<std::uint32_t>(met.size()));
      if (in) {
        kept.push_back(static_cast<std::uint32_t>(met.size()));
        ++since_bar;
      }
      met.push_back(Met{std::string(a), std::string(c), date, score, in});
      walked_row[*place] = 1;
    }
  }
  if (every_row) {
    // Every match is put in order, by its message read by its row, with the
    // scores already worked out.
    ORVEL_TRY_ASSIGN(auto st, conn.prepare("SELECT e.a,e.conversation,e.date_ms,j.key FROM json_each(?1) j "
                                           "CROSS JOIN entries e ON e.row_id=j.value"));
    ORVEL_TRY(st.bind(1, json_rows(rows)));
    ORVEL_TRY_ASSIGN(auto ordered, ScoredOrder::read(st, now_ms, [&](sqlite3_stmt* row) {
                       return scores[static_cast<std::size_t>(sqlite3_column_int64(row, 3))];
                     }));
    ORVEL_TRY(scored_page(ordered, slot, request, out));
    return true;
  }
  if (!whole) {
    // Those that may still reach the page take the scores of all their
    // matching messages; the others cannot, and are left out.
    bar = bar_of();
    const double floor = scores[by_score.front()];
    ORVEL_TRY_ASSIGN(auto st, conn.prepare("SELECT row_id FROM entries WHERE a=?1 AND conversation=?2"));
    std::vector<std::uint32_t> reach;
    for (const std::uint32_t i : kept) {
      Met& m = met[i];
      if (floor <= 0 && damped(floor, m.newest, now_ms) > bar) continue;
      reach.push_back(i);
      sqlite3_reset(st.get());
      ORVEL_TRY(st.bind_all(m.a, m.c));
      for (;;) {
        ORVEL_TRY_ASSIGN(auto has, st.step());
        if (!has) break;
        if (const auto place = place_of(sqlite3_column_int64(st.get(), 0)))
          m.best = std::min(m.best, scores[*place]);
      }
    }
    kept = std::move(reach);
  }
  std::vector<double> final_scores(met.size());
  for (const std::uint32_t i : kept) final_scores[i] = damped(met[i].best, met[i].newest, now_ms);
  std::sort(kept.begin(), kept.end(), [&](std::uint32_t x, std::uint32_t y) {
    return scored_before(final_scores[x], met[x].newest, met[x].a, met[x].c, final_scores[y],
                         met[y].newest, met[y].a, met[y].c);
  });
  PageCut page(request);
  for (const std::uint32_t i : kept) {
    if (page.full()) break;
    page.meet(met[i].a, met[i].c, out);
  }
  page.finish(out);
  return true;
}

// Conversations found by a search, each once, by their integer keys.
class Numbers {
 public:
  // Adds the conversation unless it is there already; whether it was new.
  bool add(std::int64_t n) {
    if (!keys_.insert(static_cast<std::uint64_t>(n))) return false;
    list_.push_back(n);
    return true;
  }
  bool contains(std::int64_t n) const { return keys_.contains(static_cast<std::uint64_t>(n)); }
  std::size_t size() const { return list_.size(); }
  // In the order first added.
  const std::vector<std::int64_t>& list() const { return list_; }

 private:
  KeySet keys_;
  std::vector<std::int64_t> list_;
};

// The scope's slots with their conversations' integer keys, aliased `s`
// inside: the rows `ListScope::slots` gives, with the same window. ?1 is the
// scope name, `param` the window start.
std::string numbered_slots(const projection::ListScope& scope, std::string_view param) {
  std::string sql = "(SELECT s.* FROM slot_thread s WHERE s.scope=?1 AND s.date>=";
  sql += param;
  if (scope.since != projection::kNoWindow) {
    sql += " AND EXISTS(SELECT 1 FROM conversations c WHERE (c.a,c.id)=(s.a,s.id) AND c.last_ms>=";
    sql += param;
    sql += ")";
  }
  sql += ")";
  return sql;
}

// The index rows `rows`, in order, as a JSON list.
std::string json_rows(const std::vector<std::int64_t>& rows) {
  std::string out = "[";
  for (const std::int64_t row : rows) {
    if (out.size() > 1) out += ',';
    out += std::to_string(row);
  }
  out += ']';
  return out;
}

// The conversations `keys` (the JSON list of the statement's ?3) met in the
// scope's listing order, read from `from` and cut to the page.
Result<void> page_in_order(Connection& conn, const SearchSql& sql, const std::string& from,
                           const std::string& keys, const search::Request& request, Found& out) {
  ORVEL_TRY_ASSIGN(auto st, conn.prepare("SELECT s.a,s.id FROM " + from +
                                         " ORDER BY s.date DESC,s.a,s.id"));
  ORVEL_TRY(sql.bind_scope(st));
  ORVEL_TRY(st.bind(3, keys));
  PageCut page(request);
  while (!page.full()) {
    ORVEL_TRY_ASSIGN(auto has, st.step());
    if (!has) break;
    page.meet(text_at(st, 0), text_at(st, 1), out);
  }
  page.finish(out);
  return {};
}

// slotted_page over the integer keys, whose slots are found by key.
Result<void> numbered_page(Connection& conn, const SearchSql& sql, const std::string& numbered,
                           const search::Request& request, const Numbers& found, Found& out) {
  return page_in_order(conn, sql, "json_each(?3) k CROSS JOIN " + numbered + " s ON s.n=k.value",
                       json_rows(found.list()), request, out);
}

// The page of the conversations `found`, in the scope's listing order (date,
// account, id): the scope's slots of all of them, read in one statement; one
// without a slot is left out, and a slot without a date sorts last, as in
// the listing. ?1 and ?2 of `sql` are the scope and its window start, as
// `slots` takes them.
Result<void> slotted_page(Connection& conn, const SearchSql& sql, const std::string& slots,
                          const search::Request& request, const Conversations& found, Found& out) {
  std::string keys = "[";
  for (const auto& [a, c] : found.list()) {
    if (keys.size() > 1) keys += ',';
    keys += '[';
    orvel_core::json::append_quoted(keys, a);
    keys += ',';
    orvel_core::json::append_quoted(keys, c);
    keys += ']';
  }
  keys += ']';
  return page_in_order(conn, sql,
                       "json_each(?3) k CROSS JOIN " + slots +
                           " s ON s.a=k.value->>0 AND s.id=k.value->>1",
                       keys, request, out);
}

// A search of a common word reads a date range whole through the date index
// when the range holds at most this share of the messages, and at most this
// many: the scope's listing newest first may have to pass every newer
// conversation, and then every older one when the range has few hits.
constexpr std::int64_t kRangeShare = 3;  // a third
constexpr std::int64_t kRangeRead = 50000;

// A common search with a date range, from the messages of the range: those
// the filters keep and the search matches (`matches`, the search's index
// rows in order, else read here for `expr` over the range's rows), then their
// conversations of the scope in its listing's order (date, account, id).
// ?1 and ?2 of `sql` are the scope and its window start, as `slots` (and
// `numbered`, the slots with integer keys when the profile has them) take
// them. False, with `out` untouched, when the range is too large for it.
Result<bool> read_range(Connection& conn, const Filters& f, const SearchSql& sql,
                        const std::string& slots, const std::string* numbered,
                        const search::Request& request, const std::vector<std::int64_t>* matches,
                        const std::string& expr, Found& out) {
  // The range's size, counted in the date index alone, against the number
  // of messages (the highest row, which deletions leave as it was). When the
  // dates are the only filters, the rows kept are the range's, and reading
  // them tells the size.
  ORVEL_TRY_ASSIGN(auto last, conn.query_one<std::optional<std::int64_t>>(
                                  "SELECT max(row_id) FROM entries"));
  const std::int64_t most = std::min(kRangeRead, last.value_or(0) / kRangeShare);
  const bool dates_only = !f.waiting && !f.unread && !f.starred && !(f.attachment && *f.attachment) &&
                          f.filenames.empty() && f.mailboxes.empty();
  if (!dates_only) {
    SearchSql range;
    if (f.after) range.where("date_ms>=" + range.param(*f.after));
    if (f.before) range.where("date_ms<" + range.param(*f.before));
    const std::string cap = range.param(most + 1);
    ORVEL_TRY_ASSIGN(auto count, conn.prepare("SELECT count(*) FROM (SELECT 1 FROM entries WHERE 1" +
                                              range.conditions() + " LIMIT " + cap + ")"));
    ORVEL_TRY(range.bind(count));
    ORVEL_TRY_ASSIGN(auto has, count.step());
    if (!has) return Err(no_row_error());
    ORVEL_TRY_ASSIGN(auto held, count.column<std::int64_t>(0));
    if (held > most) return false;
  }
  // The rows of the range's messages that the filters keep, in order.
  std::vector<std::int64_t> kept;
  {
    ORVEL_TRY_ASSIGN(auto st, conn.prepare("SELECT e.row_id FROM entries e WHERE 1" + sql.conditions() +
                                           (dates_only ? " LIMIT " + std::to_string(most + 1) : "")));
    ORVEL_TRY(sql.bind(st));
    for (;;) {
      ORVEL_TRY_ASSIGN(auto has, st.step());
      if (!has) break;
      kept.push_back(sqlite3_column_int64(st.get(), 0));
    }
  }
  if (dates_only && static_cast<std::int64_t>(kept.size()) > most) return false;
  std::sort(kept.begin(), kept.end());

  std::vector<std::int64_t> read;
  if (!matches && !kept.empty()) {
    ORVEL_TRY_ASSIGN(auto in, conn.prepare("SELECT rowid FROM mail_fts WHERE mail_fts MATCH ?1 AND "
                                           "rowid>=?2 AND rowid<=?3 ORDER BY rowid"));
    ORVEL_TRY(in.bind_all(expr, kept.front(), kept.back()));
    for (;;) {
      ORVEL_TRY_ASSIGN(auto has, in.step());
      if (!has) break;
      read.push_back(sqlite3_column_int64(in.get(), 0));
    }
    matches = &read;
  }
  std::vector<std::int64_t> hits;
  if (matches) {
    std::set_intersection(kept.begin(), kept.end(), matches->begin(), matches->end(),
                          std::back_inserter(hits));
  }
  // Only the messages kept are read for their conversations.
  Conversations found;
  Numbers keyed;
  if (!hits.empty()) {
    ORVEL_TRY_ASSIGN(auto st, conn.prepare(numbered ? "SELECT k.n FROM json_each(?1) j CROSS JOIN "
                                                      "entry_thread k ON k.row_id=j.value"
                                                    : "SELECT e.a,e.conversation FROM json_each(?1) j "
                                                      "CROSS JOIN entries e ON e.row_id=j.value"));
    ORVEL_TRY(st.bind(1, json_rows(hits)));
    for (;;) {
      ORVEL_TRY_ASSIGN(auto has, st.step());
      if (!has) break;
      if (numbered) {
        keyed.add(sqlite3_column_int64(st.get(), 0));
      } else {
        found.add(text_at(st, 0), text_at(st, 1));
      }
    }
  }
  if (numbered) {
    ORVEL_TRY(numbered_page(conn, sql, *numbered, request, keyed, out));
    return true;
  }
  ORVEL_TRY(slotted_page(conn, sql, slots, request, found, out));
  return true;
}

// A scored search with a date range reads the range's messages from the
// date index first when the range holds at most this many messages per
// match: each is a few bytes of the index, where a match read by its row
// is a page of the messages, but one the page before it may have brought
// in when the profile is small.
constexpr std::int64_t kRangePerMatch = 4;

// The rows of the messages of the date range of `f`, in order, read from the
// date index alone; none when there are more than `most`.
Result<std::optional<std::vector<std::int64_t>>> range_rows(Connection& conn, const Filters& f,
                                                            std::int64_t most) {
  SearchSql range;
  if (f.after) range.where("date_ms>=" + range.param(*f.after));
  if (f.before) range.where("date_ms<" + range.param(*f.before));
  const std::string cap = range.param(most + 1);
  ORVEL_TRY_ASSIGN(auto st, conn.prepare("SELECT row_id FROM entries WHERE 1" + range.conditions() + " LIMIT " + cap));
  ORVEL_TRY(range.bind(st));
  std::vector<std::int64_t> rows;
  for (;;) {
    ORVEL_TRY_ASSIGN(auto has, st.step());
    if (!has) break;
    rows.push_back(sqlite3_column_int64(st.get(), 0));
  }
  if (static_cast<std::int64_t>(rows.size()) > most) return std::optional<std::vector<std::int64_t>>();
  std::sort(rows.begin(), rows.end());
  return std::optional<std::vector<std::int64_t>>(std::move(rows));
}

// How many index rows a common search may match at most for read_mapped.
// The rows of the messages (the highest row, which deletions leave as it
// was) stand in for the conversations the listing could pass: with m matches
// spread over n messages the listing passes about wanted * n / m
// conversations, each looked up in the messages by its account and id, and
// reading a match's message by its row costs about as much, so the matches
// are read first below sqrt(wanted * n).
struct MappedReach {
  double messages = 1;
  double wanted = 1;
  std::int64_t most = 0;
};

Result<MappedReach> mapped_reach(Connection& conn, const search::Request& request) {
  ORVEL_TRY_ASSIGN(auto last, conn.query_one<std::optional<std::int64_t>>(
                                  "SELECT max(row_id) FROM entries"));
  MappedReach r;
  r.messages = static_cast<double>(std::max<std::int64_t>(1, last.value_or(0)));
  r.wanted = static_cast<double>(std::max<std::uint64_t>(1, PageCut(request).wanted()));
  r.most = static_cast<std::int64_t>(std::sqrt(r.wanted * r.messages));
  return r;
}

// A common search of a word in few enough messages that their conversations
// are found first, from the index rows joined to their messages, and then
// put in the scope's listing order: by the slots of all of them when they
// are few, otherwise by listing the scope newest first and keeping those
// found. Listing the scope's conversations and looking into the messages of
// each costs a seek per conversation passed, which for a word in one message
// of ten is ten seeks per hit. `known` is the number of index rows, or at
// least reach.most. False, with `out` untouched, when the word is in too
// many messages for it.
Result<bool> read_mapped(Connection& conn, const SearchSql& sql, const std::string& slots,
                         const std::string* numbered, const search::Request& request,
                         const std::string& expr, const MappedReach& reach, std::size_t known,
                         Found& out) {
  if (reach.most <= static_cast<std::int64_t>(kCommon)) return false;
  if (static_cast<std::int64_t>(known) >= reach.most) return false;

  SearchSql mapped = sql;
  const std::string match = mapped.param(expr);
  // With integer keys the messages are read only for the filters.
  const std::string from =
      numbered ? "SELECT k.n FROM mail_fts CROSS JOIN entry_thread k ON k.row_id=mail_fts.rowid" +
                     std::string(mapped.conditions().empty()
                                     ? ""
                                     : " CROSS JOIN entries e ON e.row_id=k.row_id")
               : "SELECT e.a,e.conversation FROM mail_fts CROSS JOIN entries e ON "
                 "e.row_id=mail_fts.rowid";
  ORVEL_TRY_ASSIGN(auto st,
                   conn.prepare(from + " WHERE mail_fts MATCH " + match + mapped.conditions()));
  ORVEL_TRY(mapped.bind(st));
  Conversations found;
  Numbers keyed;
  for (;;) {
    ORVEL_TRY_ASSIGN(auto has, st.step());
    if (!has) break;
    if (numbered) {
      keyed.add(sqlite3_column_int64(st.get(), 0));
    } else {
      found.add(text_at(st, 0), text_at(st, 1));
    }
  }
  const std::size_t count = numbered ? keyed.size() : found.size();

  // A slot looked up costs about as much as five conversations listed.
  const double listed = std::min(
      reach.messages,
      reach.wanted * reach.messages / static_cast<double>(std::max<std::size_t>(1, count)));
  if (static_cast<double>(count) * 5.0 <= listed) {
    if (numbered) {
      ORVEL_TRY(numbered_page(conn, sql, *numbered, request, keyed, out));
    } else {
      ORVEL_TRY(slotted_page(conn, sql, slots, request, found, out));
    }
    return true;
  }
  PageCut page(request);
  ORVEL_TRY_ASSIGN(auto listing, conn.prepare("SELECT s.a,s.id" + std::string(numbered ? ",s.n" : "") +
                                              " FROM " + (numbered ? *numbered : slots) +
                                              " s ORDER BY s.date DESC,s.a,s.id"));
  ORVEL_TRY(sql.bind_scope(listing));
  // Each conversation has one slot in the scope, so the listing meets each
  // found one at most once.
  std::size_t left = count;
  while (!page.full() && left > 0) {
    ORVEL_TRY_ASSIGN(auto has, listing.step());
    if (!has) break;
    const std::string_view a = text_at(listing, 0);
    const std::string_view c = text_at(listing, 1);
    if (numbered ? !keyed.contains(sqlite3_column_int64(listing.get(), 2)) : !found.contains(a, c))
      continue;
    page.meet(a, c, out);
    --left;
  }
  page.finish(out);
  return true;
}

// A prefix lists at most this many index terms before it is read as a prefix.
constexpr std::int64_t kSpelledTerms = 64;

// What a search page read of its search, while it is made, so that the
// searches it runs inside do not read it again: the prefixes written out,
// and the index rows of a text counted up to a limit.
struct SpelledPage {
  struct Counted {
    std::string expr;
    std::int64_t limit = 0;
    std::int64_t rows = 0;  // at most limit
  };
  const Parsed* parsed = nullptr;
  std::optional<search::Spelled> spelled;
  std::optional<Counted> counted;
};
thread_local const SpelledPage* t_spelled_page = nullptr;

class SpelledPageScope {
 public:
  explicit SpelledPageScope(const SpelledPage& page) : outer_(t_spelled_page) { t_spelled_page = &page; }
  SpelledPageScope(const SpelledPageScope&) = delete;
  SpelledPageScope& operator=(const SpelledPageScope&) = delete;
  ~SpelledPageScope() { t_spelled_page = outer_; }

 private:
  const SpelledPage* outer_;
};

// The index's terms by their occurrences. A term's row in the table of
// terms counts all of its occurrences before it is read, which for a term
// of most messages costs as much as reading them; the first occurrence of
// the next term is one seek.
constexpr std::string_view kTermsTable =
    "CREATE VIRTUAL TABLE IF NOT EXISTS temp.mail_terms USING fts5vocab(main,mail_fts,instance);";

// spelled_expr over the index's own vocabulary: the terms of a prefix one by
// one, each the first at or after the term before it followed by \x01 (no
// term holds a control character, so none lies between the two).
Result<std::optional<search::Spelled>> spelled(Connection& conn, const Parsed& parsed) {
  if (t_spelled_page && t_spelled_page->parsed == &parsed) return t_spelled_page->spelled;
  return search::spelled_expr(
      parsed, [&](std::string_view head) -> Result<std::optional<std::vector<std::string>>> {
        ORVEL_TRY(conn.batch(kTermsTable));
        const std::string upper = search::vocab_upper(head);
        ORVEL_TRY_ASSIGN(auto st, conn.prepare("SELECT term FROM temp.mail_terms WHERE term>=?1 AND "
                                               "term<?2 LIMIT 1"));
        std::vector<std::string> out;
        std::string from(head);
        for (;;) {
          sqlite3_reset(st.get());
          ORVEL_TRY(st.bind_all(from, upper));
          ORVEL_TRY_ASSIGN(auto has, st.step());
          if (!has) break;
          if (out.size() == static_cast<std::size_t>(kSpelledTerms))
            return std::optional<std::vector<std::string>>();
          ORVEL_TRY_ASSIGN(auto term, st.column<std::string>(0));
          from = term + '\x01';
          out.push_back(std::move(term));
        }
        return std::optional<std::vector<std::string>>(std::move(out));
      });
}

// The index rows `expr` matches, counted up to `limit`; taken from the
// search page's count of the same text when that one tells.
std::optional<std::int64_t> counted_before(const Parsed& parsed, const std::string& expr,
                                           std::int64_t limit) {
  if (t_spelled_page && t_spelled_page->parsed == &parsed && t_spelled_page->counted) {
    const auto& c = *t_spelled_page->counted;
    if (c.expr == expr && (c.rows < c.limit || c.limit >= limit)) return std::min(c.rows, limit);
  }
  return std::nullopt;
}

Result<std::int64_t> count_matches(Connection& conn, const Parsed& parsed, const std::string& expr,
                                   std::int64_t limit) {
  if (const auto before = counted_before(parsed, expr, limit)) return *before;
  return conn.query_one<std::int64_t>(
      "SELECT count(*) FROM (SELECT 1 FROM mail_fts WHERE mail_fts MATCH ?1 LIMIT ?2)", expr, limit);
}

}  // namespace

Result<Found> search::Searcher::search_query(const Parsed& parsed, const search::Request& request) {
  Connection& conn = conn_;
  Found out;
  out.rejected = parsed.rejected;

  // ?1 the scope and ?2 its window start, as the scope's slots take them.
  ORVEL_TRY_ASSIGN(auto scope, store_.read_model().list_scope(request.scope, request.now_ms));
  SearchSql sql;
  sql.param(std::string(request.scope));
  const std::string since = sql.param(scope.since);
  // Without the read model there are no scopes: every message is searched.
  ORVEL_TRY_ASSIGN(const SchemaFacts* schema, facts());
  const bool slotted = schema->scope_slot;
  const std::string slots = scope.slots(since, "");
  // The slots with their conversations' integer keys, when the profile has
  // them (for the live scope): the walks below join on those instead of the
  // texts.
  std::optional<std::string> numbered;
  if (slotted && schema->slot_thread && request.scope == "@live") numbered = numbered_slots(scope, since);
  const std::string* by_number = numbered ? &*numbered : nullptr;
  ORVEL_TRY(entry_filters(conn, parsed.filters, sql, out.rejected,
                          [&](bool sent) { return store_.knowledge().waiting(sent, request.now_ms); }));

  const auto expr =
      request.expr ? std::optional<std::string>(*request.expr) : search::match_expr(parsed);
  bool common = false;
  // A long prefix is merged over the whole vocabulary on every lookup, even
  // one cut short by a limit. Written out as its terms it finds the same
  // messages lazily, and the search goes on as for whole words; otherwise a
  // prefix search's index rows are read in full at once: their number tells
  // a common search, and the listing below checks its messages against them.
  // The rows and scores of a search of one phrase that is not common, when
  // read with its count.
  std::optional<PhraseRows> phrased;
  std::optional<search::Spelled> written;
  if (expr && slotted && !request.expr && expr->find('*') != std::string::npos) {
    // A prefix phrase of one column whose first two pieces are in few rows
    // is read from those rows, with the scores the prefix phrase gives them
    // (its terms written out give the same: one phrase of the one term, or
    // else the prefix phrase itself scores), and is not written out.
    ORVEL_TRY_ASSIGN(phrased, read_phrase_by_lead(conn, *expr));
    if (!phrased) {
      ORVEL_TRY_ASSIGN(written, spelled(conn, parsed));
    }
  }
  const std::string* counted = written ? &written->expr : expr ? &*expr : nullptr;
  const bool prefix = !written && expr && expr->find('*') != std::string::npos;
  std::optional<std::vector<std::int64_t>> matches;
  auto read_matches = [&]() -> Result<std::vector<std::int64_t>> {
    ORVEL_TRY_ASSIGN(auto st, conn.prepare("SELECT rowid FROM mail_fts WHERE mail_fts MATCH ?1"));
    ORVEL_TRY(st.bind(1, *expr));
    std::vector<std::int64_t> rows;
    for (;;) {
      ORVEL_TRY_ASSIGN(auto has, st.step());
      if (!has) break;
      ORVEL_TRY_ASSIGN(auto row, st.column<std::int64_t>(0));
      rows.push_back(row);
    }
    std::sort(rows.begin(), rows.end());
    return rows;
  };
  MappedReach reach;
  std::size_t counted_rows = 0;
  // Whether counted_rows is the number of all the rows `counted` matches.
  bool all_counted = false;
  if (expr && slotted && phrased) {
    // Fewer than kCommon.
    counted_rows = phrased->rows.size();
    all_counted = true;
  } else if (expr && slotted && prefix) {
    ORVEL_TRY_ASSIGN(auto rows, read_matches());
    common = rows.size() >= kCommon;
    counted_rows = rows.size();
    all_counted = true;
    if (common) {
      ORVEL_TRY_ASSIGN(reach, mapped_reach(conn, request));
      matches = std::move(rows);
    }
  } else if (expr && slotted) {
    // One count tells a common search and, up to reach.most, whether it
    // reads its matches first.
    ORVEL_TRY_ASSIGN(reach, mapped_reach(conn, request));
    const std::int64_t limit = std::max<std::int64_t>(kCommon, reach.most);
    // A search whose count reads its words' places is scored as it is
    // counted.
    if (!counted_before(parsed, *counted, limit) && counts_places(*counted)) {
      ORVEL_TRY_ASSIGN(phrased, read_phrase_rows(conn, *counted, limit));
    }
    std::int64_t matched = 0;
    if (phrased) {
      matched = static_cast<std::int64_t>(phrased->rows.size());
    } else {
      ORVEL_TRY_ASSIGN(matched, count_matches(conn, parsed, *counted, limit));
    }
    common = matched >= static_cast<std::int64_t>(kCommon);
    if (common) phrased.reset();
    counted_rows = static_cast<std::size_t>(matched);
    // Counted up to at least kCommon: below it, every row is counted.
    all_counted = !common;
  }

  if (common) {
    // Words in that many messages: the scope's own listing newest first,
    // each conversation with the messages the filters keep; a conversation
    // is kept at its first matching message, and the walk stops once the
    // page (and the count) is reached. Looking one message up in the index
    // costs a parse of the expression and a seek, so the messages are checked
    // against the search's index rows instead: all of them for a prefix
    // search, otherwise read from both ends only as far as the messages met
    // need.
    if (parsed.filters.after || parsed.filters.before) {
      ORVEL_TRY_ASSIGN(auto ranged, read_range(conn, parsed.filters, sql, slots, by_number, request,
                                               matches ? &*matches : nullptr, *counted, out));
      if (ranged) return out;
    }
    {
      ORVEL_TRY_ASSIGN(auto mapped,
                       read_mapped(conn, sql, slots, by_number, request, *counted, reach,
                                   counted_rows, out));
      if (mapped) return out;
    }
    PageCut page(request);
    std::optional<MatchRows> ends;
    if (!matches) {
      ORVEL_TRY_ASSIGN(auto both, MatchRows::open(conn, *counted));
      ends.emplace(std::move(both));
    }
    auto matching = [&](std::int64_t row) -> Result<bool> {
      if (matches) return std::binary_search(matches->begin(), matches->end(), row);
      return ends->contains(row);
    };
    // With integer keys the messages are read only for the filters.
    const std::string walk =
        numbered ? "SELECT s.a,s.id,k.row_id FROM " + *numbered +
                       " s CROSS JOIN entry_thread k ON k.n=s.n" +
                       (sql.conditions().empty() ? "" : " CROSS JOIN entries e ON e.row_id=k.row_id")
                 : "SELECT s.a,s.id,e.row_id FROM " + slots +
                       " s CROSS JOIN entries e ON e.a=s.a AND e.conversation=s.id";
    ORVEL_TRY_ASSIGN(auto st, conn.prepare(walk + " WHERE 1" + sql.conditions() +
                                           " ORDER BY s.date DESC,s.a,s.id"));
    ORVEL_TRY(sql.bind(st));
    std::string last_a, last_id;
    bool last_kept = false;
    while (!page.full()) {
      ORVEL_TRY_ASSIGN(auto has, st.step());
      if (!has) break;
      const std::string_view a = text_at(st, 0);
      const std::string_view id = text_at(st, 1);
      if (last_kept && a == last_a && id == last_id) continue;
      ORVEL_TRY_ASSIGN(auto hit, matching(sqlite3_column_int64(st.get(), 2)));
      if (!hit) continue;
      page.meet(a, id, out);
      last_a.assign(a);
      last_id.assign(id);
      last_kept = true;
    }
    page.finish(out);
    return out;
  }

  const std::string in_scope =
      slotted ? " AND EXISTS(SELECT 1 FROM " + slots + " s WHERE s.a=e.a AND s.id=e.conversation)"
              : "";
  if (!expr && (parsed.filters.after || parsed.filters.before)) {
    // A date range without text reads its messages newest first through the
    // date index. Each conversation is met at its newest kept message, so the
    // conversations come in the answer's order (date, then account and id)
    // and the walk stops once the page (and the count) is reached.
    ORVEL_TRY_ASSIGN(auto st, conn.prepare("SELECT e.a,e.conversation FROM entries e WHERE 1" +
                                           in_scope + sql.conditions() +
                                           " ORDER BY e.date_ms DESC,e.a,e.conversation"));
    ORVEL_TRY(sql.bind(st));
    PageCut page(request);
    Conversations met;
    while (!page.full()) {
      ORVEL_TRY_ASSIGN(auto has, st.step());
      if (!has) break;
      const std::string_view a = text_at(st, 0);
      const std::string_view c = text_at(st, 1);
      if (met.add(a, c)) page.meet(a, c, out);
    }
    page.finish(out);
    return out;
  }

  std::string query;
  std::string order;
  {
    if (expr) {
      // The conversations are grouped and put in order here: bm25 cannot be
      // used inside a grouping. It is worked out only for the messages the
      // filters keep; its figures come from the whole index, so they do not
      // depend on which rows are scored. A prefix written out as its one term
      // scores as the prefix does. Whether a conversation is in the scope
      // does not change the order of the others, so it is looked up only for
      // the conversations met in order until the page (and the count) is
      // reached, not for every message scored. The score is bm25's, with the
      // message's column sizes read by the join.
      // When the rows of the same text were all counted above, bm25 takes
      // that count rather than reading the index once more for it.
      const std::string& text = written && written->same_phrases ? written->expr : *expr;
      const bool known = all_counted && counted && *counted == text;
      std::optional<ScopeSlot> slot;
      if (slotted) {
        ORVEL_TRY_ASSIGN(auto one, ScopeSlot::prepare(conn, sql, slots));
        slot.emplace(std::move(one));
      }
      // The scores read with the count, when they are of this text.
      const PhraseRows* scored = known && phrased ? &*phrased : nullptr;
      if (sql.conditions().empty() && !request.with_total &&
          counted_rows > kBoundedFrom * PageCut(request).wanted()) {
        const auto rows = known ? std::optional<std::int64_t>(static_cast<std::int64_t>(counted_rows))
                                : std::nullopt;
        ORVEL_TRY_ASSIGN(auto bounded,
                         read_bounded(conn, text, rows, scored, slot ? &*slot : nullptr, request, out));
        if (bounded) return out;
      }
      // The messages of a date range that holds few messages beside the
      // matches, from the date index alone: only the matches among them are
      // read by their rows, the others cannot pass the range.
      std::optional<std::vector<std::int64_t>> ranged;
      if ((parsed.filters.after || parsed.filters.before) && counted_rows > 0) {
        ORVEL_TRY_ASSIGN(ranged, range_rows(conn, parsed.filters,
                                            kRangePerMatch * static_cast<std::int64_t>(counted_rows)));
      }
      if (scored) {
        // Each scored row's message, read by its row, kept when the filters
        // keep it.
        PhraseRows in_range;
        if (ranged) {
          for (std::size_t i = 0; i < scored->rows.size(); ++i) {
            if (!std::binary_search(ranged->begin(), ranged->end(), scored->rows[i])) continue;
            in_range.rows.push_back(scored->rows[i]);
            in_range.scores.push_back(scored->scores[i]);
          }
          scored = &in_range;
        }
        const std::string listed = sql.param(json_rows(scored->rows));
        ORVEL_TRY_ASSIGN(auto st, conn.prepare("SELECT e.a,e.conversation,e.date_ms,j.key FROM json_each(" +
                                               listed + ") j CROSS JOIN entries e ON e.row_id=j.value WHERE 1" +
                                               sql.conditions()));
        ORVEL_TRY(sql.bind(st));
        ORVEL_TRY_ASSIGN(auto ordered, ScoredOrder::read(st, request.now_ms, [&](sqlite3_stmt* row) {
                           return scored->scores[static_cast<std::size_t>(sqlite3_column_int64(row, 3))];
                         }));
        ORVEL_TRY(scored_page(ordered, slot ? &*slot : nullptr, request, out));
        return out;
      }
      // The index's rows outside the range are passed over before their
      // messages are read (the unary plus keeps the list from being the
      // index's own constraint, which would run the match once per row).
      const std::string in_range =
          ranged ? " AND +mail_fts.rowid IN (SELECT value FROM json_each(" + sql.param(json_rows(*ranged)) + "))"
                 : std::string();
      const std::string score =
          known ? "counted_bm25(mail_fts," + sql.param(static_cast<std::int64_t>(counted_rows)) +
                      ",d.sz,40,8,30,1)"
                : std::string("sized_bm25(mail_fts,d.sz,40,8,30,1)");
      ORVEL_TRY_ASSIGN(
          auto st,
          conn.prepare("SELECT e.a,e.conversation,e.date_ms," + score +
                       " FROM mail_fts CROSS JOIN entries e ON e.row_id=mail_fts.rowid LEFT JOIN "
                       "mail_fts_docsize d ON d.id=mail_fts.rowid WHERE mail_fts MATCH " +
                       sql.param(text) + in_range + sql.conditions()));
      ORVEL_TRY(sql.bind(st));
      ORVEL_TRY_ASSIGN(auto ordered, ScoredOrder::read(st, request.now_ms));
      ORVEL_TRY(scored_page(ordered, slot ? &*slot : nullptr, request, out));
      return out;
    } else {
      order = kByDate;
      query = "SELECT e.a,e.conversation FROM entries e";
    }
    query += " WHERE 1" + in_scope + sql.conditions() + " GROUP BY e.a,e.conversation";
  }

  const std::uint64_t limit = std::min(request.limit, kKept + 1);
  const std::uint64_t offset = std::min(request.offset, kKept);
  {
    ORVEL_TRY_ASSIGN(auto st, conn.prepare(query + " " + order + " LIMIT " +
                                           std::to_string(limit) + " OFFSET " +
                                           std::to_string(offset)));
    ORVEL_TRY(sql.bind(st));
    ORVEL_TRY_ASSIGN(auto rows, (st.rows<std::string, std::string>()));
    for (auto& [a, c] : rows) out.hits.push_back(Hit{std::move(a), std::move(c)});
  }
  if (request.with_total) {
    ORVEL_TRY_ASSIGN(auto st, conn.prepare("SELECT count(*) FROM (" + query + " LIMIT " +
                                           std::to_string(kKept + 1) + ")"));
    ORVEL_TRY(sql.bind(st));
    ORVEL_TRY_ASSIGN(auto has, st.step());
    std::uint64_t n = 0;
    if (has) {
      ORVEL_TRY_ASSIGN(n, st.column<std::uint64_t>(0));
    }
    out.more = n > kKept;
    out.total = std::min(n, kKept);
  }
  return out;
}

Result<Found> search::Searcher::search_all(const Parsed& parsed, std::string_view scope,
                                           std::int64_t now_ms) {
  ORVEL_TRY_ASSIGN(auto found,
                   search_query(parsed, search::Request{.scope = scope,
                                                        .offset = 0,
                                                        .limit = kKept + 1,
                                                        .now_ms = now_ms}));
  found.more = found.hits.size() > kKept;
  if (found.more) found.hits.resize(kKept);
  found.total = found.hits.size();
  return found;
}

namespace {

// The command line's search: at most this many rows, of a text of at most
// this many bytes.
constexpr std::size_t kCommandRows = 100;
constexpr std::size_t kCommandTextBytes = 1024;

}  // namespace

Result<std::vector<query::Row>> search::Searcher::search(std::string_view text, std::size_t limit) {
  auto invalid = [](std::string_view lasting) { return Error(Error::Invalid{Kept(lasting)}); };
  if (text.size() > kCommandTextBytes) return Err(invalid("search query too long"));
  if (text.find_first_not_of(" \t\n\v\f\r") == std::string_view::npos)
    return Err(invalid("empty search query"));
  const std::int64_t now_ms = std::max<std::int64_t>(0, orvel_core::time::now_ms());
  // The trailing blank ends the last word, so it is not read as a prefix still being typed.
  const auto parsed = search::parse(std::string(text) + " ", now_ms, 0);
  // The search and its rows read one committed state, in one read
  // transaction rather than one per statement (each of which takes and
  // drops the log's read lock).
  ORVEL_TRY_ASSIGN(auto tx, Transaction::begin(conn_));
  ORVEL_TRY_ASSIGN(auto found, search_query(parsed, search::Request{.scope = "@live",
                                                                     .offset = 0,
                                                                     .limit = std::min(limit, kCommandRows),
                                                                     .now_ms = now_ms}));
  std::vector<query::Row> out;
  out.reserve(found.hits.size());
  // One statement, prepared once and reset between the hits.
  ORVEL_TRY_ASSIGN(auto st, conn_.prepare("SELECT a,id,last_ms,title FROM conversations WHERE a=?1 AND id=?2"));
  for (const auto& hit : found.hits) {
    sqlite3_reset(st.get());
    ORVEL_TRY(st.bind_all(hit.account, hit.conversation));
    ORVEL_TRY_ASSIGN(auto has, st.step());
    if (!has) return Err(no_row_error());
    ORVEL_TRY_ASSIGN(auto row, query::row(st));
    out.push_back(std::move(row));
  }
  // The statement ends before the transaction does.
  sqlite3_reset(st.get());
  ORVEL_TRY(tx.commit());
  return out;
}

Result<search::Conditions> search::message_conditions(Store& store, std::string_view scope,
                                                     std::int64_t since, const Filters& filters,
                                                     std::int64_t now_ms,
                                                     std::vector<Rejected>& rejected) {
  SearchSql sql;
  sql.param(std::string(scope));
  sql.param(since);
  ORVEL_TRY(entry_filters(store.connection(), filters, sql, rejected,
                          [&](bool sent) { return store.knowledge().waiting(sent, now_ms); }));
  return search::Conditions{sql.conditions(), sql.args()};
}

namespace {

// The share of each signal in a ranked candidate's score: how well its people
// are named by the words, how well its title matches, how close its people
// are to the person, whether the person wrote in it, its age and whether it
// is personal mail.
constexpr float kPeopleWeight = 0.35f;
constexpr float kSubjectWeight = 0.25f;
constexpr float kRelationWeight = 0.15f;
constexpr float kWroteWeight = 0.1f;
constexpr float kRecencyWeight = 0.1f;
constexpr float kPersonalWeight = 0.05f;
constexpr float kRecencyDays = 30.0f;

// Whether a search is put in relevance order with the cache.
bool rankable(const Parsed& parsed, std::string_view scope) {
  if (scope.starts_with("@split:") || parsed.words.empty() || !search::match_expr(parsed)) {
    return false;
  }
  if (parsed.words.size() == 1 && parsed.words[0].prefix &&
      orvel_core::unicode::count_chars(parsed.words[0].text) <= 2) {
    return false;
  }
  return true;
}

// The addresses of a candidate's messages that are not the person's own.
std::vector<std::string_view> others(std::string_view endpoints,
                                     const std::set<std::string, std::less<>>& own) {
  std::vector<std::string_view> out;
  while (!endpoints.empty()) {
    const auto comma = endpoints.find(',');
    const std::string_view part = endpoints.substr(0, comma);
    if (!part.empty() && !own.contains(part)) out.push_back(part);
    if (comma == std::string_view::npos) break;
    endpoints.remove_prefix(comma + 1);
  }
  return out;
}

}  // namespace

// The candidates come from the full-text order; each is then scored with the
// cache and the ranks are sorted. Not ranked (the plain search is returned):
// searches rankable() refuses, that name the person, or whose words match
// so many messages that the scope is listed newest first.
Result<Found> search::Searcher::search_page_with(const Parsed& parsed, std::string_view scope,
                                                 std::uint64_t offset, std::uint64_t count,
                                                 std::int64_t now_ms, const intent::Cache& cache) {
  auto plain = [&]() -> Result<Found> {
    ORVEL_TRY_ASSIGN(auto all, search_all(parsed, scope, now_ms));
    const std::size_t from = std::min<std::uint64_t>(offset, all.hits.size());
    const std::size_t to = std::min<std::uint64_t>(from + std::min<std::uint64_t>(count, kKept),
                                                   all.hits.size());
    all.hits = std::vector<Hit>(all.hits.begin() + static_cast<std::ptrdiff_t>(from),
                                all.hits.begin() + static_cast<std::ptrdiff_t>(to));
    return all;
  };
  if (!rankable(parsed, scope)) return plain();
  ORVEL_TRY_ASSIGN(auto self, names_the_person(parsed));
  if (self) return plain();
  Connection& conn = conn_;
  ORVEL_TRY_ASSIGN(const SchemaFacts* schema, facts());
  if (!schema->mail_fts) return plain();
  ORVEL_TRY_ASSIGN(auto written, spelled(conn, parsed));
  SpelledPage page{&parsed, written, std::nullopt};
  const SpelledPageScope spelled_here(page);
  {
    // Counted as far as the plain search of a common text needs it.
    std::string text = written ? written->expr : *search::match_expr(parsed);
    ORVEL_TRY_ASSIGN(auto reach, mapped_reach(conn, search::Request{.scope = scope,
                                                                     .offset = 0,
                                                                     .limit = kKept + 1,
                                                                     .now_ms = now_ms}));
    const std::int64_t limit = std::max<std::int64_t>(kCommon, reach.most);
    ORVEL_TRY_ASSIGN(auto matched, count_matches(conn, parsed, text, limit));
    page.counted = SpelledPage::Counted{std::move(text), limit, matched};
    if (matched >= static_cast<std::int64_t>(kCommon)) return plain();
  }

  // Each word widened by its variants in the index's vocabulary finds the
  // candidates, and the variants count in the title's score.
  ORVEL_TRY_ASSIGN(auto ranked,
                   search::ranked_expr(
                       [this](std::string_view word, bool prefix) {
                         return term_variants(word, prefix);
                       },
                       parsed));
  const auto& words = ranked.second;
  std::optional<std::string_view> widened;
  if (ranked.first) widened = *ranked.first;
  ORVEL_TRY_ASSIGN(auto candidates,
                   search_query(parsed, search::Request{.scope = scope,
                                                        .offset = 0,
                                                        .limit = kKept + 1,
                                                        .now_ms = now_ms,
                                                        .expr = widened}));
  std::vector<std::string> texts;
  for (const auto& w : words) texts.push_back(w.text);
  const bool last_prefix = parsed.words.back().prefix;
  const auto named = cache.lookup(texts, last_prefix, 0, now_ms).second;

  // The facts of every candidate in one statement, each row tagged with the
  // candidate's place in the full-text order. An address met twice scores
  // the same, so the addresses are not made distinct.
  std::string keys = "[";
  for (const Hit& h : candidates.hits) {
    if (keys.size() > 1) keys += ',';
    keys += '[';
    orvel_core::json::append_quoted(keys, h.account);
    keys += ',';
    orvel_core::json::append_quoted(keys, h.conversation);
    keys += ']';
  }
  keys += ']';
  using Facts = std::tuple<std::string, std::string, std::optional<std::string>,
                           std::optional<std::int64_t>>;
  std::vector<std::optional<Facts>> facts(candidates.hits.size());
  {
    ORVEL_TRY_ASSIGN(
        auto st,
        conn.prepare(
            "SELECT k.key,c.title,coalesce(f.bundle,c.category),(SELECT "
            "group_concat(lower(trim(endpoint)),',') FROM entries WHERE a=c.a AND "
            "conversation=c.id AND endpoint IS NOT NULL),(SELECT max(date_ms) FROM entries "
            "WHERE a=c.a AND conversation=c.id) FROM json_each(?1) k CROSS JOIN conversations c "
            "ON (c.a,c.id)=(k.value->>0,k.value->>1) LEFT JOIN filing f ON (f.a,f.id)=(c.a,c.id)"));
    ORVEL_TRY(st.bind(1, keys));
    for (;;) {
      ORVEL_TRY_ASSIGN(auto has, st.step());
      if (!has) break;
      ORVEL_TRY_ASSIGN(auto row, (st.row<std::uint64_t, std::string, std::string,
                                         std::optional<std::string>, std::optional<std::int64_t>>()));
      auto& [at, title, category, endpoints, newest] = row;
      if (at < facts.size()) {
        facts[at] = Facts{std::move(title), std::move(category), std::move(endpoints), newest};
      }
    }
  }
  std::vector<search::Rank> ranks;
  ranks.reserve(candidates.hits.size());
  for (std::size_t i = 0; i < candidates.hits.size(); ++i) {
    const Hit& h = candidates.hits[i];
    search::Rank r{.account = h.account, .conversation = h.conversation};
    // The full-text order stands in for the best bm25 among equal scores.
    r.best_rank = static_cast<double>(i);
    if (auto& row = facts[i]) {
      r.title = std::move(std::get<0>(*row));
      r.category = std::move(std::get<1>(*row));
      r.endpoints = std::move(std::get<2>(*row));
      r.newest = std::get<3>(*row).value_or(0);
    }
    float people = 0;
    float relation = 0;
    const std::string endpoints = r.endpoints.value_or("");
    for (std::string_view a : others(endpoints, cache.own_addresses())) {
      if (auto q = named.quality(a); q && !std::isnan(*q)) people = std::max(people, *q);
      relation = std::max(relation, cache.relation(a, now_ms));
    }
    const float subject = search::subject_score(r.title, words).value_or(0);
    const float wrote = cache.wrote_in(intent::conversation_id(h.account, h.conversation)) ? 1 : 0;
    const float age_days =
        static_cast<float>(std::max<std::int64_t>(0, now_ms - r.newest)) / 86'400'000.0f;
    const float recency = 1.0f / (1.0f + age_days / kRecencyDays);
    const float personal = r.category == "People" ? 1 : 0;
    r.score = kPeopleWeight * people + kSubjectWeight * subject + kRelationWeight * relation +
              kWroteWeight * wrote + kRecencyWeight * recency + kPersonalWeight * personal;
    ranks.push_back(std::move(r));
  }
  Found out;
  out.more = candidates.hits.size() > kKept;
  out.rejected = std::move(candidates.rejected);
  out.ranked = true;
  const std::uint64_t kept = std::min<std::uint64_t>(ranks.size(), kKept);
  out.total = kept;
  const std::size_t from = std::min<std::uint64_t>(offset, kept);
  const std::size_t take = std::min<std::uint64_t>(count, kept - from);
  out.hits = search::rank_page(std::move(ranks), from, take);
  return out;
}

Result<Found> search::Searcher::search_all_with(const Parsed& parsed, std::string_view scope,
                                                std::int64_t now_ms, const intent::Cache& cache) {
  return search_page_with(parsed, scope, 0, kKept, now_ms, cache);
}

Result<std::set<std::string, std::less<>>> search::Searcher::every_own_address() {
  Connection& conn = conn_;
  ORVEL_TRY_ASSIGN(const SchemaFacts* schema, facts());
  const bool identities = schema->send_as;
  std::string sql =
      "SELECT endpoint FROM accounts WHERE endpoint IS NOT NULL UNION ALL SELECT username FROM "
      "imap_accounts WHERE instr(username,'@')>0";
  if (identities) sql += " UNION ALL SELECT address FROM send_as WHERE address IS NOT NULL";
  ORVEL_TRY_ASSIGN(auto st, conn.prepare(sql));
  ORVEL_TRY_ASSIGN(auto rows, st.rows<std::string>());
  std::vector<std::string> addresses;
  addresses.reserve(rows.size());
  for (auto& [a] : rows) addresses.push_back(std::move(a));
  return search::own_address_set(addresses);
}

}  // namespace orvel_store
