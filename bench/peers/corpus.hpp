#pragma once

// The search corpus: generated mail without copies, the same for a given seed
// and size on every machine. Words follow a Zipf-Mandelbrot spread over a
// vocabulary of made-up words, senders and recipients a skewed spread (a few
// frequent correspondents, many rare ones), in threads of one to eight
// messages spread over the years before the corpus' last day. The queries of
// the comparison are chosen from the generated mail by what they match, and
// each carries the number of messages and conversations it must find.
//
// The made-up words end in "a", "o" or "u" after a consonant, so that no
// stemmer changes them, and no word is the start of another, so that a word
// search and a prefix search find the same; none is a name or a domain.
//
// Shared by the corpus maker of the peer comparison (peers_corpus.cpp) and
// the search page benchmark.

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <ctime>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <unordered_set>
#include <variant>
#include <vector>

#include "orvel_core/result.hpp"
#include "orvel_source/records.hpp"
#include "orvel_store/intake/intake.hpp"
#include "orvel_store/schema/schema_steps.hpp"
#include "orvel_store/search/searcher.hpp"
#include "orvel_store/store.hpp"
#include "source_synthetic/synthetic.hpp"

namespace corpus {

using Clock = std::chrono::steady_clock;

inline constexpr std::int64_t kEpoch = 1709285400000;  // 2024-03-01T09:30:00Z, the last day
inline constexpr std::int64_t kDay = 86400000;
inline constexpr std::int64_t kMonth = 30LL * kDay;
inline constexpr std::uint64_t kSeed = 7;
inline constexpr const char* kAccount = "corpus";
inline constexpr const char* kInbox = "corpus:inbox";

inline double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

inline orvel_source::CollectionRole role_of(orvel_core::model::MailboxRole role) {
  using R = orvel_core::model::MailboxRole;
  switch (role) {
    case R::Inbox: return orvel_source::CollectionRole::Inbox;
    case R::Archive: return orvel_source::CollectionRole::Archive;
    case R::Trash: return orvel_source::CollectionRole::Trash;
    case R::Custom: break;
  }
  return orvel_source::CollectionRole::Custom;
}

// A small generator of its own (splitmix64), so that the mail does not depend
// on the standard library's distributions.
class Random {
 public:
  explicit Random(std::uint64_t seed) : s_(seed) {}
  std::uint64_t next() {
    std::uint64_t z = (s_ += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }
  double unit() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }
  std::size_t below(std::size_t n) { return static_cast<std::size_t>(next() % n); }
  std::size_t between(std::size_t lo, std::size_t hi) { return lo + below(hi - lo + 1); }

 private:
  std::uint64_t s_;
};

// Ranks drawn with weight 1 / (rank + q)^s.
class Zipf {
 public:
  Zipf(std::size_t n, double q, double s) {
    double sum = 0;
    for (std::size_t r = 1; r <= n; ++r) cumulative_.push_back(sum += 1.0 / std::pow(r + q, s));
  }
  std::size_t draw(Random& rng) const {
    const double x = rng.unit() * cumulative_.back();
    const auto at = std::upper_bound(cumulative_.begin(), cumulative_.end(), x);
    return std::min<std::size_t>(at - cumulative_.begin(), cumulative_.size() - 1);
  }

 private:
  std::vector<double> cumulative_;
};

struct Person {
  std::string name, address;
};

struct Mail {
  std::size_t thread = 0, index = 0;  // the thread and the place in it
  std::size_t from = 0;               // people index; 0 is the owner
  std::vector<std::size_t> to, cc;
  std::vector<std::uint32_t> subject, body;  // words, in order
  std::int64_t date_ms = 0;
};

struct Corpus {
  std::vector<std::string> words;  // by rank, the most frequent first
  std::vector<Person> people;      // the owner first
  std::vector<Mail> mail;          // thread by thread, each in date order
  std::size_t threads = 0;
};

inline std::string entry_id(const Mail& m) {
  return "c" + std::to_string(m.thread) + "-m" + std::to_string(m.index);
}
inline std::string conversation_id(const Mail& m) { return "c" + std::to_string(m.thread); }

inline std::string words_text(const Corpus& c, const std::vector<std::uint32_t>& w) {
  std::string out;
  for (auto i : w) {
    if (!out.empty()) out += ' ';
    out += c.words[i];
  }
  return out;
}

inline std::string first_name(const Person& p) { return p.name.substr(0, p.name.find(' ')); }

// The body as its text: a greeting, paragraphs of sentences (the sentence
// breaks fall at every tenth word or so, drawn with the words), a signature.
inline std::string body_text(const Corpus& c, const Mail& m) {
  const Person& to = c.people[m.to.front()];
  std::string out = "Hello " + first_name(to) + ",\n\n";
  bool start = true;
  for (std::size_t i = 0; i < m.body.size(); ++i) {
    std::string w = c.words[m.body[i]];
    if (start) w[0] = static_cast<char>(w[0] - 'a' + 'A');
    out += w;
    const bool last = i + 1 == m.body.size();
    const std::uint64_t h = (m.thread * 131 + m.index * 17 + i) * 0x9E3779B97F4A7C15ULL;
    start = last || (h >> 60) < 2;
    if (start) out += '.';
    if (!last) out += (start && (h >> 56) % 4 == 0) ? "\n\n" : " ";
  }
  out += "\n\n" + first_name(c.people[m.from]) + "\n";
  return out;
}

inline std::string subject_text(const Corpus& c, const Mail& m) {
  std::string s = words_text(c, m.subject);
  s[0] = static_cast<char>(s[0] - 'a' + 'A');
  return m.index ? "Re: " + s : s;
}

inline Corpus generate(std::size_t messages, std::uint64_t seed = kSeed) {
  static constexpr const char* kFirst[] = {
      "Adrian", "Beatrix", "Cedric", "Delphine", "Edgar",  "Fiona",   "Gregor",  "Harriet",
      "Isidor", "Juliet",  "Konrad", "Leonie",   "Martin", "Nadine",  "Oskar",   "Pauline",
      "Quentin", "Rachel", "Stefan", "Theresa",  "Ulrich", "Valerie", "Walter",  "Yvonne",
      "Albert", "Bridget", "Clement", "Dorothy", "Ernest", "Francis", "Gilbert", "Helen",
      "Ingrid", "Jasper",  "Kathrin", "Lambert", "Miriam", "Norbert", "Ophelia", "Patrick"};
  static constexpr const char* kLast[] = {
      "Abbott", "Brenner", "Castell", "Dunmore", "Everett", "Fischer", "Garnett", "Hollis",
      "Ingram", "Jessop",  "Kessler", "Lindell", "Marlowe", "Norris",  "Oakley",  "Prescott",
      "Quinlan", "Radcliff", "Sterling", "Thorne", "Upton",  "Vickers", "Whitmore", "Yardley",
      "Ashford", "Barrett", "Cromwell", "Dalton", "Elwood",  "Fenwick", "Gresham", "Hartley",
      "Irving",  "Jennings", "Kendall", "Langley", "Merritt", "Newell", "Osborne", "Pemberton"};
  static constexpr const char* kDomains[] = {
      "brightmail.test", "postbox.test",  "northwind.test", "harbourline.test", "greenfield.test",
      "stonebridge.test", "fastpost.test", "riverside.test", "oakmere.test",   "silverlake.test"};
  static constexpr const char* kConsonants = "bdfgklmnprstvz";
  static constexpr const char* kVowels = "aeiou";
  static constexpr const char* kEnds = "aou";

  Random rng(seed);
  Corpus c;

  // The owner, then every pair of names once, in a shuffled order.
  c.people.push_back({"Robin Vale", "robin.vale@home.test"});
  std::vector<Person> others;
  for (const char* f : kFirst)
    for (const char* l : kLast) {
      std::string local = std::string(f) + "." + l;
      std::transform(local.begin(), local.end(), local.begin(), [](unsigned char ch) { return std::tolower(ch); });
      others.push_back({std::string(f) + " " + l, local + "@" + kDomains[others.size() % 10]});
    }
  for (std::size_t i = others.size(); i > 1; --i) std::swap(others[i - 1], others[rng.below(i)]);
  c.people.insert(c.people.end(), others.begin(), others.end());

  // The words a name or an address holds, which no made-up word may be.
  std::unordered_set<std::string> taken = {"hello", "test", "home", "robin", "vale", "re"};
  for (const auto& p : c.people) {
    std::string t;
    for (char ch : p.name + " " + p.address + " ") {
      if (std::isalpha(static_cast<unsigned char>(ch))) {
        t += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      } else if (!t.empty()) {
        taken.insert(t);
        t.clear();
      }
    }
  }

  // The vocabulary: short words for the most frequent ranks, longer ones
  // after, none the start of another.
  constexpr std::size_t kWords = 30000, kShort = 1200;
  std::unordered_set<std::string> made, starts;
  auto word = [&](std::size_t syllables) {
    for (;;) {
      std::string w;
      for (std::size_t s = 0; s < syllables; ++s) {
        w += kConsonants[rng.below(14)];
        w += s + 1 == syllables ? kEnds[rng.below(3)] : kVowels[rng.below(5)];
      }
      if (taken.count(w) || made.count(w) || starts.count(w)) continue;
      bool prefixed = false;
      for (std::size_t n = 2; n < w.size() && !prefixed; n += 2) prefixed = made.count(w.substr(0, n)) > 0;
      if (prefixed) continue;
      for (std::size_t n = 2; n < w.size(); n += 2) starts.insert(w.substr(0, n));
      made.insert(w);
      return w;
    }
  };
  for (std::size_t r = 0; r < kWords; ++r) c.words.push_back(word(r < kShort ? 2 : 3));

  const Zipf words(kWords, 2.7, 1.0);
  const Zipf correspondents(c.people.size() - 1, 3, 1.1);
  auto person = [&] { return 1 + correspondents.draw(rng); };
  auto text = [&](std::size_t n) {
    std::vector<std::uint32_t> out;
    for (std::size_t i = 0; i < n; ++i) out.push_back(static_cast<std::uint32_t>(words.draw(rng)));
    return out;
  };

  // About 50 minutes a message on average, back from the last day.
  const std::int64_t span = static_cast<std::int64_t>(messages) * 50 * 60000;
  while (c.mail.size() < messages) {
    const std::size_t thread = c.threads++;
    std::size_t size = 1;
    while (size < 8 && rng.unit() < 0.45) ++size;
    size = std::min(size, messages - c.mail.size());
    const auto subject = text(rng.between(2, 6));
    const std::size_t other = person();
    std::int64_t date = kEpoch - span + static_cast<std::int64_t>(rng.unit() * span);
    for (std::size_t i = 0; i < size; ++i) {
      Mail m;
      m.thread = thread;
      m.index = i;
      m.subject = subject;
      // A thread is a correspondence with one person, others joining now and then.
      const bool mine = rng.unit() < (i % 2 ? 0.5 : 0.12);
      m.from = mine ? 0 : (rng.unit() < 0.8 ? other : person());
      if (m.from == 0) {
        m.to.push_back(other);
      } else {
        m.to.push_back(0);
        if (rng.unit() < 0.15) m.to.push_back(person());
      }
      if (rng.unit() < 0.2) {
        for (std::size_t k = rng.between(1, 2); k > 0; --k) m.cc.push_back(person());
      }
      std::size_t n = 0;
      for (std::size_t p = rng.between(1, 4); p > 0; --p) n += rng.between(12, 40);
      m.body = text(n);
      m.date_ms = std::min(date, kEpoch);
      date += 60000 * static_cast<std::int64_t>(rng.between(5, 2 * 24 * 60));
      c.mail.push_back(std::move(m));
    }
  }
  return c;
}

// One query of the comparison, in the form of each tool, and what the mail
// says it must find.
struct Query {
  std::string name;
  std::string ours, notmuch, mu;
  std::size_t messages = 0, conversations = 0;
};

namespace detail {

struct Spec {
  std::vector<std::uint32_t> all;     // each word in the subject or the body
  std::vector<std::uint32_t> any;     // one of them at least
  std::vector<std::uint32_t> phrase;  // these words in a row in the subject or the body
  std::optional<std::uint32_t> subject;
  std::optional<std::size_t> from, to;  // `to`: in To or Cc
  std::optional<std::int64_t> after, before;
};

inline bool has(const std::vector<std::uint32_t>& w, std::uint32_t x) {
  return std::find(w.begin(), w.end(), x) != w.end();
}

inline bool in_row(const std::vector<std::uint32_t>& w, const std::vector<std::uint32_t>& p) {
  return std::search(w.begin(), w.end(), p.begin(), p.end()) != w.end();
}

inline bool matches(const Spec& s, const Mail& m) {
  auto word = [&](std::uint32_t x) { return has(m.subject, x) || has(m.body, x); };
  for (auto x : s.all)
    if (!word(x)) return false;
  if (!s.any.empty() && std::none_of(s.any.begin(), s.any.end(), word)) return false;
  if (!s.phrase.empty() && !in_row(m.subject, s.phrase) && !in_row(m.body, s.phrase)) return false;
  if (s.subject && !has(m.subject, *s.subject)) return false;
  if (s.from && m.from != *s.from) return false;
  if (s.to && std::find(m.to.begin(), m.to.end(), *s.to) == m.to.end() &&
      std::find(m.cc.begin(), m.cc.end(), *s.to) == m.cc.end())
    return false;
  if (s.after && m.date_ms < *s.after) return false;
  if (s.before && m.date_ms >= *s.before) return false;
  return true;
}

// The index of the count nearest `target` (the first of equals).
template <class Counts>
std::size_t nearest(const Counts& counts, double target, std::size_t skip = SIZE_MAX) {
  std::size_t best = 0;
  double gap = 1e300;
  for (std::size_t i = 0; i < counts.size(); ++i) {
    if (i == skip) continue;
    const double g = std::abs(static_cast<double>(counts[i]) - target);
    if (g < gap) gap = g, best = i;
  }
  return best;
}

inline std::string day(std::int64_t ms, const char* format) {
  const std::time_t t = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, format, &tm);
  return buf;
}

// Midnight UTC of the first day of the month `months` after that of `ms`.
inline std::int64_t month_start(std::int64_t ms, int months) {
  const std::time_t t = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  gmtime_r(&t, &tm);
  tm.tm_mday = 1;
  tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
  tm.tm_mon += months;
  return static_cast<std::int64_t>(timegm(&tm)) * 1000;
}

}  // namespace detail

// The queries, chosen by how much of the mail they match. The dates are
// days in UTC: ours has `after:` from the day's start and `before:` up to
// it; notmuch and mu take both ends of a range as whole days.
inline std::vector<Query> queries(const Corpus& c) {
  using detail::Spec;
  const double n = static_cast<double>(c.mail.size());
  std::vector<std::size_t> df(c.words.size()), subject_df(c.words.size());
  std::vector<std::size_t> sent(c.people.size()), received(c.people.size());
  std::map<std::pair<std::uint32_t, std::uint32_t>, std::size_t> pairs;
  for (const auto& m : c.mail) {
    std::set<std::uint32_t> seen(m.subject.begin(), m.subject.end());
    for (auto x : std::set<std::uint32_t>(m.subject.begin(), m.subject.end())) ++subject_df[x];
    seen.insert(m.body.begin(), m.body.end());
    for (auto x : seen) ++df[x];
    ++sent[m.from];
    std::set<std::size_t> to(m.to.begin(), m.to.end());
    to.insert(m.cc.begin(), m.cc.end());
    for (auto p : to) ++received[p];
    std::set<std::pair<std::uint32_t, std::uint32_t>> row;
    for (std::size_t i = 0; i + 1 < m.body.size(); ++i) row.insert({m.body[i], m.body[i + 1]});
    for (const auto& p : row) ++pairs[p];
  }
  sent[0] = received[0] = 0;  // the owner is in nearly every message

  const auto common = static_cast<std::uint32_t>(detail::nearest(df, 0.4 * n));
  const auto mid = static_cast<std::uint32_t>(detail::nearest(df, 0.02 * n));
  const auto rare = static_cast<std::uint32_t>(detail::nearest(df, std::max(3.0, 0.0003 * n)));
  const auto subject = static_cast<std::uint32_t>(detail::nearest(subject_df, 0.02 * n));
  const auto both_a = static_cast<std::uint32_t>(detail::nearest(df, 0.1 * n));
  const auto both_b = static_cast<std::uint32_t>(detail::nearest(df, 0.1 * n, both_a));
  const auto or_a = static_cast<std::uint32_t>(detail::nearest(df, 0.01 * n, mid));
  const auto or_b = static_cast<std::uint32_t>(detail::nearest(df, 0.01 * n, or_a));
  const std::size_t frequent = std::max_element(sent.begin(), sent.end()) - sent.begin();
  std::vector<std::size_t> few(sent);
  for (auto& s : few) s = s ? s : SIZE_MAX;  // a sender of no message is no rare sender
  const std::size_t rare_sender = detail::nearest(few, 3);
  const std::size_t recipient = detail::nearest(received, 0.01 * n);
  // A phrase of two words that each are in many more messages than the phrase.
  std::pair<std::uint32_t, std::uint32_t> phrase{0, 1};
  double gap = 1e300;
  for (const auto& [p, k] : pairs) {
    if (p.first == p.second || df[p.first] < 10 * k || df[p.second] < 10 * k) continue;
    const double g = std::abs(static_cast<double>(k) - 0.005 * n);
    if (g < gap) gap = g, phrase = p;
  }

  // The month in the middle of the mail's years, and the quarter after it.
  std::int64_t oldest = kEpoch;
  for (const auto& m : c.mail) oldest = std::min(oldest, m.date_ms);
  const std::int64_t middle = oldest + (kEpoch - oldest) / 2;
  const std::int64_t month = detail::month_start(middle, 0), month_end = detail::month_start(middle, 1);
  const std::int64_t quarter = month_end, quarter_end = detail::month_start(middle, 4);
  const std::int64_t last = kDay;  // notmuch's and mu's ranges end with the day before
  auto range = [&](std::int64_t a, std::int64_t b) {
    return std::tuple{"after:" + detail::day(a, "%Y-%m-%d") + " before:" + detail::day(b, "%Y-%m-%d"),
                      "date:" + detail::day(a, "%Y-%m-%d") + ".." + detail::day(b - last, "%Y-%m-%d"),
                      "date:" + detail::day(a, "%Y%m%d") + ".." + detail::day(b - last, "%Y%m%d")};
  };
  const auto& w = c.words;
  const std::string from_frequent = "from:" + c.people[frequent].address;
  const std::string from_rare = "from:" + c.people[rare_sender].address;
  const std::string to = c.people[recipient].address;
  const std::string phrase_text = "\"" + w[phrase.first] + " " + w[phrase.second] + "\"";
  const auto [month_ours, month_notmuch, month_mu] = range(month, month_end);
  const auto [quarter_ours, quarter_notmuch, quarter_mu] = range(quarter, quarter_end);

  struct Made {
    std::string name, ours, notmuch, mu;
    Spec spec;
  };
  std::vector<Made> made = {
      {"common word", w[common], w[common], w[common], {.all = {common}}},
      {"mid-frequency word", w[mid], w[mid], w[mid], {.all = {mid}}},
      {"rare word", w[rare], w[rare], w[rare], {.all = {rare}}},
      {"phrase", phrase_text, phrase_text, phrase_text, {.phrase = {phrase.first, phrase.second}}},
      {"frequent sender", from_frequent, from_frequent, from_frequent, {.from = frequent}},
      {"rare sender", from_rare, from_rare, from_rare, {.from = rare_sender}},
      // mu's to: is To alone; ours and notmuch's take Cc too.
      {"recipient", "to:" + to, "to:" + to, "(to:" + to + " or cc:" + to + ")", {.to = recipient}},
      {"subject word", "subject:" + w[subject], "subject:" + w[subject], "subject:" + w[subject],
       {.subject = subject}},
      {"two words", w[both_a] + " " + w[both_b], w[both_a] + " and " + w[both_b],
       w[both_a] + " and " + w[both_b], {.all = {both_a, both_b}}},
      {"two words with OR", w[or_a] + " OR " + w[or_b], w[or_a] + " or " + w[or_b],
       w[or_a] + " or " + w[or_b], {.any = {or_a, or_b}}},
      {"date range (a month)", month_ours, month_notmuch, month_mu, {.after = month, .before = month_end}},
      {"mid word in a quarter", w[mid] + " " + quarter_ours, w[mid] + " and " + quarter_notmuch,
       w[mid] + " and " + quarter_mu, {.all = {mid}, .after = quarter, .before = quarter_end}},
  };
  std::vector<Query> out;
  for (auto& q : made) {
    Query r{q.name, q.ours, q.notmuch, q.mu};
    std::set<std::size_t> threads;
    for (const auto& m : c.mail) {
      if (!detail::matches(q.spec, m)) continue;
      ++r.messages;
      threads.insert(m.thread);
    }
    r.conversations = threads.size();
    out.push_back(std::move(r));
  }
  return out;
}

inline constexpr std::size_t kQueryCount = 12;

// The seconds each stage took.
struct Filled {
  std::size_t messages = 0;
  double intake_s = 0, bodies_s = 0, index_s = 0;
};

inline orvel_source::Actor actor(const Person& p) { return {p.name, p.address}; }

// Fills the new profile `store` with the mail of `c`, one account with one
// inbox; `each(mail)` sees every message as it is taken in. The error is a
// sentence naming the step.
template <class Each>
orvel_core::Result<Filled, std::string> fill(orvel_store::Store& store, const Corpus& c,
                                             Each&& each) {
  using orvel_core::Err;
  using orvel_source::Change;
  auto failed = [](const char* what, const auto& r) {
    return Err(std::string(what) + ": " + r.error().message());
  };
  using Step = orvel_store::Result<void> (orvel_store::schema::Steps::*)();
  for (Step step :
       {&orvel_store::schema::Steps::init_credentials, &orvel_store::schema::Steps::init_google,
        &orvel_store::schema::Steps::init_outbox, &orvel_store::schema::Steps::init_submissions,
        &orvel_store::schema::Steps::init_attachments, &orvel_store::schema::Steps::init_search,
        &orvel_store::schema::Steps::init_local_journal}) {
    if (auto r = (store.schema_steps().*step)(); !r) return failed("prepare the profile", r);
  }

  orvel_source::Discovery d;
  d.account = kAccount;
  d.name = "Corpus";
  d.kind = "imap";
  d.identity = actor(c.people.front());
  d.collections.push_back({kInbox, "Inbox", orvel_source::CollectionRole::Inbox});
  if (auto r = store.intake().register_discovery(d); !r) return failed("register the account", r);

  // Pages of about 2,000 changes, then every body stored (one transaction a
  // message, as a fetched body is stored).
  Filled out;
  struct Body {
    std::string entry, part, text;
  };
  std::vector<Body> bodies;
  orvel_source::ChangePage page;
  auto flush = [&](bool last) -> orvel_store::Result<void> {
    page.end = last ? orvel_source::PageEnd{orvel_source::PageEnd::Done{"corpus"}}
                    : orvel_source::PageEnd{orvel_source::PageEnd::More{std::to_string(out.messages)}};
    const auto t = Clock::now();
    auto r = store.intake().ingest(kAccount, "bench", page);
    out.intake_s += seconds_since(t);
    page.changes.clear();
    if (!r) return orvel_core::Err(r.error());
    return {};
  };
  for (std::size_t at = 0; at < c.mail.size();) {
    const std::size_t end = [&] {
      std::size_t e = at;
      while (e < c.mail.size() && c.mail[e].thread == c.mail[at].thread) ++e;
      return e;
    }();
    const Mail& first = c.mail[at];
    page.changes.push_back(Change::Conversation{orvel_source::Conversation{
        conversation_id(first), words_text(c, first.subject), "People", c.mail[end - 1].date_ms, false}});
    for (; at < end; ++at) {
      const Mail& m = c.mail[at];
      orvel_source::Entry e;
      e.id = entry_id(m);
      e.conversation = conversation_id(m);
      e.author = actor(c.people[m.from]);
      for (auto p : m.to) e.to.push_back(actor(c.people[p]));
      for (auto p : m.cc) e.cc.push_back(actor(c.people[p]));
      std::string text = body_text(c, m);
      e.preview = text.substr(0, 120);
      e.boxes = {kInbox};
      orvel_source::Part body;
      body.id = e.id + "/body";
      body.mime = "text/plain";
      body.size = text.size();
      body.downloadable = true;
      e.parts.push_back(body);
      e.date_ms = m.date_ms;
      each(m);
      bodies.push_back({e.id, body.id, std::move(text)});
      page.changes.push_back(Change::Entry{std::move(e)});
      ++out.messages;
    }
    if (page.changes.size() >= 2000) {
      if (auto r = flush(false); !r) return failed("take in a page", r);
    }
  }
  if (auto r = flush(true); !r) return failed("take in a page", r);
  {
    const auto t = Clock::now();
    for (const auto& b : bodies) {
      if (auto r = store.intake().cache_body(kAccount, b.entry, b.part, b.text, b.text); !r)
        return failed("store a body", r);
    }
    out.bodies_s += seconds_since(t);
  }

  const auto t = Clock::now();
  // In batches, each its own transaction, as the engine's upkeep runs it.
  for (;;) {
    if (auto r = store.searcher().index_some(); !r) return failed("fill the index", r);
    auto left = store.connection().query_one<std::int64_t>("SELECT count(*) FROM search_dirty");
    if (!left) return failed("count the rows left", left);
    if (*left == 0) break;
  }
  out.index_s = seconds_since(t);
  if (auto r = store.enable_projection(3600); !r) return failed("publish the read model", r);
  if (auto r = store.connection().execute("PRAGMA wal_checkpoint(TRUNCATE)"); !r)
    return failed("checkpoint", r);
  return out;
}

}  // namespace corpus
