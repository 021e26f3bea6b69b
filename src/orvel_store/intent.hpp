#pragma once

// The name and entity cache: an in-memory index of everyone the person
// corresponds with and of their organisations, rebuilt from the profile
// database whenever needed and never stored. It tells which people and
// organisations the words of a search name, and how close an address is to
// the person, so that searches can offer them and rank their mail higher.
//
// A Cache belongs to one query thread and is used only there; it has no
// locks. Its reads run on that thread's read-only store.

#include <bitset>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "orvel_api/list_search.hpp"
#include "orvel_store/key_set.hpp"
#include "orvel_store/sql.hpp"

namespace orvel_store {
class Store;
}

namespace orvel_store::intent {

// ---- name and word helpers (pure, any input) ----

// The registrable part of a mail domain: the last two labels, or three when
// the last is a two-letter country code under a generic second level
// ("co.uk", "com.au"). Trimmed, trailing dots dropped, lower-cased.
std::string registrable(std::string_view domain);

// Whether the domain (or a sub-domain of it) is a public mail service where
// anyone can open an address.
bool free_mail(std::string_view domain);

// A key of one conversation, comparable only within this process.
std::uint64_t conversation_id(std::string_view account, std::string_view conversation);

// A light English stemmer of ASCII words; other words come back unchanged.
std::string stem(std::string_view word);

// The word cut at its case changes ("McDonald" gives "Mc", "Donald";
// "HTMLParser" gives "HTML", "Parser"); slices of `word`.
std::vector<std::string_view> camel(std::string_view word);

// The optimal string alignment distance of `a` and `b` in characters when it
// is at most `max`.
std::optional<std::uint32_t> distance(std::string_view a, std::string_view b, std::uint32_t max);

// The first `n` characters of `text`.
std::string_view prefix_of(std::string_view text, std::size_t n);

// ---- the cache ----

// How much mail went each way, and when; shared by people and organisations.
struct Counts {
  KeySet conversations;  // conversation_id keys
  std::uint64_t written = 0;                        // the person sent to them
  std::uint64_t received = 0;                       // from them
  std::uint64_t bulk = 0;                           // from them, list or bulk mail
  std::int64_t last_written_ms = 0;
  std::int64_t last_received_ms = 0;
  std::int64_t last_ms = 0;
};

struct Person : Counts {
  std::optional<std::uint32_t> organisation;
  std::string address;
  std::string name;  // empty until one is learned
};

struct Organisation : Counts {
  std::string domain;  // registrable
  std::string name;
  std::vector<std::uint32_t> people;  // in order of their creation
};

struct Entity {
  enum class Kind : std::uint8_t { Person, Organisation };
  Kind kind = Kind::Person;
  std::uint32_t index = 0;
  bool operator==(const Entity&) const = default;
};

struct EntityHash {
  std::size_t operator()(const Entity& e) const noexcept {
    return std::hash<std::uint64_t>{}((std::uint64_t{e.index} << 1) |
                                      (e.kind == Entity::Kind::Organisation ? 1 : 0));
  }
};

// (entity, the term leads its name)
using Posting = std::pair<Entity, bool>;

enum class Tier : std::uint8_t { Exact, Prefix, Typo, Inside };

// The best match of one entity for one query piece.
struct Best {
  float score = 0;
  Tier tier = Tier::Exact;
  bool leading = false;
  bool operator==(const Best&) const = default;
};

using PieceMatches = std::unordered_map<Entity, Best, EntityHash>;

// Records a candidate: a higher score replaces, an equal one keeps the score,
// ORs in the leading flag and prefers an Exact or Prefix tier over a Typo or
// Inside one.
void offer(PieceMatches& matches, Entity entity, Tier tier, bool leading, float score);

// One person or organisation a lookup found.
struct EntityMatch {
  orvel_api::list::EntityKind kind = orvel_api::list::EntityKind::Person;
  std::string name;     // a person without a learned name shows its address
  std::string address;  // a person's address, an organisation's domain
  std::vector<orvel_api::list::Span> ranges;  // in `name`
  std::uint64_t conversations = 0;
  std::uint64_t written = 0;
  std::uint64_t received = 0;
  std::int64_t last_ms = 0;
  float score = 0;    // how well the query names it
  float quality = 0;  // how close it is to the person
  bool operator==(const EntityMatch&) const = default;
};

// The query scores of every entity a lookup scored, whatever the score.
struct Named {
  std::map<std::string, float, std::less<>> addresses;  // person address
  std::map<std::string, float, std::less<>> domains;    // organisation domain
  // The better score of the address and of its organisation's domain.
  std::optional<float> quality(std::string_view address) const;
};

// How close a person or organisation is to the person at `now_ms`, in [0, 1]:
// above 0.45 for those the person writes to, at most 0.25 otherwise.
float strength(const Counts& counts, std::int64_t now_ms);

class Cache {
 public:
  // A full build from row 0 with these own addresses; `max_row` is the
  // highest entry row read before the call. A failure leaves the cache
  // empty and unbuilt.
  Result<void> build(Store& store, std::set<std::string, std::less<>> own,
                     std::int64_t max_row, std::int64_t now_ms);
  // Brings the cache up to date: rows added since the last read are folded
  // in; a changed set of own addresses, or entries removed below the last
  // row read, rebuild it whole. Whether a full build happened.
  Result<bool> sync(Store& store, std::int64_t now_ms);
  // sync, forcing a full build when the last one is 30 minutes old or more.
  Result<bool> rebuild_if_old(Store& store, std::int64_t now_ms);
  // sync without its flag.
  Result<void> refresh(Store& store, std::int64_t now_ms);

  // Reads the messages above `since_row` into the counts (not the terms);
  // the highest row seen, at least `since_row`.
  Result<std::int64_t> fold_in(Store& store, std::int64_t since_row);
  // The person of `address`, added (with its organisation) when missing.
  std::uint32_t person(std::string_view address);
  // Names the organisations again and rebuilds the term tables.
  void reindex();

  // The people and organisations that `words` name, best first, at most
  // `limit`, and the scores of all that were scored; `prefix`: the last word
  // may be unfinished.
  std::pair<std::vector<EntityMatch>, Named> lookup(const std::vector<std::string>& words,
                                                    bool prefix, std::size_t limit,
                                                    std::int64_t now_ms) const;
  // The entities whose terms match one folded piece.
  PieceMatches match_piece(std::string_view piece, bool prefix) const;
  // How close `address` (or its organisation) is to the person; 0 when unknown.
  float relation(std::string_view address, std::int64_t now_ms) const;

  const std::vector<Person>& people() const { return people_; }
  const std::vector<Organisation>& organisations() const { return organisations_; }
  const std::vector<std::string>& index_terms() const { return index_terms_; }
  const std::vector<std::uint32_t>& term_chars() const { return term_chars_; }
  const std::vector<std::bitset<128>>& term_masks() const { return term_masks_; }
  const std::map<std::string, std::vector<Posting>, std::less<>>& postings() const {
    return postings_;
  }
  const std::set<std::string, std::less<>>& own_addresses() const { return own_addresses_; }
  // Whether the person sent a message (not a draft) in the conversation.
  bool wrote_in(std::uint64_t conversation) const {
    return written_conversations_.contains(conversation);
  }
  std::int64_t last_row() const { return last_row_; }
  std::int64_t built_ms() const { return built_ms_; }
  bool built() const { return built_; }

 private:
  void clear();

  std::vector<Person> people_;
  std::vector<Organisation> organisations_;
  std::vector<std::string> index_terms_;
  std::vector<std::uint32_t> term_chars_;
  std::vector<std::bitset<128>> term_masks_;
  // Found by a view of the address, without a copy.
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept {
      return std::hash<std::string_view>{}(s);
    }
  };
  std::unordered_map<std::string, std::uint32_t, TextHash, std::equal_to<>> by_address_;
  std::unordered_map<std::string, std::uint32_t> by_domain_;
  // Sorted by term, so its keys are `index_terms_` in the same order.
  std::map<std::string, std::vector<Posting>, std::less<>> postings_;
  KeySet written_conversations_;
  std::set<std::string, std::less<>> own_addresses_;
  std::int64_t last_row_ = 0;
  std::int64_t built_ms_ = 0;
  bool built_ = false;
};

// The code points of `text`.
std::u32string characters(std::string_view text);

// The set of ASCII characters of `text` (bytes of 128 and above set nothing).
std::bitset<128> ascii_mask(std::string_view text);

}  // namespace orvel_store::intent
