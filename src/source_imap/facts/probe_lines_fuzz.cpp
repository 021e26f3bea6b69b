// Fuzzes the probe's line client and its text functions: the reader keeps
// its item bound, a command keeps its item and continuation bounds, the
// text of a report value is UTF-8 without controls and at most 2,000
// characters, and nothing crashes. The first input byte picks the size of
// the pieces the stream hands over.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "orvel_text/control.hpp"
#include "orvel_text/utf8.hpp"
#include "source_imap/facts/conn.hpp"
#include "source_imap/facts/facts.hpp"
#include "source_imap/facts/text.hpp"

namespace {

namespace asio = boost::asio;
using namespace source_imap::facts;

void require(bool ok) {
  if (!ok) std::abort();
}

// Gives the input in pieces of `step` bytes, then the end; takes every write.
class MemoryIo final : public Io {
 public:
  MemoryIo(std::string_view in, std::size_t step) : in_(in), step_(step) {}
  asio::awaitable<std::pair<boost::system::error_code, std::size_t>> read_some(
      std::span<char> into) override {
    const std::size_t n = std::min({step_, into.size(), in_.size()});
    in_.copy(into.data(), n);
    in_.remove_prefix(n);
    co_return std::pair{boost::system::error_code{}, n};
  }
  asio::awaitable<boost::system::error_code> write(std::string_view) override {
    co_return boost::system::error_code{};
  }
  asio::awaitable<boost::system::error_code> flush() override {
    co_return boost::system::error_code{};
  }

 private:
  std::string_view in_;
  std::size_t step_;
};

void check_text(std::string_view bytes) {
  const std::string t = text(bytes);
  require(orvel_text::valid_utf8(t));
  require(orvel_text::count_chars(t) <= kTextLimit);
  for (std::size_t i = 0; i < t.size();) {
    const auto d = orvel_text::decode(t, i);
    require(!orvel_text::is_control(d.c));
    i += d.len;
  }
}

// The reader over the whole input, then one command answered by it.
asio::awaitable<void> drive(std::string_view raw, std::size_t step) {
  Conn reader(std::make_unique<MemoryIo>(raw, step));
  for (int i = 0; i < 64; ++i) {
    auto item = co_await reader.read();
    if (!item) break;
    require(item->size() <= kItemLimit);
    (void)list_line(*item);
  }
  Conn client(std::make_unique<MemoryIo>(raw, step));
  std::vector<orvel_core::SecretText> replies(1, orvel_core::SecretText("reply"));
  auto resp = co_await client.run(command_args(Arg::raw("NOOP")), replies);
  if (resp) {
    require(resp->lines.size() <= kKeptItems && resp->continuations.size() <= kContinuations);
    (void)ok(*resp);
    (void)challenge(*resp);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t step = 1 + data[0] % 64;
  const std::string_view raw(reinterpret_cast<const char*>(data) + 1, size - 1);

  check_text(raw);
  if (auto q = quoted(raw))
    require(q->second >= 2 && q->second <= raw.size() && q->first.size() <= q->second);
  if (auto n = literal_len(raw)) require(*n <= 999999999);
  if (auto l = list_line(raw)) {
    check_text(l->name);
    require(l->delimiter == "NIL" || orvel_text::count_chars(l->delimiter) <= kTextLimit);
  }
  Resp r;
  r.continuations.emplace_back(raw);
  if (auto c = challenge(r)) require(orvel_text::valid_utf8(*c) || *c == raw);
  (void)redact(raw, "example.org");
  if (auto b = unbase64(raw)) require(base64(*b) == raw);

  asio::io_context io;
  asio::co_spawn(io, drive(raw, step), asio::detached);
  io.run();
  return 0;
}
