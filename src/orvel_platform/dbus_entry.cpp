// The D-Bus module's one exported function: the table of what it does. The
// module is built with hidden symbols, so this is all the program sees of it.

#include "orvel_platform/dbus_parts.hpp"

namespace orvel_platform::dbus {
namespace {

Operations make_operations() {
  Operations ops;
  ops.active_profile = &linux_sys::bus::active_profile;
  ops.start_sleep_monitor = &linux_sys::bus::start_sleep_monitor;
  ops.take_inhibit = &linux_sys::bus::take_inhibit;
  ops.start_network_monitor = &linux_sys::bus::start_network_monitor;
  ops.network_manager_state = &linux_sys::bus::network_manager_state;
  ops.network_manager_changed = &linux_sys::bus::network_manager_changed;
  ops.secret_open = &secrets::bus::open;
  ops.secret_close = &secrets::bus::close;
  ops.secret_get = &secrets::bus::get;
  ops.secret_set = &secrets::bus::set;
  ops.secret_remove = &secrets::bus::remove;
  return ops;
}

const Operations kOperations = make_operations();

}  // namespace
}  // namespace orvel_platform::dbus

extern "C" __attribute__((visibility("default"))) const orvel_platform::dbus::Operations* orvel_dbus_operations() {
  return &orvel_platform::dbus::kOperations;
}
