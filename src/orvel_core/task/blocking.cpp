#include "orvel_core/task/blocking.hpp"

#include <pthread.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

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
};

namespace {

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
  s->gone_cv.notify_all();
}

}  // namespace

BlockingPool::BlockingPool(BlockingOptions options) : s_(std::make_shared<State>(std::move(options))) {}

BlockingPool::~BlockingPool() { shutdown(); }

bool BlockingPool::submit(Job job) {
  std::unique_lock lk(s_->m);
  if (s_->stopped) return false;
  s_->queue.push_back(std::move(job));
  if (s_->idle > s_->queue.size() - 1) {
    s_->work_cv.notify_one();
    return true;
  }
  if (s_->threads < std::max<std::size_t>(s_->opts.max_threads, 1)) {
    try {
      std::thread(worker, s_).detach();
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
  std::deque<Job> dropped;
  std::unique_lock lk(s_->m);
  s_->stopped = true;
  dropped.swap(s_->queue);
  s_->work_cv.notify_all();
  s_->gone_cv.wait(lk, [&] { return s_->threads == 0; });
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
