// Lookups in the name and entity cache: which people and organisations the
// words of a search name, tolerating unfinished last words, typing mistakes,
// accents and run-together names, and how close an address is to the person.

#include <algorithm>
#include <bit>
#include <cmath>

#include "orvel_core/unicode.hpp"
#include "orvel_store/intent.hpp"
#include "orvel_store/people.hpp"
#include "orvel_store/search.hpp"
#include "orvel_text/ascii.hpp"

namespace orvel_store::intent {

namespace unicode = orvel_core::unicode;

namespace {

constexpr float kLn20 = 2.9957323f;
constexpr float kDayMs = 86'400'000.0f;

bool all_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 128; });
}

std::size_t missing(const std::bitset<128>& piece, const std::bitset<128>& term) {
  return (piece & ~term).count();
}

// The last row of the alignment table of `piece` against the first `s`
// characters of `term`: entry j is the distance to the first j characters.
std::vector<std::uint32_t> alignment_row(const std::u32string& piece, const std::u32string& term,
                                    std::size_t s, std::vector<std::uint32_t>& before,
                                    std::vector<std::uint32_t>& prev,
                                    std::vector<std::uint32_t>& cur) {
  before.assign(s + 1, 0);
  prev.resize(s + 1);
  cur.assign(s + 1, 0);
  for (std::size_t j = 0; j <= s; ++j) prev[j] = static_cast<std::uint32_t>(j);
  for (std::size_t i = 1; i <= piece.size(); ++i) {
    cur[0] = static_cast<std::uint32_t>(i);
    for (std::size_t j = 1; j <= s; ++j) {
      const std::uint32_t cost = piece[i - 1] == term[j - 1] ? 0 : 1;
      std::uint32_t v = std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + cost});
      if (i > 1 && j > 1 && piece[i - 1] == term[j - 2] && piece[i - 2] == term[j - 1]) {
        v = std::min(v, before[j - 2] + 1);
      }
      cur[j] = v;
    }
    std::swap(before, prev);
    std::swap(prev, cur);
  }
  return prev;
}

float days(std::int64_t now_ms, std::int64_t t) {
  const double d = std::max<double>(0, static_cast<double>(now_ms) - static_cast<double>(t));
  return static_cast<float>(d) / kDayMs;
}

std::string address_key(std::string_view address) {
  return orvel_text::ascii_lower(unicode::trim(address));
}

// Floats by their IEEE total order, as integers.
std::int32_t total_order(float f) {
  const auto bits = std::bit_cast<std::int32_t>(f);
  return bits < 0 ? bits ^ 0x7fffffff : bits;
}

}  // namespace

void offer(PieceMatches& matches, Entity entity, Tier tier, bool leading, float score) {
  auto [it, fresh] = matches.try_emplace(entity, Best{score, tier, leading});
  if (fresh) return;
  Best& b = it->second;
  if (score > b.score) {
    b = Best{score, tier, leading};
  } else if (score == b.score) {
    b.leading = b.leading || leading;
    if ((tier == Tier::Exact || tier == Tier::Prefix) &&
        (b.tier == Tier::Typo || b.tier == Tier::Inside)) {
      b.tier = tier;
    }
  }
}

float strength(const Counts& c, std::int64_t now_ms) {
  if (c.written > 0) {
    const float w = std::min(1.0f, std::log(static_cast<float>(c.written) + 1.0f) / kLn20);
    float s = 0.45f + 0.25f * w + 0.2f / (1.0f + days(now_ms, c.last_written_ms) / 90.0f) +
              (c.received > 0 ? 0.1f : 0.0f);
    return std::min(1.0f, s);
  }
  const std::uint64_t plain = c.received > c.bulk ? c.received - c.bulk : 0;
  const float r = std::min(1.0f, std::log(static_cast<float>(plain) + 1.0f) / kLn20);
  return 0.25f * r * (0.5f + 0.5f / (1.0f + days(now_ms, c.last_received_ms) / 90.0f));
}

std::optional<float> Named::quality(std::string_view address) const {
  const std::string key = address_key(address);
  std::optional<float> a;
  std::optional<float> d;
  if (auto it = addresses.find(key); it != addresses.end()) a = it->second;
  if (const auto at = key.find('@'); at != std::string::npos) {
    if (auto it = domains.find(registrable(std::string_view(key).substr(at + 1)));
        it != domains.end()) {
      d = it->second;
    }
  }
  if (a && d) return std::max(*a, *d);
  return a ? a : d;
}

float Cache::relation(std::string_view address, std::int64_t now_ms) const {
  const std::string key = address_key(address);
  if (auto it = by_address_.find(key); it != by_address_.end()) {
    const Person& p = people_[it->second];
    float s = strength(p, now_ms);
    if (p.organisation) s = std::max(s, 0.8f * strength(organisations_[*p.organisation], now_ms));
    return s;
  }
  const auto at = key.find('@');
  const std::string host = at == std::string::npos ? key : key.substr(at + 1);
  if (auto it = by_domain_.find(registrable(host)); it != by_domain_.end()) {
    return 0.8f * strength(organisations_[it->second], now_ms);
  }
  return 0;
}

PieceMatches Cache::match_piece(std::string_view piece, bool prefix) const {
  PieceMatches out;
  auto offer_all = [&](const std::vector<Posting>& list, Tier tier, float score) {
    for (const auto& [e, leading] : list) offer(out, e, tier, leading, score);
  };
  const std::size_t n = unicode::count_chars(piece);
  if (n == 0) return out;

  if (auto it = postings_.find(piece); it != postings_.end()) offer_all(it->second, Tier::Exact, 1.0f);

  if (n >= 2) {
    std::size_t i = static_cast<std::size_t>(
        std::lower_bound(index_terms_.begin(), index_terms_.end(), piece) - index_terms_.begin());
    for (auto it = postings_.lower_bound(piece); it != postings_.end() && it->first.starts_with(piece);
         ++it, ++i) {
      const float l = static_cast<float>(term_chars_[i]);
      offer_all(it->second, Tier::Prefix, 0.7f + 0.3f * static_cast<float>(n) / l);
    }
  }

  if (!(n >= 3 || (n == 2 && prefix))) return out;
  const std::size_t a = n < 8 ? 1 : 2;
  const std::size_t ap = n < 4 ? 0 : a;
  const std::bitset<128> mask = ascii_mask(piece);
  const bool ascii = all_ascii(piece);
  const std::u32string pc = characters(piece);
  const std::size_t first_len = unicode::decode(piece, 0).len;
  std::vector<std::uint32_t> before, prev, cur;

  std::size_t i = 0;
  for (auto it = postings_.begin(); it != postings_.end(); ++it, ++i) {
    const std::string& term = it->first;
    const std::size_t l = term_chars_[i];
    if (l + ap + 1 < n || term.starts_with(piece)) continue;
    const std::size_t gap = l > n ? l - n : n - l;
    const bool whole = n >= 4 && gap <= ap;
    std::optional<Best> cand;
    bool aligned = true;
    if (whole) {
      if (ascii && missing(mask, term_masks_[i]) > a) continue;
    } else if (!prefix) {
      aligned = false;
    } else if (ascii && missing(mask, term_masks_[i]) > ap) {
      continue;
    }
    if (aligned && term.compare(0, first_len, piece, 0, first_len) != 0) aligned = false;
    if (aligned) {
      const std::u32string tc = characters(term);
      const std::size_t s = whole ? l : std::min(n + 1, l);
      const auto row = alignment_row(pc, tc, s, before, prev, cur);
      if (whole) {
        const std::uint32_t d = row[l];
        if (d <= a) {
          cand = Best{0.75f - 0.15f * (static_cast<float>(d) - 1.0f), Tier::Typo, false};
        }
      }
      if (prefix) {
        for (std::size_t len : {std::min(l, n - 1), std::min(l, n), std::min(n + 1, l)}) {
          if (row[len] <= ap && (!cand || cand->score < 0.65f)) {
            cand = Best{0.65f, Tier::Typo, false};
          }
        }
      }
    }
    if (n >= 3 && missing(mask, term_masks_[i]) == 0 && term.size() > piece.size() &&
        (!cand || cand->score < 0.5f)) {
      const auto at = term.find(piece);
      if (at != std::string::npos && at != 0) cand = Best{0.5f, Tier::Inside, false};
    }
    if (cand) offer_all(it->second, cand->tier, cand->score);
  }
  return out;
}

std::pair<std::vector<EntityMatch>, Named> Cache::lookup(const std::vector<std::string>& words,
                                                         bool prefix, std::size_t limit,
                                                         std::int64_t now_ms) const {
  std::vector<std::string> pieces;
  for (const auto& w : words) {
    const std::string folded = people::fold(w);
    for (std::string_view p : search::pieces(folded)) pieces.emplace_back(p);
  }
  if (pieces.empty()) return {};

  std::vector<PieceMatches> maps;
  maps.reserve(pieces.size());
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    maps.push_back(match_piece(pieces[i], prefix && i + 1 == pieces.size()));
  }

  auto counts_of = [&](const Entity& e) -> const Counts& {
    if (e.kind == Entity::Kind::Person) return people_[e.index];
    return organisations_[e.index];
  };
  auto bulk_only = [&](const Entity& e) {
    const Counts& c = counts_of(e);
    return c.written == 0 && c.received == c.bulk;
  };
  auto leads = [&](const Entity& e) {
    auto it = maps.front().find(e);
    return it != maps.front().end() && it->second.leading;
  };

  struct Scored {
    float score = 0;
    std::vector<std::string> matched;
  };
  std::unordered_map<Entity, Scored, EntityHash> scored;
  std::vector<Entity> order;  // first-seen order, so that ties sort alike every run
  for (const auto& [e, first] : maps.front()) {
    float total = 0;
    std::vector<std::string> matched;
    bool everywhere = true;
    for (std::size_t i = 0; i < maps.size() && everywhere; ++i) {
      auto it = maps[i].find(e);
      if (it == maps[i].end()) {
        everywhere = false;
        break;
      }
      total += it->second.score;
      if (it->second.tier == Tier::Exact || it->second.tier == Tier::Prefix) {
        matched.push_back(pieces[i]);
      }
    }
    if (!everywhere) continue;
    if (bulk_only(e) && !first.leading) continue;
    scored[e] = Scored{total / static_cast<float>(pieces.size()), std::move(matched)};
    order.push_back(e);
  }
  if (pieces.size() >= 2) {
    std::string joined;
    for (const auto& p : pieces) joined += p;
    for (const auto& [e, best] : match_piece(joined, prefix)) {
      if (bulk_only(e) && !leads(e)) continue;
      auto it = scored.find(e);
      if (it != scored.end() && it->second.score >= best.score) continue;
      std::vector<std::string> matched;
      if (best.tier == Tier::Exact || best.tier == Tier::Prefix) matched.push_back(joined);
      if (it == scored.end()) order.push_back(e);
      scored[e] = Scored{best.score, std::move(matched)};
    }
  }

  Named named;
  for (const auto& [e, s] : scored) {
    if (e.kind == Entity::Kind::Person) {
      named.addresses[people_[e.index].address] = s.score;
    } else {
      named.domains[organisations_[e.index].domain] = s.score;
    }
  }

  std::sort(order.begin(), order.end(), [](const Entity& x, const Entity& y) {
    return std::pair(x.kind, x.index) < std::pair(y.kind, y.index);
  });
  // The sort keys first; records are made only for the matches kept.
  struct Candidate {
    Entity entity;
    const Scored* scored;
    const std::string* name;
    float key;
    float quality;
    std::int64_t last_ms;
  };
  std::vector<Candidate> found;
  for (const Entity& e : order) {
    const Scored& s = scored.at(e);
    if (s.score < 0.5f) continue;
    Candidate c{e, &s, nullptr, 0, 0, 0};
    if (e.kind == Entity::Kind::Person) {
      const Person& p = people_[e.index];
      if (p.organisation) {
        auto d = named.domains.find(organisations_[*p.organisation].domain);
        if (d != named.domains.end() && d->second >= s.score - 0.05f) continue;
      }
      c.name = p.name.empty() ? &p.address : &p.name;
      c.quality = relation(p.address, now_ms);
      c.last_ms = p.last_ms;
    } else {
      const Organisation& o = organisations_[e.index];
      c.name = &o.name;
      c.quality = strength(o, now_ms);
      c.last_ms = o.last_ms;
    }
    c.key = 0.6f * s.score + 0.4f * c.quality;
    found.push_back(c);
  }
  std::stable_sort(found.begin(), found.end(), [](const Candidate& x, const Candidate& y) {
    const std::int32_t kx = total_order(x.key);
    const std::int32_t ky = total_order(y.key);
    if (kx != ky) return kx > ky;
    if (x.last_ms != y.last_ms) return x.last_ms > y.last_ms;
    return *x.name < *y.name;
  });
  if (found.size() > limit) found.resize(limit);
  std::vector<EntityMatch> out;
  out.reserve(found.size());
  for (const Candidate& c : found) {
    EntityMatch m;
    const Counts& counts = counts_of(c.entity);
    if (c.entity.kind == Entity::Kind::Person) {
      m.kind = orvel_api::list::EntityKind::Person;
      m.address = people_[c.entity.index].address;
    } else {
      m.kind = orvel_api::list::EntityKind::Organisation;
      m.address = organisations_[c.entity.index].domain;
    }
    m.name = *c.name;
    m.ranges = search::ranges(m.name, c.scored->matched);
    m.conversations = counts.conversations.size();
    m.written = counts.written;
    m.received = counts.received;
    m.last_ms = c.last_ms;
    m.score = c.scored->score;
    m.quality = c.quality;
    out.push_back(std::move(m));
  }
  return {std::move(out), std::move(named)};
}

}  // namespace orvel_store::intent
