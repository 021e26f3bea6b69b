#pragma once

// The task that brings one of the engine's broadcast channels to the hub
// thread: each item becomes its control message; a lag becomes
// Control::Missed with the number lost. It ends when the engine's channel
// closes or the hub thread is gone.

#include <boost/asio/awaitable.hpp>
#include <utility>

#include "orvel_core/task/broadcast.hpp"
#include "orvel_server/hub/control.hpp"

namespace orvel_server::hub {

template <class T, class Wrap>
boost::asio::awaitable<void> forward(ControlSender control, orvel_core::task::BroadcastReceiver<T> items, Wrap wrap) {
  for (;;) {
    auto item = co_await items.async_recv();
    if (item) {
      if (!control.send(wrap(std::move(*item)))) co_return;
    } else if (item.error().kind == orvel_core::task::RecvErrorKind::Lagged) {
      if (!control.send(Control{Control::Missed{item.error().missed}})) co_return;
    } else {
      co_return;
    }
  }
}

}  // namespace orvel_server::hub
