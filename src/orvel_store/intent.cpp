// Building the name and entity cache from the profile database and keeping
// it current.

#include "orvel_store/intent.hpp"

#include <algorithm>
#include <limits>

#include "orvel_core/unicode.hpp"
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
  const std::string key(address);
  if (auto it = by_address_.find(key); it != by_address_.end()) return it->second;
  const auto index = static_cast<std::uint32_t>(people_.size());
  Person p;
  p.address = key;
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
  by_address_.emplace(key, index);
  people_.push_back(std::move(p));
  return index;
}

Result<std::int64_t> Cache::fold_in(Store& store, std::int64_t since_row) {
  Connection& conn = store.connection();
  ORVEL_TRY_ASSIGN(const SchemaFacts* schema, store.schema_facts());
  const bool signals = schema->mail_signals;
  const std::string sql =
      std::string("SELECT e.row_id,e.a,e.id,e.conversation,lower(trim(e.endpoint)),e.author,"
                  "e.date_ms,") +
      (signals ? "coalesce(s.bits,0) FROM entries e LEFT JOIN mail_signals s ON s.a=e.a AND "
                 "s.entry=e.id"
               : "0 FROM entries e") +
      " WHERE e.row_id>?1 AND e.a IN (SELECT id FROM accounts WHERE kind<>'synthetic' OR NOT "
      "EXISTS(SELECT 1 FROM accounts o WHERE o.kind<>'synthetic'))";
  ORVEL_TRY_ASSIGN(auto st, conn.prepare(sql));
  ORVEL_TRY(st.bind(1, since_row));
  std::int64_t highest = since_row;
  for (;;) {
    ORVEL_TRY_ASSIGN(auto has, st.step());
    if (!has) break;
    ORVEL_TRY_ASSIGN(auto row, (st.row<std::int64_t, std::string, std::string, std::string,
                                        std::optional<std::string>, std::string, std::int64_t,
                                        std::int64_t>()));
    auto& [row_id, account, id, conversation, sender, author, date_ms, bits] = row;
    highest = std::max(highest, row_id);
    if (!sender || sender->find('@') == std::string::npos) continue;
    const std::uint64_t key = conversation_id(account, conversation);

    if (own_addresses_.contains(*sender)) {
      ORVEL_TRY_ASSIGN(auto draft,
                       conn.query_one<bool>(
                           "SELECT EXISTS(SELECT 1 FROM memberships m JOIN collections c ON "
                           "(c.a,c.id)=(m.a,m.box) WHERE m.a=?1 AND m.entry=?2 AND "
                           "c.role='drafts')",
                           account, id));
      if (draft) continue;
      written_conversations_.insert(key);
      ORVEL_TRY_ASSIGN(auto recipients,
                       (conn.query_rows<std::string, std::string>(
                           "SELECT lower(trim(endpoint)),name FROM recipients WHERE a=?1 AND "
                           "entry=?2 AND endpoint IS NOT NULL",
                           account, id)));
      std::set<std::string, std::less<>> seen;
      for (auto& [address, name] : recipients) {
        if (address.find('@') == std::string::npos || own_addresses_.contains(address) ||
            !seen.insert(address).second) {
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
      if (auto n = learnable(author, p.address)) p.name = std::string(*n);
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
