#include "orvel_core/task/spawn.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

namespace orvel_core::task::detail {

namespace {

// Over an io_context's own executor the strand fits inside any_io_executor,
// so copying the task's executor (which Asio does on every wake-up, from any
// thread) copies a shared_ptr instead of reference-counting a separate heap
// object whose count ThreadSanitizer cannot follow.
asio::any_io_executor strand_over(const asio::any_io_executor& ex) {
  if (const auto* io = ex.target<asio::io_context::executor_type>()) return asio::make_strand(*io);
  return asio::make_strand(ex);
}

}  // namespace

struct TaskControl {
  explicit TaskControl(const asio::any_io_executor& ex) : strand(strand_over(ex)) {}
  asio::any_io_executor strand;
  asio::cancellation_signal signal;  // emitted only on the strand
};

namespace {

// The task's completion handler. Asio keeps it until the coroutine has
// finished with the cancellation signal (or destroys it with the frame when
// the runtime shuts down); the control goes with it.
class OwnControl {
 public:
  OwnControl(std::shared_ptr<TaskBase> t, std::unique_ptr<TaskControl> c) : t_(std::move(t)), c_(std::move(c)) {}
  OwnControl(OwnControl&&) noexcept = default;
  OwnControl& operator=(OwnControl&&) = delete;
  ~OwnControl() {
    if (!t_ || !c_) return;
    {
      std::lock_guard lk(t_->control_m);
      t_->control = nullptr;
    }
    c_.reset();
  }
  void operator()(std::exception_ptr) {}

 private:
  std::shared_ptr<TaskBase> t_;
  std::unique_ptr<TaskControl> c_;
};

}  // namespace

TaskBase::TaskBase(const asio::any_io_executor& ex) : unlaunched(std::make_unique<TaskControl>(ex)) {}

TaskBase::~TaskBase() = default;

void TaskBase::abort() {
  abort_requested.store(true);
  if (finished.load()) return;
  // Posting under the lock: the control (and the strand in it) goes only once
  // no abort is still handing the strand work.
  std::lock_guard lk(control_m);
  if (!control) return;
  asio::post(control->strand, [self = shared_from_this()] {
    std::lock_guard lk(self->control_m);
    if (self->control && !self->finished.load()) self->control->signal.emit(asio::cancellation_type::terminal);
  });
}

void launch(TaskBase& t, asio::awaitable<void> body) {
  std::unique_ptr<TaskControl> c = std::move(t.unlaunched);
  TaskControl* raw = c.get();
  const asio::any_io_executor strand = raw->strand;
  auto slot = raw->signal.slot();
  {
    std::lock_guard lk(t.control_m);
    t.control = raw;
  }
  asio::co_spawn(strand, std::move(body),
                 asio::bind_cancellation_slot(slot, OwnControl(t.shared_from_this(), std::move(c))));
}

}  // namespace orvel_core::task::detail
