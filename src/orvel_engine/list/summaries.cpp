#include "orvel_engine/list/summaries.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "orvel_core/signin.hpp"
#include "orvel_core/time.hpp"
#include "orvel_engine/read/mail_facts.hpp"
#include "orvel_engine/read/reader.hpp"
#include "orvel_store/error.hpp"
#include "orvel_store/projection/read_model.hpp"
#include "orvel_store/reading/reader_reads.hpp"
#include "orvel_store/text.hpp"
#include "orvel_text/ascii.hpp"
#include "orvel_text/space.hpp"
#include "orvel_text/utf8.hpp"

namespace orvel_engine::list {

namespace {

using orvel_api::list::Participant;
using orvel_api::mail::Person;
using OwnSet = std::set<std::string>;

// The longest preview a list row shows, in characters.
constexpr std::size_t kPreviewChars = 300;

std::optional<std::string_view> address_of(const Person& p) {
  if (!p.address) return std::nullopt;
  return std::string_view(*p.address);
}

// Whether the person is one of the account's own addresses, under a name
// that is not relayed through a service.
bool is_me(const Person& p, const OwnSet* own) {
  if (!own || !p.address || orvel_store::text::relayed(p.name)) return false;
  return own->contains(orvel_text::ascii_lower(orvel_text::trim_white_space(*p.address)));
}

Participant participant(const Person& p, const OwnSet* own, bool sender) {
  return Participant{orvel_store::text::best_name(p.name, address_of(p)), p.address, is_me(p, own),
                     sender};
}

// Whether `address` equals, byte for byte, an address already taken;
// addressless people never repeat one another.
bool taken(const std::vector<Participant>& people, const std::optional<std::string>& address) {
  if (!address) return false;
  return std::any_of(people.begin(), people.end(),
                     [&](const Participant& q) { return q.address == address; });
}

// The name's first white-space-separated word; the whole name when it holds
// "@" or has no word.
std::string short_name(const std::string& name) {
  if (name.find('@') != std::string::npos) return name;
  const std::string_view rest = orvel_text::trim_white_space_start(name);
  std::size_t end = 0;
  while (end < rest.size()) {
    const auto d = orvel_text::decode(rest, end);
    if (orvel_text::is_white_space(d.c)) break;
    end += d.len;
  }
  if (end == 0) return name;
  return std::string(rest.substr(0, end));
}

std::string participants_line(const std::vector<Participant>& people) {
  std::string out;
  for (const auto& p : people) {
    if (!out.empty()) out += ", ";
    if (p.me) out += "me";
    else if (people.size() >= 2) out += short_name(p.name);
    else out += p.name;
  }
  return out;
}

// Who the recipients of an outgoing list are: the newest sent message's to
// and cc without the person's own addresses, or its first recipient when
// only those remain. Empty when there was no sent message.
std::vector<Participant> outgoing_people(const std::vector<Person>& sent_to, const OwnSet* own) {
  std::vector<Participant> out;
  for (const auto& p : sent_to) {
    auto q = participant(p, own, false);
    if (q.me || taken(out, q.address)) continue;
    out.push_back(std::move(q));
  }
  if (out.empty() && !sent_to.empty()) out.push_back(participant(sent_to.front(), own, false));
  return out;
}

std::vector<Participant> conversation_people(const orvel_store::projection::Addresses& a,
                                             const OwnSet* own) {
  const bool all_mine =
      own && !a.authors.empty() &&
      std::all_of(a.authors.begin(), a.authors.end(), [&](const Person& p) { return is_me(p, own); });
  std::vector<Participant> out;
  if (!all_mine) {
    for (const auto& p : a.authors) out.push_back(participant(p, own, true));
    return out;
  }
  // Written only by the person: show whom it went to.
  for (const auto& p : a.recipients) {
    auto q = participant(p, own, false);
    if (q.me || taken(out, q.address)) continue;
    out.push_back(std::move(q));
  }
  if (out.empty()) out.push_back(participant(a.authors.front(), own, true));
  return out;
}

}  // namespace

bool says_code(std::string_view text) {
  if (text.size() < 3) return false;
  const std::string lower = orvel_text::ascii_lower(text);
  for (std::string_view word : {"code", "password", "otp"})
    if (lower.find(word) != std::string::npos) return true;
  return false;
}

orvel_core::Result<orvel_api::list::Summary, Fault> summary_in(
    orvel_store::Store& store, orvel_api::mail::Card card, std::int64_t now_ms, bool fresh,
    orvel_store::projection::Addresses addresses, const Owners& owners, bool outgoing) {
  const auto found = owners.find(card.account);
  const OwnSet* own = found == owners.end() ? nullptr : &found->second;

  std::vector<Participant> people;
  if (outgoing) {
    card.unread = false;
    card.unread_count = 0;
    people = outgoing_people(addresses.sent_to, own);
  }
  if (people.empty()) people = conversation_people(addresses, own);
  if (people.size() > kMaxPeople) people.resize(kMaxPeople);

  std::string lead;
  if (auto it = std::find_if(people.begin(), people.end(), [](const Participant& p) { return !p.me; });
      it != people.end()) {
    lead = it->name;
  } else if (addresses.first_to) {
    lead = orvel_store::text::best_name(addresses.first_to->name, address_of(*addresses.first_to));
  }
  std::string line = participants_line(people);

  card.sender = orvel_store::text::best_name(
      card.sender, card.sender_address ? std::optional<std::string_view>(*card.sender_address)
                                       : std::nullopt);
  card.preview = orvel_store::text::preview(card.preview, kPreviewChars);

  // The extra reads run only for recent mail whose words suggest them.
  std::optional<orvel_api::reader::Impostor> impostor;
  if (impostor_window(now_ms, card.date) && (says_code(card.subject) || says_code(card.preview))) {
    const std::vector<std::string> mine = own ? std::vector<std::string>(own->begin(), own->end())
                                              : std::vector<std::string>{};
    ORVEL_TRY_ASSIGN(impostor, read::newest_impostor(store, card.account, card.id, mine));
  }
  std::optional<orvel_api::list::SignInFacts> signin;
  if (!impostor && signin_window(now_ms, card.date) &&
      orvel_core::signin::intent(card.subject, card.preview)) {
    ORVEL_TRY_ASSIGN(signin, read::newest_signin(store, orvel_api::list::Key(card.account, card.id),
                                                 card.date));
  }

  orvel_api::list::Summary out;
  out.key = orvel_api::list::Key(card.account, card.id);
  out.facts = std::move(card);
  out.participants = std::move(line);
  out.people = std::move(people);
  out.lead = std::move(lead);
  out.mailboxes = std::move(addresses.boxes);
  out.fresh = fresh;
  out.impostor = std::move(impostor);
  out.signin = std::move(signin);
  return out;
}

orvel_core::Result<std::vector<orvel_api::list::Summary>, Fault> summaries(
    orvel_store::Store& store, std::string_view scope, const std::vector<orvel_api::list::Key>& keys) {
  auto accounts = store.reader_reads().shown_accounts();
  if (!accounts) return orvel_core::Err(orvel_store::to_fault(accounts.error()));
  ORVEL_TRY_ASSIGN(auto own, owners(store, *accounts));

  std::vector<std::pair<std::string, std::string>> pairs;
  pairs.reserve(std::min(keys.size(), kMaxSummaryKeys));
  for (std::size_t i = 0; i < keys.size() && i < kMaxSummaryKeys; ++i)
    pairs.emplace_back(keys[i].account, keys[i].id);
  auto cards = store.read_model().cards_for(scope, pairs);
  if (!cards) return orvel_core::Err(orvel_store::to_fault(cards.error()));

  orvel_store::projection::Page page;
  page.reserve(cards->size());
  for (auto& card : *cards) {
    const bool unread = card.unread;
    page.emplace_back(std::move(card), unread);
  }
  return page_summaries(store, std::move(page), own);
}

orvel_core::Result<std::vector<orvel_api::list::Summary>, Fault> page_summaries(
    orvel_store::Store& store, orvel_store::projection::Page page, const Owners& owners) {
  auto addresses = store.read_model().page_addresses(page);
  if (!addresses) return orvel_core::Err(orvel_store::to_fault(addresses.error()));
  const std::int64_t now = orvel_core::time::LocalClock::now().now_ms;

  std::vector<orvel_api::list::Summary> out;
  out.reserve(page.size());
  for (auto& [card, fresh] : page) {
    auto it = addresses->find(std::pair{card.account, card.id});
    if (it == addresses->end()) return orvel_core::Err(Fault(Fault::Invalid{}));
    auto people = std::move(it->second);
    addresses->erase(it);
    ORVEL_TRY_ASSIGN(auto summary,
                     summary_in(store, std::move(card), now, fresh, std::move(people), owners, false));
    out.push_back(std::move(summary));
  }
  return out;
}

}  // namespace orvel_engine::list
