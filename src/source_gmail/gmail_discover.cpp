// Discovery of a Gmail account: its profile and label catalog made into the
// collections the engine registers, with the positions the first sync starts
// from left in the object's slots.
#include <array>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "orvel_core/json/value.hpp"
#include "orvel_text/ascii.hpp"
#include "source_gmail/gmail.hpp"
#include "source_gmail/http/call_inline.hpp"

namespace source_gmail {

namespace gmail_discover {

using orvel_core::json::Value;
using Answer = http::Result<Value>;

constexpr std::string_view kDiscoverProfilePath = "profile";
constexpr std::uint64_t kDiscoverProfileLimit = 65'536;
constexpr std::string_view kDiscoverLabelsPath = "labels";
constexpr std::uint64_t kDiscoverLabelsLimit = 1'048'576;
constexpr std::uint32_t kDiscoverUnits = 1;
// A catalog is used again for just under ten minutes.
constexpr std::chrono::seconds kCatalogFresh{599};

constexpr float kGoogleHue = 220.0f;

struct CatalogAnswers {
  Value profile;
  Value labels;
};

bool catalog_fresh(http::Instant fetched, http::Instant now) {
  return std::chrono::duration_cast<std::chrono::seconds>(now - fetched) <= kCatalogFresh;
}

// Both catalog reads at once, on the calling task's executor so they carry its
// lane. The first failure cancels the other read and is the outcome.
boost::asio::awaitable<http::Result<CatalogAnswers>> read_catalog(http::Api& api) {
  auto ex = co_await boost::asio::this_coro::executor;
  // Built before the wait: a braced list inside a co_await trips the compiler.
  http::Query profile_q = query({{"fields", "emailAddress,historyId,messagesTotal"}});
  http::Query labels_q = query({{"fields", "labels(id,name,type,color)"}});
  auto profile_read = api.get<Value>(kDiscoverProfilePath, std::move(profile_q),
                                     kDiscoverProfileLimit, kDiscoverUnits);
  auto labels_read = api.get<Value>(kDiscoverLabelsPath, std::move(labels_q),
                                    kDiscoverLabelsLimit, kDiscoverUnits);
  auto failed = [](const std::exception_ptr& thrown, const Answer& answer) {
    return thrown || !answer ? boost::asio::cancellation_type::all
                             : boost::asio::cancellation_type::none;
  };
  auto [order, profile_thrown, profile, labels_thrown, labels] =
      co_await boost::asio::experimental::make_parallel_group(
          boost::asio::co_spawn(ex, std::move(profile_read), boost::asio::deferred),
          boost::asio::co_spawn(ex, std::move(labels_read), boost::asio::deferred))
          .async_wait(failed, boost::asio::use_awaitable);

  // The read that ended first decides; the other may only have stopped
  // because it was cancelled.
  const bool profile_first = order[0] == 0;
  for (int turn = 0; turn < 2; ++turn) {
    const bool is_profile = (turn == 0) == profile_first;
    const std::exception_ptr& thrown = is_profile ? profile_thrown : labels_thrown;
    Answer& answer = is_profile ? profile : labels;
    if (thrown) std::rethrow_exception(thrown);
    if (!answer) co_return orvel_core::Err(std::move(answer).error());
  }
  co_return CatalogAnswers{std::move(*profile), std::move(*labels)};
}

// "#" and six hexadecimal digits.
bool colour_text(std::string_view text) {
  if (text.size() != 7 || text[0] != '#') return false;
  for (char c : text.substr(1)) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

// The label's colours as the store keeps them, when both are usable.
std::optional<orvel_source::LabelColor> label_colour(const std::string& box, const Label& label) {
  if (!label.color) return std::nullopt;
  const LabelColor& c = *label.color;
  if (!colour_text(c.background_color) || !colour_text(c.text_color)) return std::nullopt;
  return orvel_source::LabelColor{box, orvel_text::ascii_lower(c.background_color),
                                  orvel_text::ascii_lower(c.text_color)};
}

}  // namespace gmail_discover

Pending<orvel_source::Discovery> Gmail::discover() {
  using gmail_discover::CatalogAnswers;

  std::optional<CatalogAnswers> answers;
  {
    auto cached = api_->catalog.lock();
    if (*cached && gmail_discover::catalog_fresh((*cached)->at, http::Clock::now()))
      answers.emplace(CatalogAnswers{(*cached)->profile, (*cached)->labels});
  }
  if (!answers) {
    auto fetched = co_await gmail_discover::read_catalog(*api_);
    if (!fetched) co_return orvel_core::Err(std::move(fetched).error());
    // Kept as received, before decoding: an answer that does not decode
    // fails again from the cache without a request.
    *api_->catalog.lock() = http::Api::Catalog{http::Clock::now(), fetched->profile, fetched->labels};
    answers = std::move(*fetched);
  }

  auto profile = http::decode_value<Profile>("getProfile", answers->profile);
  if (!profile) co_return orvel_core::Err(std::move(profile).error());
  auto labels = http::decode_value<Labels>("labels.list", answers->labels);
  if (!labels) co_return orvel_core::Err(std::move(labels).error());

  const std::string& address = profile->email_address;
  if (address.empty() || (expected_ && !orvel_text::ascii_iequals(*expected_, address))) {
    // Another mailbox behind the grant: its catalog must not be used again.
    api_->forget_catalog();
    co_return orvel_core::Err(SourceError(SourceError::Authorization{}));
  }

  // One lock at a time; the history id is checked by whoever reads it.
  *co_await latest_history.lock() = profile->history_id.value;
  *co_await message_total.lock() = profile->messages_total.value;
  {
    auto permit = co_await api_->verified_lock.acquire();
    if (!permit) co_return orvel_core::Err(SourceError(SourceError::Offline{}));
    api_->verified_address = address;
  }

  orvel_source::Discovery d;
  {
    // Held through the walk: a message walk that meets a new label waits
    // until the catalog's labels are known.
    auto known = co_await known_labels.lock();
    for (Label& label : labels->labels.items) {
      if (!valid(label.id)) co_return orvel_core::Err(SourceError(SourceError::Protocol{}));
      known->insert(label.id);
      std::string box = mailbox(account_, label.id);
      if (auto colour = gmail_discover::label_colour(box, label)) d.colors.push_back(std::move(*colour));
      std::string name = label.name.empty() ? label.id : std::move(label.name);
      d.collections.push_back(collection(account_, label.id, std::move(name), label.type == "system"));
    }
    d.collections.push_back(
        orvel_source::Collection{all_mail(account_), "All mail", orvel_source::CollectionRole::All});
    d.account = account_;
    d.name = account_;
    d.kind = "google";
    d.identity = orvel_source::Actor{account_, address};
    d.capabilities = {{0, false}, {13, false}};
    d.stream = std::string(kHistoryStream);
    d.hue = gmail_discover::kGoogleHue;
    d.labels = true;
  }
  co_return d;
}

}  // namespace source_gmail
