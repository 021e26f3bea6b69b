#include "source_imap/inventory_read.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace source_imap {

namespace {

namespace asio = boost::asio;

// The task's executor with the scope beside it. Everything an executor is
// asked is answered by the one inside; the scope only rides along.
struct Carrier {
  asio::any_io_executor inner;
  std::shared_ptr<const InventoryRead> scope;

  template <class F>
  void execute(F&& f) const {
    inner.execute(std::forward<F>(f));
  }
  friend bool operator==(const Carrier& a, const Carrier& b) noexcept {
    return a.inner == b.inner && a.scope == b.scope;
  }
  friend bool operator!=(const Carrier& a, const Carrier& b) noexcept { return !(a == b); }

  template <class P>
    requires asio::can_query<const asio::any_io_executor&, const P&>::value
  decltype(auto) query(const P& p) const {
    return asio::query(inner, p);
  }
  template <class P>
    requires asio::can_require<const asio::any_io_executor&, const P&>::value
  Carrier require(const P& p) const {
    return Carrier{asio::any_io_executor(asio::require(inner, p)), scope};
  }
  template <class P>
    requires asio::can_prefer<const asio::any_io_executor&, const P&>::value
  Carrier prefer(const P& p) const {
    return Carrier{asio::any_io_executor(asio::prefer(inner, p)), scope};
  }
};

}  // namespace

asio::awaitable<std::optional<InventoryRead>> inventory_read() {
  asio::any_io_executor ex = co_await asio::this_coro::executor;
  if (const auto* carrier = ex.target<Carrier>()) co_return *carrier->scope;
  co_return std::nullopt;
}

asio::awaitable<void> detail::run_in_inventory_read(std::shared_ptr<const InventoryRead> scope,
                                                    asio::awaitable<void> work) {
  asio::any_io_executor ex = co_await asio::this_coro::executor;
  // A nested scope replaces the outer one rather than stacking on it.
  if (const auto* carrier = ex.target<Carrier>()) ex = carrier->inner;
  asio::any_io_executor carried(Carrier{std::move(ex), std::move(scope)});
  co_await asio::co_spawn(carried, std::move(work), asio::use_awaitable);
}

}  // namespace source_imap
