#include "orvel_core/task/blocking.hpp"

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace orvel_core::task {

void set_thread_name(std::string_view name) {
  std::size_t n = std::min<std::size_t>(name.size(), 15);
  // Do not cut a UTF-8 sequence in two.
  if (n < name.size())
    while (n > 0 && (static_cast<unsigned char>(name[n]) & 0xC0) == 0x80) --n;
  std::string cut(name.substr(0, n));
  pthread_setname_np(pthread_self(), cut.c_str());
}

std::string thread_name() {
  char buf[16] = {};
  pthread_getname_np(pthread_self(), buf, sizeof buf);
  return buf;
}

struct BlockingPool::State {
  explicit State(BlockingOptions o) : opts(std::move(o)) {}
  const BlockingOptions opts;
  std::mutex m;
  std::condition_variable work_cv;
  std::condition_variable gone_cv;
  std::deque<Job> queue;
  std::size_t threads = 0;
  std::size_t idle = 0;
  std::size_t running = 0;  // jobs taken and not yet ended
  bool stopped = false;
  // Every thread started and not yet joined, and those of them that have
  // left their loop: a thread is joined, not let go, so that its end (its
  // thread-local state torn down, a library's per-thread state among it)
  // is over before the pool says it is, and never overlaps the process's own end.
  std::vector<std::thread> started;
  std::vector<std::thread::id> ended;
};

namespace {

// Joins the threads it holds as it goes, after the pool's lock is let go.
struct Reaped {
  std::vector<std::thread> threads;
  ~Reaped() {
    for (std::thread& t : threads) {
      if (t.get_id() == std::this_thread::get_id()) {
        t.detach();  // a job that shut its own pool down
      } else if (t.joinable()) {
        t.join();
      }
    }
  }
};

// Moves the threads that have left their loop out of `started`.
void take_ended(BlockingPool::State& s, Reaped& out) {
  for (const std::thread::id id : s.ended) {
    auto it = std::find_if(s.started.begin(), s.started.end(),
                           [&](const std::thread& t) { return t.get_id() == id; });
    if (it == s.started.end()) continue;
    out.threads.push_back(std::move(*it));
    s.started.erase(it);
  }
  s.ended.clear();
}

void worker(std::shared_ptr<BlockingPool::State> s) {
  set_thread_name(s->opts.name);
  std::unique_lock lk(s->m);
  for (;;) {
    if (s->queue.empty() && !s->stopped) {
      ++s->idle;
      const bool woke = s->work_cv.wait_for(lk, s->opts.keep_alive, [&] { return !s->queue.empty() || s->stopped; });
      --s->idle;
      if (!woke) break;  // idle for the keep-alive time
    }
    if (s->stopped) break;
    BlockingPool::Job job = std::move(s->queue.front());
    s->queue.pop_front();
    ++s->running;
    lk.unlock();
    job();
    job = BlockingPool::Job();
    lk.lock();
    --s->running;
    s->gone_cv.notify_all();
  }
  --s->threads;
  s->ended.push_back(std::this_thread::get_id());
  s->gone_cv.notify_all();
}

}  // namespace

BlockingPool::BlockingPool(BlockingOptions options) : s_(std::make_shared<State>(std::move(options))) {}

BlockingPool::~BlockingPool() { shutdown(); }

bool BlockingPool::submit(Job job) {
  Reaped reaped;  // joined once the lock is let go
  std::unique_lock lk(s_->m);
  if (s_->stopped) return false;
  take_ended(*s_, reaped);
  s_->queue.push_back(std::move(job));
  if (s_->idle > s_->queue.size() - 1) {
    s_->work_cv.notify_one();
    return true;
  }
  if (s_->threads < std::max<std::size_t>(s_->opts.max_threads, 1)) {
    try {
      s_->started.emplace_back(worker, s_);
      ++s_->threads;
    } catch (const std::system_error&) {
      if (s_->threads == 0) {
        s_->queue.pop_back();
        return false;
      }
    }
  }
  return true;
}

void BlockingPool::shutdown() {
  Reaped reaped;  // joined once the lock is let go
  std::deque<Job> dropped;
  std::unique_lock lk(s_->m);
  s_->stopped = true;
  dropped.swap(s_->queue);
  s_->work_cv.notify_all();
  s_->gone_cv.wait(lk, [&] { return s_->threads == 0; });
  reaped.threads = std::move(s_->started);
  s_->started.clear();
  s_->ended.clear();
}

void BlockingPool::settle() {
  std::deque<Job> dropped;
  std::unique_lock lk(s_->m);
  dropped.swap(s_->queue);
  s_->gone_cv.wait(lk, [&] { return s_->running == 0; });
}

std::size_t BlockingPool::threads() const {
  std::lock_guard lk(s_->m);
  return s_->threads;
}

}  // namespace orvel_core::task
