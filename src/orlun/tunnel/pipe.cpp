#include "orlun/tunnel/pipe.hpp"

#include <algorithm>
#include <mutex>
#include <optional>
#include <vector>

#include "orvel_core/task/select.hpp"
#include "orvel_core/task/wake.hpp"

namespace orlun::tunnel::pipe {

namespace task = orvel_core::task;

namespace detail {

// A ring of `capacity` bytes and the two sides' flags, under one lock.
struct Core {
  explicit Core(std::size_t capacity) : ring(std::max<std::size_t>(capacity, 1)) {}
  std::mutex m;
  std::vector<std::uint8_t> ring;
  std::size_t head = 0;  // the oldest unread byte
  std::size_t len = 0;
  bool ended = false;        // the writer shut down or is gone
  bool reader_gone = false;  // nothing will read again
  task::WaitList readers;
  task::WaitList writers;

  std::size_t take(std::span<std::uint8_t> into) {
    const std::size_t n = std::min(into.size(), len);
    for (std::size_t done = 0; done < n;) {
      const std::size_t run = std::min(n - done, ring.size() - head);
      std::copy_n(ring.begin() + static_cast<std::ptrdiff_t>(head), run,
                  into.begin() + static_cast<std::ptrdiff_t>(done));
      head = (head + run) % ring.size();
      done += run;
    }
    len -= n;
    return n;
  }

  std::size_t put(std::span<const std::uint8_t> from) {
    const std::size_t n = std::min(from.size(), ring.size() - len);
    for (std::size_t done = 0; done < n;) {
      const std::size_t tail = (head + len) % ring.size();
      const std::size_t run = std::min(n - done, ring.size() - tail);
      std::copy_n(from.begin() + static_cast<std::ptrdiff_t>(done), run,
                  ring.begin() + static_cast<std::ptrdiff_t>(tail));
      len += run;
      done += run;
    }
    return n;
  }
};

}  // namespace detail

namespace {

// Bytes read, or 0 at the end.
class ReadBranch {
 public:
  using Output = std::size_t;
  ReadBranch(detail::Core& c, std::span<std::uint8_t> into) : c_(&c), into_(into) {}
  ReadBranch(ReadBranch&& o) noexcept
      : c_(std::exchange(o.c_, nullptr)), into_(o.into_), w_(o.w_) {}
  ~ReadBranch() {
    if (c_ && w_) {
      std::lock_guard lk(c_->m);
      c_->readers.remove(w_);
    }
  }
  std::optional<Output> poll(const std::shared_ptr<task::Waker>& w) {
    task::Wakeups woken;
    std::lock_guard lk(c_->m);
    if (c_->len > 0) {
      const std::size_t n = c_->take(into_);
      woken.take(c_->writers);
      return n;
    }
    if (c_->ended) return std::size_t{0};
    c_->readers.add(w);
    w_ = w.get();
    return std::nullopt;
  }

 private:
  detail::Core* c_;
  std::span<std::uint8_t> into_;
  const task::Waker* w_ = nullptr;
};

// Bytes taken into the ring (at least one), or broken_pipe.
class WriteBranch {
 public:
  using Output = orvel_core::Result<std::size_t, std::error_code>;
  WriteBranch(detail::Core& c, std::span<const std::uint8_t> from) : c_(&c), from_(from) {}
  WriteBranch(WriteBranch&& o) noexcept
      : c_(std::exchange(o.c_, nullptr)), from_(o.from_), w_(o.w_) {}
  ~WriteBranch() {
    if (c_ && w_) {
      std::lock_guard lk(c_->m);
      c_->writers.remove(w_);
    }
  }
  std::optional<Output> poll(const std::shared_ptr<task::Waker>& w) {
    task::Wakeups woken;
    std::lock_guard lk(c_->m);
    if (c_->reader_gone || c_->ended)
      return Output(orvel_core::Err(std::make_error_code(std::errc::broken_pipe)));
    if (c_->len < c_->ring.size()) {
      const std::size_t n = c_->put(from_);
      woken.take(c_->readers);
      return Output(n);
    }
    c_->writers.add(w);
    w_ = w.get();
    return std::nullopt;
  }

 private:
  detail::Core* c_;
  std::span<const std::uint8_t> from_;
  const task::Waker* w_ = nullptr;
};

void end_writing(detail::Core& c) {
  task::Wakeups woken;
  std::lock_guard lk(c.m);
  c.ended = true;
  woken.take(c.readers);
  woken.take(c.writers);
}

}  // namespace

Reader::Reader(Reader&&) noexcept = default;
Reader& Reader::operator=(Reader&& o) noexcept {
  if (this != &o) {
    Reader gone(std::move(*this));
    c_ = std::move(o.c_);
  }
  return *this;
}

Reader::~Reader() {
  if (!c_) return;
  task::Wakeups woken;
  std::lock_guard lk(c_->m);
  c_->reader_gone = true;
  c_->len = 0;
  woken.take(c_->writers);
}

boost::asio::awaitable<std::size_t> Reader::read(std::span<std::uint8_t> into) {
  if (into.empty()) co_return 0;
  ReadBranch branch(*c_, into);
  co_return co_await task::wait_on(std::move(branch));
}

std::size_t Reader::buffered() const {
  std::lock_guard lk(c_->m);
  return c_->len;
}

Writer::Writer(Writer&&) noexcept = default;
Writer& Writer::operator=(Writer&&) noexcept = default;
Writer::~Writer() = default;

void Writer::shutdown() {
  end_writing(*c_);
}

boost::asio::awaitable<orvel_core::Result<void, std::error_code>> Writer::write_all(
    std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    WriteBranch branch(*c_, bytes);
    auto wrote = co_await task::wait_on(std::move(branch));
    if (!wrote) co_return orvel_core::Err(wrote.error());
    bytes = bytes.subspan(*wrote);
  }
  co_return orvel_core::Result<void, std::error_code>{};
}

std::pair<Writer, Reader> make(std::size_t capacity) {
  auto c = std::make_shared<detail::Core>(capacity);
  return {Writer(c), Reader(c)};
}

}  // namespace orlun::tunnel::pipe
