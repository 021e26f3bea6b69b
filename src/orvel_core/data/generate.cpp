#include "orvel_core/data/generate.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "orvel_core/data/automated.hpp"
#include "orvel_core/data/cards.hpp"
#include "orvel_core/data/conversations.hpp"
#include "orvel_core/data/directory.hpp"
#include "orvel_core/random.hpp"

namespace orvel_core::data {
namespace {

constexpr std::size_t kCategories = 7;

// a − b without wrapping: huge ages (a large scale) pin times to the far past.
int64_t minus(int64_t a, int64_t b) {
  int64_t out = 0;
  if (__builtin_sub_overflow(a, b, &out)) {
    return b > 0 ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  }
  return out;
}

// Younger automated mail is more likely unread.
double unread_chance(double hours) {
  if (hours < 24) return 0.75;
  if (hours < 72) return 0.5;
  if (hours < 168) return 0.3;
  return 0.06;
}

// Older automated mail is more likely filed away.
double archive_chance(double hours) {
  if (hours > 336) return 0.55;
  if (hours > 72) return 0.2;
  return 0.04;
}

using Index = std::map<std::string, const model::Account*, std::less<>>;

void scripted(std::vector<model::Thread>& out, const Index& index, bool late,
              const time::LocalClock& clock, uint32_t& state, ThreadIds& ids) {
  for (const auto& conv : conversations::THREADS) {
    if (conv.late != late) continue;
    const auto found = index.find(conv.account);
    if (found == index.end()) continue;
    out.push_back(script_thread(*found->second, conv, ids.next(), clock, state));
  }
}

model::Thread automated_thread(automated::AutoThread&& auto_thread, const model::Account& account,
                               double hours, const time::LocalClock& clock, uint32_t& state,
                               ThreadIds& ids) {
  model::Thread thread;
  thread.id = ids.next();

  const std::size_t count = auto_thread.messages.size();
  std::vector<int64_t> times(count);
  int64_t at = minus(clock.now_ms, hours_ms(hours));
  for (std::size_t k = count; k-- > 0;) {
    times[k] = at;
    const auto steps = random::floor(state, 12);
    at = minus(at, hours_ms((static_cast<double>(steps) + 1) * 0.5));
  }
  const model::Address owner{std::string(directory::OWNER), account.address};
  auto messages = std::make_shared<std::vector<model::Message>>(
      automated::messages(auto_thread, thread.id, owner, times));

  const double unread = unread_chance(hours);

  std::optional<std::string> folder = std::move(auto_thread.folder);
  if (!folder || *folder == "inbox") {
    if (random::draw(state) < archive_chance(hours)) folder = "archive";
  }

  std::vector<std::string> labels = std::move(auto_thread.labels);
  if (auto_thread.category == model::Category::Receipts) {
    if (account.id == "studio") {
      labels = {"invoices"};
    } else if (account.labels && random::draw(state) < 0.5) {
      labels = {"money"};
    }
  }

  std::optional<std::string_view> folder_view;
  if (folder) folder_view = *folder;
  thread.account = account.id;
  thread.subject = std::move(auto_thread.subject);
  thread.mailboxes = mailboxes_for(account, folder_view, std::span<const std::string>(labels));
  thread.date = messages->empty() ? minus(clock.now_ms, hours_ms(hours)) : messages->back().date;
  thread.unread = random::draw(state) < unread;
  thread.starred = random::draw(state) < 0.03;
  for (const auto& m : *messages) {
    thread.attachment = thread.attachment || !m.attachments.empty();
    thread.invite = thread.invite || m.invite.has_value();
  }
  thread.category = auto_thread.category;
  thread.messages = std::move(messages);
  return thread;
}

}  // namespace

Generated generate(const time::LocalClock& clock, uint32_t seed, uint64_t scale) {
  Generated out;
  out.owner = std::string(directory::OWNER);
  out.accounts = directory::accounts();
  Index index;
  for (const auto& account : out.accounts) index.emplace(account.id, &account);

  uint32_t state = seed;
  ThreadIds ids;

  scripted(out.threads, index, false, clock, state, ids);

  auto autos = automated::automated(state, clock, scale);

  // Ages are drawn for every automated thread, kept or not, then handed out
  // per category youngest first, so that building order follows age.
  std::array<std::vector<double>, kCategories> ages;
  const double spread = static_cast<double>(scale) * 1440;
  for (const auto& a : autos) {
    const double u = random::draw(state);
    const double hours = std::max(std::pow(u, 1.6) * spread, 0.15);
    const auto c = static_cast<std::size_t>(a.category);
    if (c < kCategories) ages[c].push_back(hours);
  }
  for (auto& list : ages) std::sort(list.begin(), list.end());

  std::array<std::size_t, kCategories> placed{};
  out.threads.reserve(out.threads.size() + autos.size() + 16);
  for (auto& a : autos) {
    const auto found = index.find(a.account);
    if (found == index.end()) continue;
    const auto c = static_cast<std::size_t>(a.category);
    double hours = 1;
    if (c < kCategories) {
      const std::size_t k = placed[c]++;
      if (k < ages[c].size()) hours = ages[c][k];
    }
    out.threads.push_back(automated_thread(std::move(a), *found->second, hours, clock, state, ids));
  }

  auto cards = cards::threads(clock, out.accounts, out.owner, [&] { return ids.next(); });
  for (auto& card : cards) out.threads.push_back(std::move(card));

  scripted(out.threads, index, true, clock, state, ids);

  out.mailboxes = directory::mailboxes();

  std::stable_sort(out.threads.begin(), out.threads.end(),
                   [](const model::Thread& a, const model::Thread& b) { return a.date > b.date; });
  return out;
}

}  // namespace orvel_core::data
