#include "orvel_core/data/conversations.hpp"

#include <string>
#include <vector>

#include "orvel_core/data/directory.hpp"
#include "orvel_core/html_text.hpp"
#include "orvel_core/random.hpp"

namespace orvel_core::data {
namespace {

using conversations::Conv;
using conversations::Msg;

constexpr std::string_view ME = "me";

// The first word of a display name: the text before its first space.
std::string_view first_word(std::string_view name) {
  return name.substr(0, name.find(' '));
}

// Everyone a message without its own recipients goes to: senders and named
// recipients in order of first appearance, the owner always among them.
std::vector<std::string_view> participants(std::span<const Msg> messages) {
  std::vector<std::string_view> keys;
  auto keep = [&](std::string_view key) {
    for (auto k : keys) {
      if (k == key) return;
    }
    keys.push_back(key);
  };
  for (const auto& m : messages) {
    keep(m.from);
    if (m.to) {
      for (auto k : *m.to) keep(k);
    }
  }
  keep(ME);
  return keys;
}

// Message times, oldest first.
std::vector<int64_t> times(const Conv& conv, int64_t now_ms, uint32_t& state) {
  const std::size_t n = conv.messages.size();
  std::vector<int64_t> out(n);
  int64_t t = now_ms - hours_ms(conv.hours_ago);
  if (conv.gaps) {
    const auto gaps = *conv.gaps;
    const auto count = static_cast<int64_t>(gaps.size());
    for (std::size_t k = n; k-- > 0;) {
      out[k] = t;
      if (k == 0) break;
      // The gap before message k separates k − 1 and k; the list ends with
      // the conversation, so it is entry (k − 1) + L − (n − 1).
      const int64_t entry = static_cast<int64_t>(k - 1) + count - static_cast<int64_t>(n - 1);
      t -= entry < 0 ? hours_ms(1) : hours_ms(gaps[static_cast<std::size_t>(entry)]);
    }
    return out;
  }
  const bool long_gaps = conv.hours_ago > 48;
  for (std::size_t k = n; k-- > 0;) {
    out[k] = t;
    if (long_gaps) {
      t -= static_cast<int64_t>(random::floor(state, 29) + 2) * 3600000;
    } else {
      const auto m = static_cast<double>(random::floor(state, 6) + 1);
      t -= hours_ms(m * 0.35);
    }
  }
  return out;
}

}  // namespace

model::Thread script_thread(const model::Account& account, const Conv& conv, model::ThreadId id,
                            const time::LocalClock& clock, uint32_t& state) {
  const model::Address owner{std::string(directory::OWNER), account.address};
  auto address = [&](std::string_view key) { return key == ME ? owner : directory::person(key); };

  const auto everyone = participants(conv.messages);
  const auto when = times(conv, clock.now_ms, state);
  const int64_t today = clock.day_of(clock.now_ms);

  auto messages = std::make_shared<std::vector<model::Message>>();
  messages->reserve(conv.messages.size());
  for (std::size_t i = 0; i < conv.messages.size(); ++i) {
    const Msg& msg = conv.messages[i];
    model::Message m;
    m.id = id.value + "-m" + std::to_string(i);
    m.from = address(msg.from);
    for (auto key : msg.to ? *msg.to : std::span<const std::string_view>(everyone)) {
      if (key != msg.from) m.to.push_back(address(key));
    }
    for (auto key : msg.cc) m.cc.push_back(address(key));
    if (msg.html) {
      m.body = model::Body::Html{std::string(*msg.html)};
      m.text = html_text::html_to_text(*msg.html);
    } else {
      m.body = model::Body::Text{std::string(msg.body)};
      m.text = std::string(msg.body);
    }
    m.attachments = files(id, i, msg.files);
    if (msg.invite) {
      const auto& meeting = *msg.invite;
      m.attachments.push_back(model::Attachment{
          .id = id.value + "-m" + std::to_string(i) + "-ics", .name = "invite.ics", .size = 2048});
      const int64_t start = clock.instant(today + meeting.day, meeting.hour, meeting.minute);
      m.invite = model::Invite{.title = std::string(meeting.title),
                               .location = std::string(meeting.location),
                               .start = start,
                               .end = start + static_cast<int64_t>(meeting.minutes) * 60000};
    }
    if (i > 0) {
      const model::Message& before = (*messages)[i - 1];
      m.quoted = model::Quoted{.header = "On " + clock.day_month(before.date) + ", " +
                                         std::string(first_word(before.from.name)) + " wrote:",
                               .text = before.text};
    }
    m.date = when[i];
    m.preview = preview(m.text);
    messages->push_back(std::move(m));
  }

  model::Thread thread;
  thread.account = account.id;
  thread.subject = std::string(conv.subject);
  thread.mailboxes = mailboxes_for(account, conv.folder, conv.labels);
  thread.date = messages->empty() ? 0 : messages->back().date;
  thread.unread = conv.unread;
  thread.starred = conv.starred;
  thread.category = model::Category::People;
  const std::string_view home = domain_of(account.address);
  for (const auto& m : *messages) {
    thread.attachment = thread.attachment || !m.attachments.empty();
    thread.invite = thread.invite || m.invite.has_value();
    if (m.from.email != account.address && domain_of(m.from.email) == home) thread.team = true;
  }
  thread.messages = std::move(messages);
  thread.id = std::move(id);
  return thread;
}

}  // namespace orvel_core::data
