// The command exchange: one command under the tag "G", read until its tagged
// completion, with repair of the lines the decoder refuses, pacing of long
// downloads and refusals turned into source failures.

#include <algorithm>
#include <chrono>
#include <string_view>

#include "orvel_core/task/select.hpp"
#include "orvel_core/task/spawn.hpp"
#include "orvel_source/reasons.hpp"
#include "orvel_text/ascii.hpp"
#include "source_imap/inventory_read.hpp"
#include "source_imap/wire/repair.hpp"
#include "source_imap/wire/wire.hpp"
#include "source_imap/wire/words.hpp"

namespace source_imap::wire {

namespace {

namespace asio = boost::asio;
using orvel_source::Kept;
using orvel_source::SourceError;
using Clock = std::chrono::steady_clock;

constexpr auto kTimeout = std::chrono::seconds(30);
constexpr std::size_t kCodeLimit = 1024;
constexpr std::string_view kSearchPlace = "IMAP SEARCH Message-ID";

SourceError search_failure(Kept reason) {
  return SourceError::Provider{
      orvel_source::client_failure_at(orvel_source::FailureKind::InvalidResponse, reason, kSearchPlace)};
}

// The bytes after the line's first white space up to the next one.
std::optional<std::string_view> second_word(std::string_view line) {
  std::size_t i = 0;
  while (i < line.size() && !ascii_space(line[i])) ++i;
  if (i + 1 >= line.size()) return std::nullopt;
  const std::size_t start = i + 1;
  std::size_t end = start;
  while (end < line.size() && !ascii_space(line[end])) ++end;
  return line.substr(start, end - start);
}

// One command's state while it runs. A returned outcome ends the command.
class Exchange {
 public:
  Exchange(uint64_t data_limit, uint64_t reply_bytes, ReplyMode mode, bool raw, bool collect, bool lean,
           bool in_scope)
      : data_limit_(data_limit),
        reply_bytes_(reply_bytes),
        mode_(mode),
        raw_(raw),
        collect_(collect),
        lean_(lean),
        in_scope_(in_scope) {}

  using Outcome = Wire::Outcome;
  // `bytes` more of the reply have reached the client: the failure when
  // the reply has now brought more than its bound.
  std::optional<Outcome> received(uint64_t bytes);
  std::optional<Outcome> event(Event& e);
  std::optional<Outcome> rejected(std::string_view bytes);
  // An event or a stream failure read for the command (not a byte count): a
  // malformed response is rejected and read past, any other stream failure
  // ends the command.
  std::optional<Outcome> pulled(Pulled& p);

 private:
  static Outcome fail(SourceError e) { return orvel_core::Err(std::move(e)); }
  std::optional<Outcome> refusal_words(const Status& st) const;
  std::optional<Outcome> bye(const Status& st) const;
  std::optional<Outcome> data(Data d);
  std::optional<Outcome> status(Status st);

  uint64_t data_limit_;
  uint64_t reply_bytes_;
  uint64_t received_ = 0;
  ReplyMode mode_;
  bool raw_;
  bool collect_;
  bool lean_;
  bool in_scope_;
  std::vector<uint32_t> uids_;  // every SEARCH item's numbers; sorted and made unique at the end
  uint64_t search_items_ = 0;
  std::optional<Kept> note_;
  Reply reply_;
};

std::optional<Exchange::Outcome> Exchange::received(uint64_t bytes) {
  received_ += bytes;
  if (received_ > reply_bytes_) return fail(SourceError::Limit{});
  return std::nullopt;
}

std::optional<Exchange::Outcome> Exchange::refusal_words(const Status& st) const {
  if (st.kind != StatusKind::No && st.kind != StatusKind::Bad) return std::nullopt;
  if (throttle(st.code, st.text)) return fail(rate_limited());
  if (unavailable(st.code, st.text)) return fail(server_unavailable());
  return std::nullopt;
}

std::optional<Exchange::Outcome> Exchange::bye(const Status& st) const {
  // Inside an inventory read a server that hangs up is taken as asking to slow down.
  if (in_scope_ || throttle(st.code, st.text)) return fail(rate_limited());
  return fail(SourceError::Offline{});
}

std::optional<Exchange::Outcome> Exchange::data(Data d) {
  if (collect_ && d.kind == Data::Kind::Search) {
    if (++search_items_ > data_limit_) return fail(SourceError::Limit{});
    uids_.insert(uids_.end(), d.uids.begin(), d.uids.end());
    return std::nullopt;
  }
  if (reply_.data.size() >= data_limit_) return fail(SourceError::Limit{});
  reply_.data.push_back(std::move(d));
  return std::nullopt;
}

std::optional<Exchange::Outcome> Exchange::status(Status st) {
  if (st.kind == StatusKind::Bye) return bye(st);
  if (st.kind == StatusKind::Preauth) return fail(SourceError::Protocol{});
  if (auto refused = refusal_words(st)) return refused;
  if (!st.tag) {
    if (st.code) {
      if (reply_.codes.size() >= kCodeLimit) return fail(SourceError::Limit{});
      reply_.codes.push_back(std::move(*st.code));
    }
    return std::nullopt;  // an untagged NO or BAD without those words is only a warning
  }
  if (*st.tag != "G") return fail(SourceError::Protocol{});
  if (st.kind == StatusKind::Ok) {
    if (st.code) reply_.codes.push_back(std::move(*st.code));
    if (note_) return fail(search_failure(*note_));
    if (collect_) {
      if (reply_.problem) return fail(SourceError::Protocol{});
      Data d;
      d.kind = Data::Kind::Search;
      std::sort(uids_.begin(), uids_.end());
      uids_.erase(std::unique(uids_.begin(), uids_.end()), uids_.end());
      d.uids = std::move(uids_);
      reply_.data.push_back(std::move(d));
    }
    return Outcome(std::move(reply_));
  }
  if (mode_ == ReplyMode::MessageIdSearch) {
    return fail(search_failure(note_ ? *note_ : (st.kind == StatusKind::No ? Kept("NO") : Kept("BAD"))));
  }
  return fail(SourceError::Refused{});
}

std::optional<Exchange::Outcome> Exchange::event(Event& e) {
  if (std::holds_alternative<CommandSent>(e)) return std::nullopt;
  if (auto* r = std::get_if<CommandRejected>(&e)) {
    if (mode_ == ReplyMode::MessageIdSearch) return fail(search_failure("literal"));
    if (r->status.kind == StatusKind::Bye) return bye(r->status);
    if (auto refused = refusal_words(r->status)) return refused;
    return fail(SourceError::Refused{});
  }
  if (auto* d = std::get_if<DataReceived>(&e)) return data(std::move(d->data));
  if (auto* s = std::get_if<StatusReceived>(&e)) return status(std::move(s->status));
  return fail(SourceError::Protocol{});
}

std::optional<Exchange::Outcome> Exchange::rejected(std::string_view bytes) {
  if (auto st = repair_status(bytes)) return status(std::move(*st));
  if (auto vanished = vanished_line(bytes)) {
    if (reply_.vanished.size() >= data_limit_) return fail(SourceError::Limit{});
    reply_.vanished.push_back(std::move(*vanished));
    return std::nullopt;
  }
  if (raw_) {
    if (auto row = gmail_fetch(bytes)) {
      if (reply_.gmail.size() >= data_limit_) return fail(SourceError::Limit{});
      reply_.gmail.push_back(std::move(*row));
      return std::nullopt;
    }
  }
  const std::string_view line = bytes.substr(0, bytes.find("\r\n"));
  const std::optional<std::string_view> second = second_word(line);
  auto second_is = [&](std::string_view w) { return second && orvel_text::ascii_iequals(*second, w); };

  std::optional<Data> parsed;
  bool tried_esearch = false;
  if (mode_ == ReplyMode::MessageIdSearch && second_is("ESEARCH")) {
    parsed = esearch_uids(bytes);
    tried_esearch = true;
  } else if (collect_) {
    parsed = inventory_esearch(bytes);
    if (!parsed) parsed = repaired_search(bytes);
  } else {
    parsed = partial_literal(bytes, lean_ ? kSmallMessageLimit : kNormalMessageLimit);
    if (!parsed) parsed = repaired(bytes);
    if (!parsed && mode_ == ReplyMode::Inventory) {
      InventoryFetch f = inventory_fetch(bytes);
      if (f.problem && !reply_.problem) reply_.problem = f.problem;
      parsed = std::move(f.data);
    }
  }
  if (parsed) return data(std::move(*parsed));
  if (bytes.substr(0, 2) != "* ") return fail(SourceError::Protocol{});
  if (collect_ && (second_is("SEARCH") || second_is("ESEARCH"))) reply_.problem = "SEARCH";
  if (mode_ == ReplyMode::MessageIdSearch && !note_) {
    note_ = tried_esearch ? Kept("ESEARCH") : second_is("SEARCH") ? Kept("SEARCH") : Kept("other");
  }
  ++reply_.skipped;
  return std::nullopt;
}

std::optional<Exchange::Outcome> Exchange::pulled(Pulled& p) {
  if (auto* err = std::get_if<StreamError>(&p)) {
    if (err->kind != StreamError::Kind::Client || err->client.kind != ClientError::Kind::Malformed)
      return fail(transport(std::move(*err)));
    return rejected(err->client.discarded);
  }
  return event(std::get<Event>(p));
}

}  // namespace

asio::awaitable<Wire::Outcome> Wire::run_command(std::optional<CommandBody> body, std::optional<std::string> raw,
                                                 ReplyMode mode) {
  if (body.has_value() == raw.has_value()) co_return orvel_core::Err(SourceError{SourceError::Protocol{}});
  co_await settle();
  // Replies of commands sent ahead come first on the connection.
  if (!ahead.empty()) {
    auto dropped = co_await drop_ahead();
    if (!dropped) co_return orvel_core::Err(std::move(dropped).error());
  }
  const bool is_raw = raw.has_value();
  if (is_raw ? raw->compare(0, 6, "G UID ") != 0
             : body->kind == CommandBody::Kind::Select || body->kind == CommandBody::Kind::Examine)
    selected.reset();
  const bool search = is_raw ? raw->compare(0, 13, "G UID SEARCH ") == 0
                             : body->kind == CommandBody::Kind::Search && body->uid;
  const bool collect = mode != ReplyMode::MessageIdSearch && search;
  const bool lean = data_limit == kSmallDataLimit && !is_raw && body->kind == CommandBody::Kind::Fetch && body->uid;

  const std::optional<InventoryRead> scope = co_await inventory_read();
  const std::shared_ptr<orvel_source::download::Download> pacer = scope ? scope->pacer : nullptr;
  if (pacer) co_await pacer->wait(0);

  Metered metered(client);
  if (is_raw) {
    metered.set_pending(std::move(*raw));
  } else if (!client.enqueue("G", std::move(*body))) {
    co_return orvel_core::Err(SourceError{SourceError::Protocol{}});
  }
  const Clock::time_point start = Clock::now();
  const Clock::time_point deadline = start + kTimeout;
  Exchange exchange(data_limit, reply_bytes, mode, is_raw, collect, lean, scope.has_value());
  bool responded = false;
  for (;;) {
    std::optional<Pulled> pulled =
        co_await next_before(stream, metered, pacer ? Clock::now() + kTimeout : deadline);
    if (!pulled) co_return orvel_core::Err(SourceError{SourceError::Offline{}});
    if (const auto* count = std::get_if<ByteCount>(&*pulled)) {
      if (std::optional<Outcome> over = exchange.received(count->bytes)) co_return std::move(*over);
      if (pacer) {
        if (!responded) {
          responded = true;
          pacer->response(Clock::now() - start);
        }
        co_await pacer->wait(count->bytes);
      }
      continue;
    }
    if (std::optional<Outcome> done = exchange.pulled(*pulled)) co_return std::move(*done);
  }
}

namespace {

// Writes its bytes once and then stands still, so that the stream reads nothing.
class Sender final : public StreamState {
 public:
  explicit Sender(std::string bytes) : bytes_(std::move(bytes)) {}
  Step next() override {
    if (!bytes_) return Event{CommandSent{"G"}};
    Output out{std::move(*bytes_), false};
    bytes_.reset();
    return out;
  }
  void enqueue_input(std::string_view) override {}

 private:
  std::optional<std::string> bytes_;
};

}  // namespace

asio::awaitable<orvel_core::Result<void, SourceError>> Wire::send_ahead(std::span<const std::string> texts) {
  std::string bytes;
  for (const std::string& text : texts) {
    std::string line = "G ";
    line.append(text);
    line += "\r\n";
    const std::optional<CommandBody> body = decode_query(line);
    if (!body || body->kind != CommandBody::Kind::Fetch || !body->uid ||
        std::any_of(body->pieces.begin(), body->pieces.end(), [](const CommandBody::Piece& p) { return p.literal; }))
      co_return orvel_core::Err(SourceError{SourceError::Protocol{}});
    bytes += body->text("G");
  }
  if (bytes.empty()) co_return orvel_core::Result<void, SourceError>();
  co_await settle();
  // Replies still waiting stay in order before the new ones.
  Sender sender(std::move(bytes));
  std::optional<Pulled> pulled = co_await next_before(stream, sender, Clock::now() + kTimeout);
  if (!pulled) co_return orvel_core::Err(SourceError{SourceError::Offline{}});
  if (auto* err = std::get_if<StreamError>(&*pulled)) co_return orvel_core::Err(transport(std::move(*err)));
  ahead.insert(ahead.end(), texts.begin(), texts.end());
  co_return orvel_core::Result<void, SourceError>();
}

asio::awaitable<orvel_core::Result<void, SourceError>> Wire::drop_ahead() {
  while (!ahead.empty()) {
    Outcome dropped = co_await read_ahead(ReplyMode::Plain);
    if (!dropped && !std::holds_alternative<SourceError::Refused>(dropped.error().v))
      co_return orvel_core::Err(std::move(dropped).error());
  }
  co_return orvel_core::Result<void, SourceError>();
}

namespace {

// The reply of the oldest command sent ahead, read off the stream.
asio::awaitable<Wire::Outcome> read_reply(Stream& stream, Client& client, uint64_t data_limit, uint64_t reply_bytes,
                                          ReplyMode mode) {
  Metered metered(client);
  const Clock::time_point deadline = Clock::now() + kTimeout;
  Exchange exchange(data_limit, reply_bytes, mode, false, false, data_limit == kSmallDataLimit, false);
  for (;;) {
    std::optional<Pulled> pulled = co_await next_before(stream, metered, deadline);
    if (!pulled) co_return orvel_core::Err(SourceError{SourceError::Offline{}});
    if (const auto* count = std::get_if<ByteCount>(&*pulled)) {
      if (std::optional<Wire::Outcome> over = exchange.received(count->bytes)) co_return std::move(*over);
      continue;
    }
    if (std::optional<Wire::Outcome> done = exchange.pulled(*pulled)) co_return std::move(*done);
  }
}

}  // namespace

asio::awaitable<Wire::Outcome> Wire::read_ahead(ReplyMode mode) {
  co_await settle();
  if (ahead.empty()) co_return orvel_core::Err(SourceError{SourceError::Protocol{}});
  ahead.pop_front();
  if (!kept_.empty()) {
    Outcome reply = std::move(kept_.front());
    kept_.pop_front();
    co_return reply;
  }
  co_return co_await read_reply(stream, client, data_limit, reply_bytes, mode);
}

struct Wire::Lent {
  Lent(Stream s, Client c, uint64_t limit, uint64_t bytes, std::size_t n)
      : stream(std::move(s)), client(std::move(c)), data_limit(limit), reply_bytes(bytes), count(n) {}
  Stream stream;
  Client client;
  uint64_t data_limit;
  uint64_t reply_bytes;
  std::size_t count;  // replies to read
  Look look;
  std::vector<Outcome> replies;
  std::optional<orvel_core::task::JoinHandle<void>> task;
};

namespace {

// The early read's task: it owns what it reads with.
asio::awaitable<void> read_lent(std::shared_ptr<Wire::Lent> lent) {
  while (lent->replies.size() < lent->count) {
    Wire::Outcome reply = co_await read_reply(lent->stream, lent->client, lent->data_limit, lent->reply_bytes,
                                                 ReplyMode::Inventory);
    if (reply && lent->look) reply->derived = lent->look(*reply);
    const bool in_step = reply || std::holds_alternative<SourceError::Refused>(reply.error().v);
    lent->replies.push_back(std::move(reply));
    if (!in_step) break;
  }
}

}  // namespace

Wire::EarlyRead& Wire::EarlyRead::operator=(EarlyRead&& other) noexcept {
  if (this != &other) {
    stop();
    lent = std::move(other.lent);
  }
  return *this;
}

Wire::EarlyRead::~EarlyRead() { stop(); }

void Wire::EarlyRead::stop() noexcept {
  if (lent && lent->task) lent->task->abort();
  lent.reset();
}

void Wire::read_early(const asio::any_io_executor& executor, Look look) {
  if (early_.lent || ahead.size() <= kept_.size()) return;
  auto lent = std::make_shared<Lent>(std::move(stream), std::move(client), data_limit, reply_bytes,
                                     ahead.size() - kept_.size());
  lent->look = std::move(look);
  lent->task.emplace(orvel_core::task::spawn(executor, read_lent(lent)));
  early_.lent = std::move(lent);
}

void Wire::take_back(Lent& lent, bool whole) {
  // The read has ended: nothing is left to stop.
  early_.lent.reset();
  stream = std::move(lent.stream);
  client = std::move(lent.client);
  for (Outcome& reply : lent.replies) kept_.push_back(std::move(reply));
  // A read that ended inside a reply leaves the connection out of step.
  if (!whole && kept_.size() < ahead.size()) kept_.push_back(orvel_core::Err(SourceError{SourceError::Offline{}}));
}

asio::awaitable<void> Wire::settle() {
  if (!early_.lent) co_return;
  const std::shared_ptr<Lent> lent = early_.lent;
  auto joining = lent->task->async_join();
  const orvel_core::Result<void, orvel_core::task::JoinError> joined = co_await std::move(joining);
  take_back(*lent, joined.has_value());
}

asio::awaitable<bool> Wire::settle_by(Clock::time_point deadline) {
  if (!early_.lent) co_return true;
  const std::shared_ptr<Lent> lent = early_.lent;
  auto racing = orvel_core::task::select(orvel_core::task::join(*lent->task), orvel_core::task::sleep_until(deadline));
  auto raced = co_await std::move(racing);
  if (raced.index() != 0) co_return false;
  take_back(*lent, std::get<0>(raced).has_value());
  co_return true;
}

}  // namespace source_imap::wire
