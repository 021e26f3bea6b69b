#include "orvel_server/mesh/core.hpp"

namespace orvel_server::mesh {

asio::awaitable<std::shared_ptr<Core>> Core::open(asio::any_io_executor, std::filesystem::path, std::string, bool) {
  co_return std::make_shared<Core>();
}

// A core without an identity holds no membership list: a paired device has
// no key to record, and nothing is there to remove.
orvel_core::Result<void, std::error_code> Core::add_device(const std::string&, const std::string&) {
  return {};
}
orvel_core::Result<bool, std::error_code> Core::remove_device(const std::string&) { return false; }
void Core::devices_gone(const std::vector<std::string>&) {}
void Core::own_devices_gone() {}

std::shared_ptr<Mesh> Mesh::start(std::shared_ptr<http::Served>, std::shared_ptr<connections::Places>) {
  return std::make_shared<Mesh>();
}
asio::awaitable<void> Mesh::leave() { co_return; }
asio::awaitable<void> Mesh::stop(std::chrono::milliseconds, bool) { co_return; }

}  // namespace orvel_server::mesh
