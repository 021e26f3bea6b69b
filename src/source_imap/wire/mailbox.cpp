// Mailbox commands over the command exchange: read-only selection, UID
// searches, Gmail's extension fetch and the unseen count.

#include <limits>

#include "source_imap/common.hpp"
#include "source_imap/wire/repair.hpp"
#include "source_imap/wire/wire.hpp"

namespace source_imap::wire {

namespace {

namespace asio = boost::asio;
using orvel_source::SourceError;

constexpr std::size_t kGmailCommandLimit = 65536;
constexpr std::string_view kGmailItems = " (UID FLAGS X-GM-MSGID X-GM-THRID X-GM-LABELS)";

SourceError protocol() {
  return SourceError::Protocol{};
}

// The code's number when it is `name` with a number that fits in `N`.
template <class N>
std::optional<N> code_number(const Code& c, std::string_view name) {
  if (c.name != name) return std::nullopt;
  const std::optional<uint64_t> n = c.number();
  if (!n || *n > std::numeric_limits<N>::max()) return std::nullopt;
  return static_cast<N>(*n);
}

std::optional<uint32_t> first_exists(const Reply& reply) {
  for (const Data& d : reply.data) {
    if (d.kind == Data::Kind::Exists) return d.number;
  }
  return std::nullopt;
}

// EXAMINE without parameters; a name the codec cannot send is Protocol.
asio::awaitable<Wire::Outcome> examined(Wire& wire, std::string_view mailbox) {
  std::optional<CommandBody> body = CommandBody::examine(mailbox);
  if (!body) co_return orvel_core::Err(protocol());
  co_return co_await wire.command(std::move(*body));
}

}  // namespace

asio::awaitable<MailboxResult<std::pair<uint32_t, uint32_t>>> Wire::examine(
    std::string_view mailbox) {
  Outcome reply = co_await examined(*this, mailbox);
  if (!reply) co_return orvel_core::Err(std::move(reply.error()));
  std::optional<uint32_t> validity;
  for (const Code& c : reply->codes) {
    validity = code_number<uint32_t>(c, "UIDVALIDITY");
    if (validity) break;
  }
  if (!validity) co_return orvel_core::Err(protocol());
  const std::optional<uint32_t> exists = first_exists(*reply);
  if (!exists) co_return orvel_core::Err(protocol());
  co_return std::pair<uint32_t, uint32_t>(*validity, *exists);
}

asio::awaitable<MailboxResult<MailboxState>> Wire::examine_state(std::string_view mailbox) {
  Outcome reply = co_await examined(*this, mailbox);
  if (!reply) co_return orvel_core::Err(std::move(reply.error()));
  std::optional<uint32_t> validity;
  MailboxState state;
  for (const Code& c : reply->codes) {
    if (auto v = code_number<uint32_t>(c, "UIDVALIDITY")) validity = v;
    if (auto m = code_number<uint64_t>(c, "HIGHESTMODSEQ")) state.highest_modseq = m;
  }
  if (!validity) co_return orvel_core::Err(reply_problem("IMAP EXAMINE", "UIDVALIDITY"));
  const std::optional<uint32_t> exists = first_exists(*reply);
  if (!exists) co_return orvel_core::Err(reply_problem("IMAP EXAMINE", "EXISTS"));
  state.uidvalidity = *validity;
  state.exists = *exists;
  selected.emplace(std::string(mailbox), state);
  co_return state;
}

asio::awaitable<MailboxResult<std::vector<uint32_t>>> Wire::search_uids(std::string_view text) {
  Outcome reply = co_await query_inner(text, ReplyMode::Plain);
  if (!reply) co_return orvel_core::Err(std::move(reply.error()));
  co_return std::move(*reply).uids();
}

asio::awaitable<Wire::Outcome> Wire::gmail_command(std::string_view text) {
  // The text goes out as it is: a line break or NUL in it would end the
  // command early and let the rest pass for another one.
  if (text.size() > kGmailCommandLimit ||
      text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
    co_return orvel_core::Err(protocol());
  }
  std::string line;
  line.reserve(text.size() + 4);
  line += "G ";
  line += text;
  line += "\r\n";
  co_return co_await run_command(std::nullopt, std::move(line), ReplyMode::Inventory);
}

asio::awaitable<MailboxResult<std::vector<GmailMessage>>> Wire::gmail_messages(
    std::span<const uint32_t> uids) {
  if (uids.empty()) co_return std::vector<GmailMessage>{};
  std::string text = "UID FETCH ";
  text += uid_set(uids);
  text += kGmailItems;
  Outcome reply = co_await gmail_command(text);
  if (!reply) co_return orvel_core::Err(std::move(reply.error()));
  co_return std::move(reply->gmail);
}

asio::awaitable<MailboxResult<std::optional<uint32_t>>> Wire::unseen_count(
    std::string_view mailbox) {
  std::optional<CommandBody> body = CommandBody::status(mailbox, "(UNSEEN)");
  if (!body) co_return orvel_core::Err(protocol());
  Outcome reply = co_await command(std::move(*body));
  if (!reply) {
    if (std::holds_alternative<SourceError::Refused>(reply.error().v))
      co_return std::optional<uint32_t>{};
    co_return orvel_core::Err(std::move(reply.error()));
  }
  for (const Data& d : reply->data) {
    if (d.kind != Data::Kind::Status || d.values.size() < 2 || d.values[0].text != mailbox)
      continue;
    const std::vector<Value>& items = d.values[1].items;
    for (std::size_t i = 0; i + 1 < items.size(); i += 2) {
      if (items[i].text != "UNSEEN") continue;
      const std::optional<uint32_t> n = read_decimal<uint32_t>(items[i + 1].text);
      if (n) co_return n;
    }
  }
  co_return std::optional<uint32_t>{};
}

}  // namespace source_imap::wire
