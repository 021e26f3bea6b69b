#include "source_imap/facts/conn.hpp"

#include <algorithm>
#include <cstring>
#include <optional>

#include "orvel_text/ascii.hpp"
#include "orvel_text/space.hpp"
#include "source_imap/facts/within.hpp"

namespace source_imap::facts {

namespace {

namespace asio = boost::asio;
using orvel_core::Err;

// A buffer that may hold a password or a token: reserved once, so it never
// moves, and overwritten with zeros whenever it is emptied and at its end.
class Scrubbed {
 public:
  explicit Scrubbed(std::size_t reserve) { bytes.reserve(reserve); }
  ~Scrubbed() { clear(); }
  Scrubbed(const Scrubbed&) = delete;
  Scrubbed& operator=(const Scrubbed&) = delete;
  void clear() noexcept {
    orvel_core::wipe_bytes(bytes.data(), bytes.size());
    bytes.clear();
  }
  std::string bytes;
};

bool quotable(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= 0x20 && c <= 0x7E; });
}

bool tagged(std::string_view item, std::string_view tag) {
  return item.size() > tag.size() && item.compare(0, tag.size(), tag) == 0 &&
         item[tag.size()] == ' ';
}

}  // namespace

Conn::Conn(std::unique_ptr<Io> io, std::chrono::milliseconds command_limit)
    : io_(std::move(io)),
      buffer_(std::make_unique<char[]>(kReaderBuffer)),
      command_limit_(command_limit) {}

Conn::~Conn() {
  if (buffer_) orvel_core::wipe_bytes(buffer_.get(), kReaderBuffer);
}

asio::awaitable<Conn::Outcome<void>> Conn::fill() {
  auto [ec, n] = co_await io_->read_some({buffer_.get(), kReaderBuffer});
  if (ec) co_return Err(kReadFailed);
  start_ = 0;
  end_ = n;
  co_return Outcome<void>{};
}

asio::awaitable<Conn::Outcome<std::string>> Conn::read() {
  std::string item;
  for (;;) {
    std::string piece;
    bool line_end = false;
    while (!line_end && piece.size() < kPieceLimit) {
      if (start_ == end_) {
        auto filled = co_await fill();
        if (!filled) co_return Err(filled.error());
        if (end_ == 0) co_return Err(piece.empty() ? kClosed : kLineTooLong);
      }
      const char* from = buffer_.get() + start_;
      const std::size_t can = std::min(end_ - start_, kPieceLimit - piece.size());
      const void* lf = std::memchr(from, '\n', can);
      const std::size_t take =
          lf ? static_cast<std::size_t>(static_cast<const char*>(lf) - from) + 1 : can;
      piece.append(from, take);
      start_ += take;
      line_end = lf != nullptr;
    }
    if (!line_end) co_return Err(kLineTooLong);
    piece.pop_back();
    if (!piece.empty() && piece.back() == '\r') piece.pop_back();
    item += piece;

    const std::optional<std::size_t> literal = literal_len(piece);
    if (!literal) {
      if (item.size() > kItemLimit) co_return Err(kResponseTooLong);
      co_return item;
    }
    if (item.size() + *literal > kItemLimit) co_return Err(kResponseTooLong);
    item += "\r\n";
    std::size_t left = *literal;
    while (left > 0) {
      if (start_ == end_) {
        auto filled = co_await fill();
        if (!filled || end_ == 0) co_return Err(kReadFailed);
      }
      const std::size_t take = std::min(left, end_ - start_);
      item.append(buffer_.get() + start_, take);
      start_ += take;
      left -= take;
    }
  }
}

asio::awaitable<Conn::Outcome<void>> Conn::write(std::string_view bytes) {
  // Each result is named first: g++ 12 miscompiles a co_await inside a condition.
  const boost::system::error_code wrote = co_await io_->write(bytes);
  if (wrote) co_return Err(kWriteFailed);
  const boost::system::error_code flushed = co_await io_->flush();
  if (flushed) co_return Err(kWriteFailed);
  co_return Outcome<void>{};
}

asio::awaitable<Conn::Outcome<Resp>> Conn::run(const std::vector<Arg>& args,
                                               const std::vector<orvel_core::SecretText>& replies) {
  ++next_;
  const std::string tag = "F" + std::to_string(next_);
  std::size_t room = tag.size() + 3;
  for (const Arg& a : args)
    room += a.kind == Arg::Kind::Raw ? a.bytes.size() : 2 * a.bytes.size() + 24;
  Scrubbed command(room);
  command.bytes += tag;
  command.bytes += ' ';
  Resp resp;

  const auto keep = [&resp](std::string item) -> std::optional<Message> {
    if (resp.lines.size() >= kKeptItems) return kTooManyResponses;
    resp.lines.push_back(std::move(item));
    return std::nullopt;
  };

  for (const Arg& a : args) {
    if (a.kind == Arg::Kind::Raw) {
      command.bytes += a.bytes;
      continue;
    }
    if (quotable(a.bytes)) {
      command.bytes += '"';
      for (const char c : a.bytes) {
        if (c == '"' || c == '\\') command.bytes += '\\';
        command.bytes += c;
      }
      command.bytes += '"';
      continue;
    }
    command.bytes += '{';
    command.bytes += std::to_string(a.bytes.size());
    command.bytes += "}\r\n";
    auto sent = co_await write(command.bytes);
    command.clear();
    if (!sent) co_return Err(sent.error());
    for (;;) {
      auto item = co_await read();
      if (!item) co_return Err(item.error());
      if (item->starts_with('+')) break;  // the go-ahead
      if (tagged(*item, tag)) {
        resp.status = text(std::string_view(*item).substr(tag.size() + 1));
        co_return resp;
      }
      if (auto full = keep(std::move(*item))) co_return Err(*full);
    }
    command.bytes += a.bytes;
  }
  command.bytes += "\r\n";
  auto sent = co_await write(command.bytes);
  command.clear();
  if (!sent) co_return Err(sent.error());

  std::size_t answered = 0;
  for (;;) {
    auto item = co_await read();
    if (!item) co_return Err(item.error());
    const std::string_view got = *item;
    if (got.starts_with('+')) {
      if (resp.continuations.size() >= kContinuations) co_return Err(kTooManyContinuations);
      resp.continuations.push_back(text(got.substr(got.size() > 1 && got[1] == ' ' ? 2 : 1)));
      const std::string_view reply =
          answered < replies.size() ? replies[answered].expose() : std::string_view{};
      ++answered;
      Scrubbed line(reply.size() + 2);
      line.bytes += reply;
      line.bytes += "\r\n";
      auto wrote = co_await write(line.bytes);
      if (!wrote) co_return Err(wrote.error());
      continue;
    }
    if (tagged(got, tag)) {
      resp.status = text(got.substr(tag.size() + 1));
      co_return resp;
    }
    if (auto full = keep(std::move(*item))) co_return Err(*full);
  }
}

asio::awaitable<Conn::Outcome<Resp>> Conn::cmd(const std::vector<Arg>& args,
                                               const std::vector<orvel_core::SecretText>& replies) {
  std::optional<Outcome<Resp>> out;
  const bool ended = co_await within(command_limit_, [&]() -> asio::awaitable<void> {
    out.emplace(co_await run(args, replies));
  }());
  if (!ended) co_return Err(kNoAnswer);
  co_return std::move(*out);
}

asio::awaitable<Conn::Outcome<std::vector<std::string>>> Conn::capability() {
  auto resp = co_await cmd(command_args(Arg::raw("CAPABILITY")));
  if (!resp) co_return Err(resp.error());
  constexpr std::string_view kPrefix = "* capability ";
  for (const std::string& line : resp->lines) {
    if (line.size() < kPrefix.size() ||
        !orvel_text::ascii_iequals(std::string_view(line).substr(0, kPrefix.size()), kPrefix)) {
      continue;
    }
    const std::string words = text(std::string_view(line).substr(kPrefix.size()));
    std::vector<std::string> out;
    for (const std::string_view w : orvel_text::split_white_space(words)) out.emplace_back(w);
    co_return out;
  }
  co_return Err(kNoCapability);
}

}  // namespace source_imap::facts
