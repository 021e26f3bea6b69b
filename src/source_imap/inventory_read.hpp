#pragma once

// The inventory-read scope of a task: the engine runs its inventory reads
// (sync runs) inside one, optionally with a download pacer. The IMAP command
// exchange reads it at the start of every command. The scope travels with
// the task's executor, so every coroutine the work awaits sees it.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <type_traits>

#include "orvel_source/download_pacer.hpp"

namespace source_imap {

struct InventoryRead {
  std::shared_ptr<orvel_source::download::Download> pacer;  // may be empty
};

// The scope of the calling task; none outside any (not an error).
boost::asio::awaitable<std::optional<InventoryRead>> inventory_read();

namespace detail {
boost::asio::awaitable<void> run_in_inventory_read(std::shared_ptr<const InventoryRead> scope,
                                                   boost::asio::awaitable<void> work);
template <class T>
boost::asio::awaitable<void> keep_result(std::optional<T>& out, boost::asio::awaitable<T> work) {
  out.emplace(co_await std::move(work));
}
}  // namespace detail

// Runs `work` inside `scope`, for the whole of its life.
template <class T>
boost::asio::awaitable<T> with_inventory_read(InventoryRead scope, boost::asio::awaitable<T> work) {
  auto shared = std::make_shared<const InventoryRead>(std::move(scope));
  if constexpr (std::is_void_v<T>) {
    co_await detail::run_in_inventory_read(std::move(shared), std::move(work));
  } else {
    std::optional<T> out;
    co_await detail::run_in_inventory_read(std::move(shared), detail::keep_result(out, std::move(work)));
    co_return std::move(*out);
  }
}

}  // namespace source_imap
