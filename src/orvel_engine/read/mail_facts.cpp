// The new-mail feed and the sign-in facts of sign-in mail, read from a query
// thread's snapshot.

#include "orvel_engine/read/mail_facts.hpp"

#include <algorithm>
#include <limits>
#include <map>
#include <utility>

#include "orvel_core/signin.hpp"
#include "orvel_store/facts/arrival_rows.hpp"
#include "orvel_store/facts/mail_facts.hpp"
#include "orvel_store/projection/cards.hpp"
#include "orvel_store/projection/read_model.hpp"
#include "orvel_store/reading/reader_reads.hpp"
#include "orvel_store/text.hpp"
#include "orvel_text/ascii.hpp"
#include "orvel_text/utf8.hpp"

namespace orvel_engine::read {

using orvel_api::fault::Fault;
using orvel_core::Err;
using orvel_core::Result;

Result<orvel_api::list::ArrivalPage, Fault> new_mail(orvel_store::Store& store, std::int64_t after,
                                                     std::uint64_t limit) {
  constexpr std::uint64_t kMaxArrivals = 500;
  constexpr std::size_t kPreviewChars = 200;
  const std::size_t want = static_cast<std::size_t>(std::clamp<std::uint64_t>(limit, 1, kMaxArrivals));
  orvel_api::list::ArrivalPage page;
  std::map<std::string, std::vector<std::string>, std::less<>> own;
  for (;;) {
    const auto ask = static_cast<std::int64_t>(want - page.items.size());
    auto feed = store.mail_facts().arrivals(after, ask);
    if (!feed) return Err(orvel_store::to_fault(feed.error()));
    page.last = feed->newest;
    if (feed->rows.empty()) break;
    after = feed->rows.back().seq;
    const bool final_round =
        static_cast<std::int64_t>(feed->rows.size()) < ask || after >= feed->newest;
    for (auto& row : feed->rows) {
      auto mine = own.find(row.a);
      if (mine == own.end()) {
        auto addresses = store.reader_reads().own_addresses(row.a);
        if (!addresses) return Err(orvel_store::to_fault(addresses.error()));
        mine = own.emplace(row.a, std::move(*addresses)).first;
      }
      // The person's own mail is never new mail.
      if (row.endpoint && std::any_of(mine->second.begin(), mine->second.end(),
                                      [&](const std::string& o) {
                                        return orvel_text::ascii_iequals(o, *row.endpoint);
                                      }))
        continue;
      orvel_api::list::Arrival a;
      a.seq = row.seq;
      a.from = orvel_store::text::best_name(row.author, row.endpoint);
      a.key = orvel_api::list::Key(std::move(row.a), std::move(row.conversation));
      a.message = std::move(row.entry);
      a.address = std::move(row.endpoint);
      a.subject = std::move(row.title);
      a.preview = orvel_store::text::preview(row.preview, kPreviewChars);
      a.arrived_ms = row.at_ms;
      a.date_ms = row.date_ms;
      page.items.push_back(std::move(a));
    }
    if (final_round || page.items.size() >= want) break;
  }
  return page;
}

Result<std::optional<orvel_api::list::SignInFacts>, Fault> newest_signin(
    orvel_store::Store& store, const orvel_api::list::Key& conversation, std::int64_t date_ms) {
  using Out = std::optional<orvel_api::list::SignInFacts>;
  // The markup is searched only this far, so a huge message costs little.
  constexpr std::size_t kHtmlBytes = 524288;
  auto newest = store.read_model().newest_message(conversation.account, conversation.id);
  if (!newest) return Err(orvel_store::to_fault(newest.error()));
  if (!*newest) return Out{};
  const auto& message = **newest;
  std::optional<std::string> html;
  if (auto stored = store.mail_facts().html_original(conversation.account, conversation.id, message.id);
      stored && *stored) {
    html.emplace();
    orvel_text::append_lossy_utf8(*html, std::string_view(**stored).substr(0, kHtmlBytes));
  }
  const std::string_view text = message.text ? std::string_view(*message.text)
                                             : std::string_view(message.preview);
  const std::optional<std::string_view> sender =
      message.from.address ? std::optional<std::string_view>(*message.from.address) : std::nullopt;
  auto link = orvel_core::signin::link(
      html ? std::optional<std::string_view>(*html) : std::nullopt, text, sender);
  const auto lasts = orvel_core::signin::lasts(text);
  if (lasts) {
    std::int64_t expires = 0;
    if (__builtin_add_overflow(date_ms, *lasts, &expires))
      expires = std::numeric_limits<std::int64_t>::max();
    return Out{orvel_api::list::SignInFacts{std::move(link), expires}};
  }
  if (link) return Out{orvel_api::list::SignInFacts{std::move(link), std::nullopt}};
  return Out{};
}

}  // namespace orvel_engine::read
