#include "orvel_api/rules_read.hpp"

#include <algorithm>
#include <array>
#include <unordered_set>

#include "orvel_core/unicode.hpp"
#include "orvel_mail/subject.hpp"
#include "orvel_text/ascii.hpp"
#include "orvel_text/space.hpp"
#include "orvel_text/utf8.hpp"

namespace orvel_api::rules {

namespace words {

namespace {

using Phrase = std::vector<std::string_view>;

bool ascii_punct(char c) {
  return (c >= '!' && c <= '/') || (c >= ':' && c <= '@') || (c >= '[' && c <= '`') || (c >= '{' && c <= '~');
}

bool one_of(std::string_view w, const Phrase& set) { return std::find(set.begin(), set.end(), w) != set.end(); }

std::string join(const Words& w, std::size_t from, std::size_t to = std::string::npos) {
  std::string out;
  to = std::min(to, w.size());
  for (std::size_t i = from; i < to; ++i) {
    if (i > from) out += ' ';
    out += w[i];
  }
  return out;
}

const Phrase kStops = {"or",    "to",    "is",    "in",     "on",     "and",     "who",      "has",       "get",
                           "with",  "that",  "come",  "land",   "show",   "gets",    "about",    "which",     "comes",
                           "lands", "shows", "saying", "arrive", "arrives", "received", "mentioning", "containing"};
const Phrase kSpanUnits = {"day", "days", "hour", "hours", "week", "weeks"};
const Phrase kConnectors = {"is", "has", "says", "contains", "includes", "mentions"};
const Phrase kOpeners = {"says", "about", "saying", "mentions", "contains", "mentioning", "containing"};

}  // namespace

bool stop(std::string_view compared_word) { return one_of(compared_word, kStops); }

Words split(std::string_view text) {
  Words out;
  std::size_t i = 0, start = std::string_view::npos;
  while (i < text.size()) {
    const auto d = orvel_core::unicode::decode(text, i);
    if (orvel_core::unicode::is_white_space(d.c)) {
      if (start != std::string_view::npos) out.emplace_back(text.substr(start, i - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i += d.len;
  }
  if (start != std::string_view::npos) out.emplace_back(text.substr(start));
  return out;
}

std::string_view bare(std::string_view word) {
  while (!word.empty() && ascii_punct(word.front())) word.remove_prefix(1);
  while (!word.empty() && ascii_punct(word.back())) word.remove_suffix(1);
  return word;
}

std::string compared(std::string_view word) { return orvel_mail::lower_full(bare(word)); }

std::string clean(std::string_view text) {
  text = orvel_text::trim_white_space(text);
  const auto quote = [](char c) { return c == '"' || c == '\''; };
  while (!text.empty() && quote(text.front())) text.remove_prefix(1);
  while (!text.empty() && quote(text.back())) text.remove_suffix(1);
  for (bool changed = true; changed;) {
    const std::size_t before = text.size();
    while (!text.empty() && std::string_view(",.!:;?").find(text.back()) != std::string_view::npos)
      text.remove_suffix(1);
    while (!text.empty() && quote(text.back())) text.remove_suffix(1);
    text = orvel_text::trim_white_space_end(text);
    changed = text.size() != before;
  }
  return std::string(text);
}

bool is_pronoun(std::string_view word) { return one_of(compared(word), {"it", "this", "them", "these"}); }

bool is_span(const Words& w, std::size_t at) {
  if (w.size() < at + 2) return false;
  const std::string n = compared(w[at]);
  if (n.empty() || !std::all_of(n.begin(), n.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
  return one_of(compared(w[at + 1]), kSpanUnits);
}

std::string value_rest(const Words& w, std::size_t from, std::size_t to) {
  to = std::min(to, w.size());
  if (from >= to) return {};
  const std::string& first = w[from];
  if (first.starts_with('"')) {
    if (orvel_text::count_chars(first) >= 3 && first.ends_with('"'))
      return clean(std::string_view(first).substr(1, first.size() - 2));
    std::string text = first.substr(1);
    for (std::size_t i = from + 1; i < to; ++i) {
      text += ' ';
      text += w[i];
    }
    return clean(text);
  }
  return clean(join(w, from, to));
}

std::pair<std::string, std::size_t> value_to_stop(const Words& w, std::size_t from) {
  if (from >= w.size()) return {std::string(), 0};
  const std::string& first = w[from];
  if (first.starts_with('"')) {
    std::size_t end = w.size();
    if (first.size() > 1 && first.ends_with('"')) {
      end = from + 1;
    } else {
      for (std::size_t i = from + 1; i < w.size(); ++i)
        if (w[i].ends_with('"')) {
          end = i + 1;
          break;
        }
    }
    return {value_rest(w, from, end), end - from};
  }
  std::size_t end = from;
  while (end < w.size() && !stop(compared(w[end]))) ++end;
  if (end == from) return {std::string(), 0};
  return {clean(join(w, from, end)), end - from};
}

bool starts(const Words& w, std::size_t at, const Phrase& phrase) {
  if (at + phrase.size() > w.size()) return false;
  std::size_t k = 0;
  for (auto p : phrase)
    if (compared(w[at + k++]) != p) return false;
  return true;
}

bool is_phrase(const Words& w, std::string_view pattern) {
  const Words parts = split(pattern);
  if (parts.size() != w.size()) return false;
  for (std::size_t i = 0; i < w.size(); ++i) {
    const std::string c = compared(w[i]);
    std::string_view alternatives = parts[i];
    bool any = false;
    for (std::size_t start = 0; start <= alternatives.size();) {
      const std::size_t bar = std::min(alternatives.find('|', start), alternatives.size());
      if (alternatives.substr(start, bar - start) == c) {
        any = true;
        break;
      }
      start = bar + 1;
    }
    if (!any) return false;
  }
  return true;
}

namespace {

// `subject_at`, given the first place at or after each place where "in the
// subject" starts (the list's size where none does) when the caller has it:
// a walk over many words then looks ahead once, not at every "with".
std::optional<std::pair<Condition, std::size_t>> subject_ahead(const Words& w, std::size_t at,
                                                               const std::vector<std::size_t>* next_in_the_subject) {
  if (at >= w.size()) return std::nullopt;
  const std::string word = compared(w[at]);
  std::string value;
  std::size_t used = 0;
  if (word == "with") {
    if (w.size() - at < 4) return std::nullopt;
    std::optional<std::size_t> place;
    if (next_in_the_subject) {
      if (const std::size_t p = (*next_in_the_subject)[at + 1]; p < w.size()) place = p;
    } else {
      for (std::size_t i = at + 1; i + 3 <= w.size(); ++i)
        if (starts(w, i, {"in", "the", "subject"})) {
          place = i;
          break;
        }
    }
    if (!place) return std::nullopt;
    value = value_rest(w, at + 1, *place);
    used = *place - at + 3;
  } else if (word == "titled") {
    auto [v, u] = value_to_stop(w, at + 1);
    value = std::move(v);
    used = 1 + u;
  } else if (word == "subject") {
    std::size_t start = at + 1;
    if (!w[at].ends_with(':')) {
      if (at + 1 >= w.size()) return std::nullopt;
      const std::string& next = w[at + 1];
      if (!next.starts_with(':') && !one_of(compared(next), kConnectors)) return std::nullopt;
      start = at + 2;
    }
    auto [v, u] = value_to_stop(w, start);
    value = std::move(v);
    used = start - at + u;
  } else {
    return std::nullopt;
  }
  if (value.empty()) return std::nullopt;
  return std::pair(Condition(Condition::Subject{std::move(value)}), used);
}

}  // namespace

std::optional<std::pair<Condition, std::size_t>> subject_at(const Words& w, std::size_t at) {
  return subject_ahead(w, at, nullptr);
}

std::optional<std::pair<Condition, std::size_t>> words_at(const Words& w, std::size_t at) {
  if (at >= w.size() || !one_of(compared(w[at]), kOpeners)) return std::nullopt;
  auto [value, used] = value_to_stop(w, at + 1);
  if (value.empty()) return std::nullopt;
  return std::pair(Condition(Condition::Words{std::move(value)}), 1 + used);
}

}  // namespace words

namespace {

using namespace words;

const Phrase kConditionWords = {"if", "for", "when", "whenever"};
const Phrase kArticles = {"a", "an", "my", "any", "the", "new"};
const Phrase kFillers = {"a",    "an",     "it",      "is",       "any",       "the",       "new",
                             "one",  "and",    "mail",    "that",     "email",     "which",     "emails",
                             "message", "messages", "anything", "something", "everything"};
const Phrase kFilingVerbs = {"move", "file", "label", "tag", "put"};
const std::array<Phrase, 6> kListPhrases = {{{"sent", "to", "a", "list"},
                                                 {"from", "a", "list"},
                                                 {"mailing", "lists"},
                                                 {"mailing", "list"},
                                                 {"list", "mail"},
                                                 {"a", "list"}}};
const std::array<Phrase, 7> kAttachmentPhrases = {{{"that", "has", "an", "attachment"},
                                                       {"with", "an", "attachment"},
                                                       {"has", "an", "attachment"},
                                                       {"with", "attachments"},
                                                       {"with", "files"},
                                                       {"has", "attachments"},
                                                       {"with", "a", "file"}}};
const std::array<Phrase, 22> kArrivalPhrases = {
    {{"comes", "in"}, {"come", "in"}, {"is", "received"}, {"shows", "up"}, {"gets", "here"}, {"i", "receive"},
     {"we", "get"},   {"i", "get"},   {"it", "is"},       {"it's"},        {"there's"},      {"arrives"},
     {"arrive"},      {"comes"},      {"lands"},          {"come"},        {"land"},         {"shows"},
     {"show"},        {"gets"},       {"get"},            {"received"}}};

struct KindPhrase {
  Phrase words;
  MailKind kind;
};
const std::array<KindPhrase, 46> kKindPhrases = {{
    {{"mail", "from", "a", "person"}, MailKind::Person},
    {{"mail", "from", "people"}, MailKind::Person},
    {{"from", "a", "person"}, MailKind::Person},
    {{"from", "people"}, MailKind::Person},
    {{"personal", "mail"}, MailKind::Person},
    {{"delivery", "update"}, MailKind::Delivery},
    {{"delivery", "updates"}, MailKind::Delivery},
    {{"shipping", "update"}, MailKind::Delivery},
    {{"shipping", "updates"}, MailKind::Delivery},
    {{"social", "update"}, MailKind::Social},
    {{"social", "updates"}, MailKind::Social},
    {{"social", "notification"}, MailKind::Social},
    {{"social", "notifications"}, MailKind::Social},
    {{"social", "mail"}, MailKind::Social},
    {{"marketing", "email"}, MailKind::Promotion},
    {{"marketing", "emails"}, MailKind::Promotion},
    {{"order", "confirmation"}, MailKind::Receipt},
    {{"order", "confirmations"}, MailKind::Receipt},
    {{"delivery"}, MailKind::Delivery},
    {{"deliveries"}, MailKind::Delivery},
    {{"package"}, MailKind::Delivery},
    {{"packages"}, MailKind::Delivery},
    {{"shipment"}, MailKind::Delivery},
    {{"shipments"}, MailKind::Delivery},
    {{"receipt"}, MailKind::Receipt},
    {{"receipts"}, MailKind::Receipt},
    {{"bill"}, MailKind::Receipt},
    {{"bills"}, MailKind::Receipt},
    {{"newsletter"}, MailKind::Newsletter},
    {{"newsletters"}, MailKind::Newsletter},
    {{"digest"}, MailKind::Newsletter},
    {{"digests"}, MailKind::Newsletter},
    {{"notification"}, MailKind::Notification},
    {{"notifications"}, MailKind::Notification},
    {{"alert"}, MailKind::Notification},
    {{"alerts"}, MailKind::Notification},
    {{"promotion"}, MailKind::Promotion},
    {{"promotions"}, MailKind::Promotion},
    {{"promo"}, MailKind::Promotion},
    {{"promos"}, MailKind::Promotion},
    {{"deal"}, MailKind::Promotion},
    {{"deals"}, MailKind::Promotion},
    {{"offer"}, MailKind::Promotion},
    {{"offers"}, MailKind::Promotion},
    {{"marketing"}, MailKind::Promotion},
    {{"social"}, MailKind::Social},
}};

const Phrase& prepositions(std::string_view verb) {
  static const Phrase kMove = {"to", "into"}, kFile = {"under", "in", "into"}, kLabel = {"as", "with"},
                      kPut = {"in", "into"}, kNone = {};
  if (verb == "move") return kMove;
  if (verb == "file") return kFile;
  if (verb == "label" || verb == "tag") return kLabel;
  if (verb == "put") return kPut;
  return kNone;
}


// Exact, as written: "Tomorrow" is no time word.
bool time_word(std::string_view w) {
  return one_of(w, {"in", "at", "noon", "next", "this", "today", "monday", "friday", "sunday", "tonight", "tuesday",
                    "weekend", "tomorrow", "midnight", "thursday", "saturday", "wednesday"});
}

std::string normalise(std::string_view sentence) {
  sentence = orvel_text::trim_white_space(sentence);
  std::string out;
  bool space = false;
  for (std::size_t i = 0; i < sentence.size();) {
    const auto d = orvel_core::unicode::decode(sentence, i);
    const std::string_view raw = sentence.substr(i, d.len);
    i += d.len;
    if (orvel_core::unicode::is_white_space(d.c)) {
      space = true;
      continue;
    }
    if (space) out += ' ';
    space = false;
    if (d.c == 0x2018 || d.c == 0x2019)
      out += '\'';
    else if (d.c == 0x201C || d.c == 0x201D)
      out += '"';
    else
      out.append(raw);
  }
  return out;
}

bool ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// Where the condition half ends and the action half begins: the place and
// length of the first separator.
std::optional<std::pair<std::size_t, std::size_t>> separator(std::string_view rest) {
  for (std::size_t p = 0; p < rest.size(); ++p) {
    const char c = rest[p];
    if (c == ',' || c == ';') return std::pair(p, std::size_t{1});
    if (c == '-' && p + 1 < rest.size() && rest[p + 1] == '>') return std::pair(p, std::size_t{2});
    if (rest.substr(p).starts_with("\u2192")) return std::pair(p, std::string_view("\u2192").size());
    if (c == ':') {
      // "Subject: invoice" names a subject; it is not a split. Only the
      // ASCII letters lower-case into "subject", so the end of the text
      // before the colon is enough to look at.
      const std::string_view before = orvel_text::trim_white_space_end(rest.substr(0, p));
      bool subject = false;
      if (before.size() >= 7 && orvel_text::ascii_iequals(before.substr(before.size() - 7), "subject")) {
        std::size_t start = 0;
        subject = before.size() == 7 ||
                  orvel_core::unicode::is_white_space(
                      orvel_core::unicode::decode_before(before, before.size() - 7, start).c);
      }
      if (!subject) return std::pair(p, std::size_t{1});
    }
    if ((p == 0 || ascii_space(rest[p - 1])) && p + 4 <= rest.size() &&
        orvel_text::ascii_iequals(rest.substr(p, 4), "then") && (p + 4 == rest.size() || ascii_space(rest[p + 4])))
      return std::pair(p, std::size_t{4});
  }
  return std::nullopt;
}


// The condition and action texts of a sentence that opens with its verb
// ("Move receipts to Finance"); none when the verb reads no such sentence.
std::optional<std::pair<std::string, std::string>> verb_first(const Words& w) {
  const std::size_t n = w.size();
  if (n == 0) return std::nullopt;
  const std::string verb = compared(w[0]);
  if (verb == "star" || verb == "archive") return std::pair(join(w, 1), verb);
  if (verb == "mark") {
    if (n == 1) return std::nullopt;
    const std::string last = compared(w[n - 1]);
    if (last != "read" && last != "done") return std::nullopt;
    std::size_t k = n - 2;
    if (n > 2 && compared(w[n - 2]) == "as") k = n - 3;
    return std::pair(join(w, 1, 1 + k), "mark " + join(w, 1 + k));
  }
  if (one_of(verb, kFilingVerbs)) {
    const Phrase& preps = prepositions(verb);
    std::optional<std::size_t> at;
    for (std::size_t j = 1; j < n; ++j)
      if (one_of(compared(w[j]), preps)) {
        at = j;
        break;
      }
    if (at && *at != 1 && *at != n - 1) return std::pair(join(w, 1, *at), verb + " " + join(w, *at));
    return std::pair(std::string(), verb + " " + join(w, 1));
  }
  if (verb == "snooze") {
    std::optional<std::size_t> at;
    for (std::size_t j = n; j-- > 1;)
      if (one_of(compared(w[j]), {"to", "for", "till", "until"})) {
        at = j;
        break;
      }
    if (!at || *at == 1) return std::nullopt;
    return std::pair(join(w, 1, *at), "snooze " + join(w, *at));
  }
  if (verb == "remind") {
    if (n == 1 || compared(w[1]) != "me") return std::nullopt;
    std::size_t start = 2;
    if (n >= 3 && compared(w[2]) == "about") ++start;
    if (start < n && is_pronoun(w[start])) ++start;
    if (start >= n || n - start < 2) return std::nullopt;
    const std::size_t r = n - start;
    std::size_t t = r - 1;
    for (std::size_t k = 1; k < r; ++k)
      if (time_word(w[start + k])) {
        t = k;
        break;
      }
    return std::pair(join(w, start, start + t), "remind me " + join(w, start + t));
  }
  return std::nullopt;
}

void flush(Words& pending, std::vector<std::string>& unread) {
  if (pending.empty()) return;
  unread.push_back(join(pending, 0));
  pending.clear();
}

// The sender value after "from" at `i`, with the words it used; empty when none.
std::pair<std::string, std::size_t> sender_at(const Words& w, std::size_t i) {
  const std::string& next = w[i + 1];
  if (next.starts_with('"')) return value_to_stop(w, i + 1);
  if (next.find('@') != std::string::npos || next.find('.') != std::string::npos) return {clean(next), 1};
  std::size_t end = i + 1;
  while (end < w.size() && end < i + 4 && !stop(compared(w[end])))
    ++end;
  return {clean(join(w, i + 1, end)), end - (i + 1)};
}

// A text that two conditions or two actions share exactly when they are
// equal: the variant, then the value's bytes.
template <class Sum>
std::string same_key(const Sum& s) {
  std::string key(1, static_cast<char>(s.v.index()));
  std::visit(
      [&](const auto& x) {
        if constexpr (requires { x.value.size(); })
          key += x.value;
        else if constexpr (requires { x.value; })
          key += static_cast<char>(x.value);
      },
      s.v);
  return key;
}

// Adds `x` to `list` unless an equal one is there; `seen` holds the keys of
// those already added.
template <class Sum>
void add_once(std::vector<Sum>& list, std::unordered_set<std::string>& seen, Sum x) {
  if (seen.insert(same_key(x)).second) list.push_back(std::move(x));
}

// Whether the compared words at `at` are `phrase`.
bool starts_compared(const Words& cw, std::size_t at, const Phrase& phrase) {
  if (at + phrase.size() > cw.size()) return false;
  for (std::size_t k = 0; k < phrase.size(); ++k)
    if (cw[at + k] != phrase[k]) return false;
  return true;
}

void conditions(std::string_view text, Reading& out) {
  const Words w = split(text);
  Words cw;
  cw.reserve(w.size());
  for (const auto& word : w) cw.push_back(compared(word));
  std::vector<std::size_t> next_in_the_subject(w.size() + 1, w.size());
  for (std::size_t i = w.size(); i-- > 0;)
    next_in_the_subject[i] = starts_compared(cw, i, {"in", "the", "subject"}) ? i : next_in_the_subject[i + 1];
  Words pending;
  std::unordered_set<std::string> seen;
  const auto add = [&](Condition c) {
    flush(pending, out.unread);
    add_once(out.when, seen, std::move(c));
  };
  for (std::size_t i = 0; i < w.size();) {
    const std::string& word = cw[i];
    if (auto list = std::find_if(kListPhrases.begin(), kListPhrases.end(),
                                 [&](const Phrase& p) { return starts_compared(cw, i, p); });
        list != kListPhrases.end()) {
      add(Condition::List{});
      i += list->size();
      continue;
    }
    {
      const bool article = one_of(word, kArticles);
      const std::size_t at = article ? i + 1 : i;
      const KindPhrase* best = nullptr;
      for (const auto& k : kKindPhrases)
        if (starts_compared(cw, at, k.words) && (!best || k.words.size() > best->words.size())) best = &k;
      if (best) {
        add(Condition::Kind{best->kind});
        i = at + best->words.size();
        continue;
      }
    }
    if (word == "invoice" || word == "invoices") {
      add(Condition::Words{"invoice"});
      ++i;
      continue;
    }
    if (word == "from" && i + 1 < w.size()) {
      auto [value, used] = sender_at(w, i);
      if (!value.empty()) {
        add(Condition::From{std::move(value)});
        i += 1 + used;
        continue;
      }
    }
    {
      std::optional<std::size_t> to_word;
      if ((word == "sent" || word == "addressed") && i + 1 < w.size() && cw[i + 1] == "to")
        to_word = i + 1;
      else if (word == "to")
        to_word = i;
      if (to_word && *to_word + 1 < w.size()) {
        std::string address = clean(w[*to_word + 1]);
        if (address.find('@') != std::string::npos) {
          add(Condition::To{std::move(address)});
          i = *to_word + 2;
          continue;
        }
      }
    }
    if (auto subject = subject_ahead(w, i, &next_in_the_subject)) {
      add(std::move(subject->first));
      i += subject->second;
      continue;
    }
    if (auto words = words_at(w, i)) {
      add(std::move(words->first));
      i += words->second;
      continue;
    }
    if (auto attachment = std::find_if(kAttachmentPhrases.begin(), kAttachmentPhrases.end(),
                                       [&](const Phrase& p) { return starts_compared(cw, i, p); });
        attachment != kAttachmentPhrases.end()) {
      add(Condition::Attachment{});
      i += attachment->size();
      continue;
    }
    if (auto arrival = std::find_if(kArrivalPhrases.begin(), kArrivalPhrases.end(),
                                    [&](const Phrase& p) { return starts_compared(cw, i, p); });
        arrival != kArrivalPhrases.end()) {
      flush(pending, out.unread);
      i += arrival->size();
      continue;
    }
    if (one_of(word, kFillers)) {
      flush(pending, out.unread);
      ++i;
      continue;
    }
    pending.push_back(w[i]);
    ++i;
  }
  flush(pending, out.unread);
}

// The action of one group of words; none leaves the group unread.
std::optional<Action> action_of(const Words& g) {
  const std::size_t n = g.size();
  const std::string verb = compared(g[0]);
  const auto alone_or_pronoun = [&] { return n == 1 || (n == 2 && is_pronoun(g[1])); };
  if (one_of(verb, kFilingVerbs)) {
    if (n == 1) return std::nullopt;
    std::size_t start = 1;
    if (is_pronoun(g[start])) ++start;
    if (start < n && one_of(compared(g[start]), prepositions(verb))) ++start;
    std::string value = value_rest(g, start);
    if (value.empty()) return std::nullopt;
    return Action(Action::Label{std::move(value)});
  }
  if (verb == "get") {
    if (is_phrase(g, "get it out of my|the inbox")) return Action(Action::Done{});
    return std::nullopt;
  }
  if (verb == "skip") {
    if (is_phrase(g, "skip the inbox")) return Action(Action::Done{});
    return std::nullopt;
  }
  if (verb == "done") {
    if (n == 1) return Action(Action::Done{});
    return std::nullopt;
  }
  if (verb == "star" || verb == "flag") {
    if (alone_or_pronoun()) return Action(Action::Star{});
    return std::nullopt;
  }
  if (verb == "archive") {
    if (alone_or_pronoun()) return Action(Action::Done{});
    return std::nullopt;
  }
  if (verb == "mark") {
    std::size_t a = 1;
    if (n > 1 && is_pronoun(g[1])) a = 2;
    if (a < n && compared(g[a]) == "as") ++a;
    if (n != a + 1) return std::nullopt;
    const std::string last = compared(g[a]);
    if (last == "read") return Action(Action::Read{});
    if (last == "done") return Action(Action::Done{});
    return std::nullopt;
  }
  if (verb == "remind") {
    if (n < 2 || compared(g[1]) != "me") return std::nullopt;
    std::size_t start = 2;
    if (n >= 3 && compared(g[2]) == "about") ++start;
    if (start < n && is_pronoun(g[start])) ++start;
    std::string value = clean(join(g, start));
    if (value.empty()) return std::nullopt;
    return Action(Action::Remind{std::move(value)});
  }
  if (verb == "snooze") {
    std::size_t a = 1;
    if (n > 1 && is_pronoun(g[1])) a = 2;
    if (a >= n) return std::nullopt;
    const std::string word = compared(g[a]);
    std::string value;
    if (word == "to" || word == "till" || word == "until") {
      value = clean(join(g, a + 1));
    } else if (word == "for" && is_span(g, a + 1)) {
      value = "in " + clean(join(g, a + 1));
    } else {
      return std::nullopt;
    }
    if (value.empty()) return std::nullopt;
    return Action(Action::Remind{std::move(value)});
  }
  return std::nullopt;
}

void actions(std::string_view text, Reading& out) {
  std::unordered_set<std::string> seen;
  std::vector<std::string_view> clauses;
  for (std::size_t start = 0; start <= text.size();) {
    const std::size_t end = std::min(text.find_first_of(",;&", start), text.size());
    clauses.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  for (auto clause : clauses) {
    std::vector<Words> groups(1);
    for (auto& word : split(clause)) {
      const std::string c = compared(word);
      if (c == "then" || c == "and") {
        if (!groups.back().empty()) groups.emplace_back();
      } else {
        groups.back().push_back(std::move(word));
      }
    }
    for (auto& g : groups) {
      std::size_t lead = 0;
      while (lead < g.size() && one_of(compared(g[lead]), {"then", "also", "and"})) ++lead;
      if (lead == g.size()) continue;
      g.erase(g.begin(), g.begin() + static_cast<std::ptrdiff_t>(lead));
      if (auto a = action_of(g)) {
        add_once(out.then, seen, std::move(*a));
      } else {
        out.unread.push_back(join(g, 0));
      }
    }
  }
}

}  // namespace

Reading read(std::string_view sentence) {
  Reading out;
  const std::string text = normalise(sentence);
  if (text.empty()) return out;
  const Words all = split(text);
  std::string_view rest = text;
  const bool opened = one_of(compared(all.front()), kConditionWords);
  if (opened) rest = std::string_view(text).substr(all.front().size());
  std::string condition, action;
  if (auto cut = separator(rest)) {
    condition = orvel_text::trim_white_space(rest.substr(0, cut->first));
    action = orvel_text::trim_white_space(rest.substr(cut->first + cut->second));
  } else if (opened) {
    condition = orvel_text::trim_white_space(rest);
  } else if (auto halves = verb_first(all)) {
    condition = std::move(halves->first);
    action = std::move(halves->second);
  } else {
    out.unread.push_back(text);
    return out;
  }
  conditions(condition, out);
  actions(action, out);
  return out;
}

}  // namespace orvel_api::rules
