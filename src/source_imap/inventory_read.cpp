#include "source_imap/inventory_read.hpp"

#include "orvel_core/task/carried.hpp"

namespace source_imap {

namespace asio = boost::asio;

asio::awaitable<std::optional<InventoryRead>> inventory_read() {
  co_return co_await orvel_core::task::carried<InventoryRead>();
}

asio::awaitable<void> detail::run_in_inventory_read(std::shared_ptr<const InventoryRead> scope,
                                                    asio::awaitable<void> work) {
  // A nested scope replaces the outer one rather than stacking on it.
  co_await orvel_core::task::run_carrying(std::move(scope), std::move(work));
}

}  // namespace source_imap
