#include "source_imap/wire/wire.hpp"

#include <chrono>

namespace source_imap::wire {

namespace asio = boost::asio;
using orvel_source::SourceError;
using Clock = std::chrono::steady_clock;

Client make_client(Sizing sizing, bool greeting_expected) {
  return Client(sizing == Sizing::Small ? kSmallMessageLimit : kNormalMessageLimit, greeting_expected);
}

uint64_t data_limit(Sizing sizing) { return sizing == Sizing::Small ? kSmallDataLimit : kNormalDataLimit; }

Step Metered::next() {
  if (pending_) {
    Output out{std::move(*pending_), false};
    pending_.reset();
    return out;
  }
  if (received_ != 0) {
    const ByteCount count{received_};
    received_ = 0;
    return count;
  }
  return client_.next();
}

void Metered::enqueue_input(std::string_view bytes) {
  client_.enqueue_input(bytes);
  received_ += bytes.size();
}

orvel_core::Result<std::vector<uint32_t>, SourceError> Reply::uids() && {
  for (Data& d : data) {
    if (d.kind == Data::Kind::Search) return std::move(d.uids);
  }
  return orvel_core::Err(SourceError{SourceError::Protocol{}});
}

asio::awaitable<void> Wire::logout() {
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(2);
  // Replies still being read count against the same two seconds.
  if (!co_await settle_by(deadline)) co_return;
  if (!client.enqueue("Z", CommandBody::plain(CommandBody::Kind::Logout, false, ""))) co_return;
  for (;;) {
    std::optional<Pulled> pulled = co_await next_before(stream, client, deadline);
    if (!pulled || std::holds_alternative<StreamError>(*pulled)) co_return;
    if (const auto* event = std::get_if<Event>(&*pulled)) {
      if (const auto* st = std::get_if<StatusReceived>(event)) {
        if (st->status.tag && *st->status.tag == "Z") co_return;
      }
    }
  }
}

asio::awaitable<Wire::Outcome> Wire::query(std::string_view text) {
  co_return co_await query_inner(text, ReplyMode::Plain);
}

asio::awaitable<Wire::Outcome> Wire::query_inner(std::string_view text, ReplyMode mode) {
  std::string line = "G ";
  line.append(text);
  line += "\r\n";
  std::optional<CommandBody> body = decode_query(line);
  if (!body) co_return orvel_core::Err(SourceError{SourceError::Protocol{}});
  co_return co_await command_inner(std::move(*body), mode);
}

asio::awaitable<Wire::Outcome> Wire::command(CommandBody body) {
  co_return co_await command_inner(std::move(body), ReplyMode::Plain);
}

asio::awaitable<Wire::Outcome> Wire::command_inner(CommandBody body, ReplyMode mode) {
  co_return co_await run_command(std::move(body), std::nullopt, mode);
}

}  // namespace source_imap::wire
