// Building the name and entity cache from the profile database and keeping
// it current.

#include "orvel_store/intent.hpp"

#include <algorithm>
#include <limits>

#include "orvel_core/unicode.hpp"
#include "orvel_store/column_view.hpp"
#include "orvel_store/people.hpp"
#include "orvel_store/search.hpp"
#include "orvel_store/search/searcher.hpp"
#include "orvel_store/store.hpp"
#include "orvel_text/ascii.hpp"

namespace orvel_store::intent {

namespace unicode = orvel_core::unicode;

namespace {

// Signal bits of list and bulk mail.
constexpr std::int64_t kBulkBits = 2 | 4 | 8 | 32;

constexpr std::int64_t kOldMs = 1'799'999;

bool ascii_equal_nocase(std::string_view x, std::string_view y) {
  if (x.size() != y.size()) return false;
  for (std::size_t i = 0; i < x.size(); ++i) {
    if (orvel_text::ascii_lower(x[i]) != orvel_text::ascii_lower(y[i])) return false;
  }
  return true;
}

// A display name worth showing for `address`.
std::optional<std::string_view> learnable(std::string_view name, std::string_view address) {
  const std::string_view n = unicode::trim(name);
  if (n.empty() || ascii_equal_nocase(n, address)) return std::nullopt;
  return n;
}

std::string first_label(std::string_view domain) {
  return std::string(domain.substr(0, domain.find('.')));
}

void raise(std::int64_t& at, std::int64_t t) { at = std::max(at, t); }

// The terms of one entity, each with its leading flag.
using Terms = std::map<std::string, bool>;

void add(Terms& terms, std::string term, bool leading) {
  auto [it, fresh] = terms.try_emplace(std::move(term), leading);
  if (!fresh && leading) it->second = true;
}

// The words of a name and their camel-case pieces; `lead` marks word 0 and
// its piece 0 as leading.
void add_name(Terms& terms, std::string_view name, bool lead) {
  const auto words = search::pieces(name);
  for (std::size_t w = 0; w < words.size(); ++w) {
    add(terms, people::fold(words[w]), lead && w == 0);
    const auto parts = camel(words[w]);
    for (std::size_t p = 0; p < parts.size(); ++p) {
      add(terms, people::fold(parts[p]), lead && w == 0 && p == 0);
    }
  }
}

// The signal bits of the messages, read in their key order (account, entry)
// beside messages asked for in the same order, so that no message needs a
// look-up of its own. Only the bulk bits count, so only rows that carry one
// are read, with those whose bits are no number, which fail when read.
class SignalWalk {
 public:
  static Result<SignalWalk> open(Connection& conn) {
    ORVEL_TRY_ASSIGN(auto st, conn.prepare("SELECT a,entry,bits FROM mail_signals WHERE "
                                           "typeof(bits)<>'integer' OR (bits&?1)<>0 ORDER BY "
                                           "a,entry"));
    ORVEL_TRY(st.bind(1, kBulkBits));
    SignalWalk w(std::move(st));
    ORVEL_TRY(w.next());
    return w;
  }

  // The bits of the message (0 when it has no bulk signals); each call's key
  // must not be below the one before, in SQLite's byte order.
  Result<std::int64_t> bits(std::string_view account, std::string_view entry) {
    while (more_) {
      const int order = compare(account, entry);
      if (order > 0) return std::int64_t{0};
      if (order == 0) return st_.column<std::int64_t>(2);
      ORVEL_TRY(next());
    }
    return std::int64_t{0};
  }

 private:
  explicit SignalWalk(Statement st) : st_(std::move(st)) {}

  // Steps to the next row and keeps views of its key, valid until the next step.
  Result<void> next() {
    ORVEL_TRY_ASSIGN(more_, st_.step());
    if (!more_) return {};
    account_ = text_at(0);
    entry_ = text_at(1);
    return {};
  }

  // The current row's key against (account, entry): below 0 when it comes
  // first. The key columns hold text; anything else sorts after all text and
  // matches no message.
  int compare(std::string_view account, std::string_view entry) const {
    if (!account_) return 1;
    if (const int c = account_->compare(account); c != 0) return c;
    if (!entry_) return 1;
    return entry_->compare(entry);
  }

  std::optional<std::string_view> text_at(int i) const {
    if (sqlite3_column_type(st_.get(), i) != SQLITE_TEXT) return std::nullopt;
    return column_view(st_.get(), i);
  }

  Statement st_;
  bool more_ = false;
  std::optional<std::string_view> account_;  // none: not text
  std::optional<std::string_view> entry_;
};

// Column `i` as lower(trim(...)) gives it: spaces removed at both ends and
// ASCII letters lower-cased (other bytes as they are), NULL as none. Done here
// rather than in the statement, so that the usual address already in lower
// case is a view of SQLite's own bytes; `buffer` holds one that changed.
std::optional<std::string_view> address_of(sqlite3_stmt* st, int i, std::string& buffer) {
  if (sqlite3_column_type(st, i) == SQLITE_NULL) return std::nullopt;
  std::string_view text = column_view(st, i);
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  const auto upper = std::find_if(text.begin(), text.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
  if (upper == text.end()) return text;
  buffer.assign(text);
  for (char& c : buffer) c = orvel_text::ascii_lower(c);
  return std::string_view(buffer);
}

// The messages filed in a drafts collection of their own account.
class Drafts {
 public:
  static Result<Drafts> read(Connection& conn) {
    ORVEL_TRY_ASSIGN(auto rows, (conn.query_rows<std::string, std::string>(
                                    "SELECT m.a,m.entry FROM memberships m JOIN collections c ON "
                                    "(c.a,c.id)=(m.a,m.box) WHERE c.role='drafts' AND "
                                    "typeof(m.a)='text' AND typeof(m.entry)='text'")));
    Drafts d;
    for (auto& [account, entry] : rows) d.keys_.emplace(std::move(account), std::move(entry));
    return d;
  }
  bool holds(std::string_view account, std::string_view entry) const {
    return keys_.contains(std::pair{account, entry});
  }

 private:
  struct Less {
    using is_transparent = void;
    template <class X, class Y>
    bool operator()(const X& x, const Y& y) const {
      return std::pair<std::string_view, std::string_view>(x.first, x.second) <
             std::pair<std::string_view, std::string_view>(y.first, y.second);
    }
  };
  std::set<std::pair<std::string, std::string>, Less> keys_;
};

Result<std::pair<std::set<std::string, std::less<>>, std::int64_t>> inputs(Store& store) {
  ORVEL_TRY_ASSIGN(auto own, store.searcher().every_own_address());
  ORVEL_TRY_ASSIGN(auto max_row, store.connection().query_one<std::int64_t>(
                                     "SELECT coalesce(max(row_id),0) FROM entries"));
  return std::pair{std::move(own), max_row};
}

}  // namespace

void Cache::clear() {
  people_ = {};
  organisations_ = {};
  index_terms_ = {};
  term_chars_ = {};
  term_masks_ = {};
  by_address_ = {};
  by_domain_ = {};
  postings_ = {};
  written_conversations_ = {};
  own_addresses_ = {};
  last_row_ = 0;
  built_ms_ = 0;
  built_ = false;
}

std::uint32_t Cache::person(std::string_view address) {
  if (auto it = by_address_.find(address); it != by_address_.end()) return it->second;
  const auto index = static_cast<std::uint32_t>(people_.size());
  Person p;
  p.address = std::string(address);
  if (const auto at = address.find('@'); at != std::string_view::npos) {
    const std::string_view host = address.substr(at + 1);
    if (!free_mail(host)) {
      std::string domain = registrable(host);
      auto [it, fresh] =
          by_domain_.try_emplace(domain, static_cast<std::uint32_t>(organisations_.size()));
      if (fresh) {
        Organisation o;
        o.domain = domain;
        o.name = std::move(domain);
        organisations_.push_back(std::move(o));
      }
      organisations_[it->second].people.push_back(index);
      p.organisation = it->second;
    }
  }
  by_address_.emplace(p.address, index);
  people_.push_back(std::move(p));
  return index;
}

Result<std::int64_t> Cache::fold_in(Store& store, std::int64_t since_row) {
  Connection& conn = store.connection();
  ORVEL_TRY_ASSIGN(const SchemaFacts* schema, store.schema_facts());
  // A full build reads the signals beside the messages, both in key order; a
  // fold of the rows added since looks each message's signals up.
  const bool walk = schema->mail_signals && since_row == 0;
  const bool join = schema->mail_signals && !walk;
  std::string sql =
      "SELECT e.row_id,e.a,e.id,e.conversation,e.endpoint,e.author,e.date_ms,";
  sql += join ? "coalesce(s.bits,0) FROM entries e LEFT JOIN mail_signals s ON s.a=e.a AND "
                "s.entry=e.id"
              : "0 FROM entries e";
  sql +=
      " WHERE e.row_id>?1 AND e.a IN (SELECT id FROM accounts WHERE kind<>'synthetic' OR NOT "
      "EXISTS(SELECT 1 FROM accounts o WHERE o.kind<>'synthetic'))";
  if (walk) sql += " ORDER BY e.a,e.id";
  ORVEL_TRY_ASSIGN(auto st, conn.prepare(sql));
  ORVEL_TRY(st.bind(1, since_row));
  std::optional<SignalWalk> signals;
  if (walk) {
    ORVEL_TRY_ASSIGN(auto w, SignalWalk::open(conn));
    signals.emplace(std::move(w));
  }
  std::optional<Drafts> drafts;  // read at the first message the person sent
  std::string sender_text;         // the sender's address when it had to change
  std::string recipient_text;      // the same for a recipient's
  std::int64_t highest = since_row;
  for (;;) {
    ORVEL_TRY_ASSIGN(auto has, st.step());
    if (!has) break;
    // Views of the row's text, valid until the next step.
    ORVEL_TRY_ASSIGN(const auto row_id, st.column<std::int64_t>(0));
    ORVEL_TRY_ASSIGN(const std::string_view account, text_view(st, 1));
    ORVEL_TRY_ASSIGN(const std::string_view id, text_view(st, 2));
    ORVEL_TRY_ASSIGN(const std::string_view conversation, text_view(st, 3));
    const std::optional<std::string_view> sender = address_of(st.get(), 4, sender_text);
    ORVEL_TRY_ASSIGN(const std::string_view author, text_view(st, 5));
    ORVEL_TRY_ASSIGN(const auto date_ms, st.column<std::int64_t>(6));
    std::int64_t bits = 0;
    if (signals) {
      ORVEL_TRY_ASSIGN(bits, signals->bits(account, id));
    } else {
      ORVEL_TRY_ASSIGN(bits, st.column<std::int64_t>(7));
    }
    highest = std::max(highest, row_id);
    if (!sender || sender->find('@') == std::string_view::npos) continue;
    const std::uint64_t key = conversation_id(account, conversation);

    if (own_addresses_.contains(*sender)) {
      if (!drafts) {
        ORVEL_TRY_ASSIGN(auto d, Drafts::read(conn));
        drafts.emplace(std::move(d));
      }
      if (drafts->holds(account, id)) continue;
      written_conversations_.insert(key);
      ORVEL_TRY_ASSIGN(auto to, conn.prepare("SELECT endpoint,name FROM recipients WHERE a=?1 AND "
                                             "entry=?2 AND endpoint IS NOT NULL"));
      ORVEL_TRY(to.bind_all(account, id));
      std::set<std::string, std::less<>> seen;
      for (;;) {
        ORVEL_TRY_ASSIGN(auto more, to.step());
        if (!more) break;
        const std::string_view address = address_of(to.get(), 0, recipient_text).value_or("");
        ORVEL_TRY_ASSIGN(const std::string_view name, text_view(to, 1));
        if (address.find('@') == std::string_view::npos || own_addresses_.contains(address) ||
            !seen.emplace(address).second) {
          continue;
        }
        const std::uint32_t at = person(address);
        Person& p = people_[at];
        ++p.written;
        p.conversations.insert(key);
        raise(p.last_written_ms, date_ms);
        raise(p.last_ms, date_ms);
        if (p.name.empty()) {
          if (auto n = learnable(name, p.address)) p.name = std::string(*n);
        }
        if (p.organisation) {
          Organisation& o = organisations_[*p.organisation];
          ++o.written;
          o.conversations.insert(key);
          raise(o.last_written_ms, date_ms);
          raise(o.last_ms, date_ms);
        }
      }
      continue;
    }

    const std::uint32_t at = person(*sender);
    Person& p = people_[at];
    const bool bulk = (bits & kBulkBits) != 0;
    ++p.received;
    if (bulk) ++p.bulk;
    p.conversations.insert(key);
    if (p.last_received_ms <= date_ms) {
      if (auto n = learnable(author, p.address)) p.name.assign(*n);
    }
    raise(p.last_received_ms, date_ms);
    raise(p.last_ms, date_ms);
    if (p.organisation) {
      Organisation& o = organisations_[*p.organisation];
      ++o.received;
      if (bulk) ++o.bulk;
      o.conversations.insert(key);
      raise(o.last_received_ms, date_ms);
      raise(o.last_ms, date_ms);
    }
  }
  return highest;
}

void Cache::reindex() {
  // Each organisation is named by its members' most frequent spelling of the
  // domain's first label.
  for (Organisation& o : organisations_) {
    const std::string label = people::fold(first_label(o.domain));
    std::map<std::string, std::size_t> spellings;
    for (std::uint32_t i : o.people) {
      for (std::string_view w : search::pieces(people_[i].name)) {
        if (people::fold(w) == label) ++spellings[std::string(w)];
      }
    }
    const std::string* best = nullptr;
    std::size_t best_count = 0;
    for (const auto& [spelling, count] : spellings) {
      // Ascending order: a later equal count is the greater spelling.
      if (count >= best_count) {
        best = &spelling;
        best_count = count;
      }
    }
    o.name = best ? *best : o.domain;
  }

  std::map<std::string, std::vector<Posting>, std::less<>> postings;
  auto post = [&](const Terms& terms, Entity e) {
    for (const auto& [term, leading] : terms) postings[term].emplace_back(e, leading);
  };
  for (std::size_t i = 0; i < people_.size(); ++i) {
    const Person& p = people_[i];
    Terms terms;
    add_name(terms, p.name, true);
    if (const auto at = p.address.find('@'); at != std::string::npos) {
      std::string_view local = std::string_view(p.address).substr(0, at);
      std::size_t from = 0;
      for (std::size_t k = 0; k <= local.size(); ++k) {
        if (k == local.size() || std::string_view("+-._").find(local[k]) != std::string_view::npos) {
          if (k > from) add(terms, people::fold(local.substr(from, k - from)), false);
          from = k + 1;
        }
      }
      const std::string label = first_label(registrable(p.address.substr(at + 1)));
      if (!label.empty()) add(terms, people::fold(label), true);
    }
    post(terms, Entity{Entity::Kind::Person, static_cast<std::uint32_t>(i)});
  }
  for (std::size_t i = 0; i < organisations_.size(); ++i) {
    const Organisation& o = organisations_[i];
    Terms terms;
    const std::string label = first_label(o.domain);
    if (!label.empty()) add(terms, people::fold(label), true);
    if (o.name != o.domain) add_name(terms, o.name, false);
    post(terms, Entity{Entity::Kind::Organisation, static_cast<std::uint32_t>(i)});
  }

  postings_ = std::move(postings);
  index_terms_.clear();
  term_chars_.clear();
  term_masks_.clear();
  index_terms_.reserve(postings_.size());
  for (const auto& [term, list] : postings_) {
    index_terms_.push_back(term);
    term_chars_.push_back(static_cast<std::uint32_t>(unicode::count_chars(term)));
    term_masks_.push_back(ascii_mask(term));
  }
}

Result<void> Cache::build(Store& store, std::set<std::string, std::less<>> own,
                          std::int64_t max_row, std::int64_t now_ms) {
  clear();
  own_addresses_ = std::move(own);
  auto folded = fold_in(store, 0);
  if (!folded) {
    clear();
    return Err(std::move(folded).error());
  }
  reindex();
  last_row_ = std::max(*folded, max_row);
  built_ms_ = now_ms;
  built_ = true;
  return {};
}

Result<bool> Cache::sync(Store& store, std::int64_t now_ms) {
  ORVEL_TRY_ASSIGN(auto in, inputs(store));
  auto& [own, max_row] = in;
  if (!built_) {
    ORVEL_TRY(build(store, std::move(own), max_row, now_ms));
    return true;
  }
  if (own == own_addresses_ && max_row >= last_row_) {
    if (max_row > last_row_) {
      ORVEL_TRY_ASSIGN(auto seen, fold_in(store, last_row_));
      reindex();
      last_row_ = std::max(seen, max_row);
    }
    return false;
  }
  ORVEL_TRY(build(store, std::move(own), max_row, now_ms));
  return true;
}

Result<bool> Cache::rebuild_if_old(Store& store, std::int64_t now_ms) {
  std::int64_t age = 0;
  if (__builtin_sub_overflow(now_ms, built_ms_, &age)) {
    age = now_ms < built_ms_ ? std::numeric_limits<std::int64_t>::min()
                             : std::numeric_limits<std::int64_t>::max();
  }
  if (built_ && age <= kOldMs) return sync(store, now_ms);
  ORVEL_TRY_ASSIGN(auto in, inputs(store));
  ORVEL_TRY(build(store, std::move(in.first), in.second, now_ms));
  return true;
}

Result<void> Cache::refresh(Store& store, std::int64_t now_ms) {
  ORVEL_TRY(sync(store, now_ms));
  return {};
}

}  // namespace orvel_store::intent
