#pragma once

// The per-item steps the store's searches run over the rows they read: the
// person's own addresses and name words, the keys of waiting conversations,
// the variants handed to the ranked expression, and the phrase ranges of
// several terms over one text. Pure; any thread.

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "orvel_store/search.hpp"

namespace orvel_store::search {

// Every address trimmed of whitespace and lowercased, duplicates collapsed.
std::set<std::string, std::less<>> own_address_set(const std::vector<std::string>& addresses);

// The folded pieces of the send-as display names of one or two pieces; a
// longer name gives none. The words that, alone, make a search name the
// person themself.
std::set<std::string, std::less<>> own_name_words(const std::vector<std::string>& names);

// The key of a waiting conversation as the filter matches it: the account,
// U+001F, the conversation.
std::string waiting_key(std::string_view account, std::string_view conversation);

// The JSON array of the waiting keys of (account, conversation, time) rows,
// the one parameter of the waiting filter.
std::string waiting_keys(
    const std::vector<std::tuple<std::string, std::string, std::int64_t>>& rows);

// The index's vocabulary as a temporary table of one connection (read-only
// stores may make it too), which seeks to a range of terms.
inline constexpr const char* kVocabularyTable =
    "CREATE VIRTUAL TABLE IF NOT EXISTS temp.mail_vocab USING fts5vocab(main,mail_fts,row);";

// The terms that begin with `head` are those in [head, vocab_upper(head)).
// Empty for a head of 0xFF bytes alone, which begins no UTF-8 term.
std::string vocab_upper(std::string_view head);

// Variants found in the vocabulary (term, kind, document count), already
// ranked and cut, without their counts, in the same order.
Variants variant_pairs(const std::vector<std::tuple<std::string, Variant, std::int64_t>>& found);

}  // namespace orvel_store::search
