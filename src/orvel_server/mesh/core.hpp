#pragma once

// The service's side of the mesh between a person's computers: this server's
// identity, the signed list of members and paired devices, and the running
// mesh (its peer listener, publishing and goodbyes). The mesh itself is not
// built yet: the core opens without an identity, the engine is given no peer
// interface, the membership changes have nothing to record, and the running
// mesh has no tasks to start or stop.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "orvel_core/result.hpp"

namespace orvel_server::http {
struct Served;
}
namespace orvel_server::connections {
class Places;
}

namespace orvel_server::mesh {

namespace asio = boost::asio;

class Core {
 public:
  // Never fails; a core that cannot be used records why and stays off.
  static asio::awaitable<std::shared_ptr<Core>> open(asio::any_io_executor handle, std::filesystem::path profile,
                                                     std::string version, bool engine_flag);

  // Whether the engine may send requests to other servers.
  bool engine_may_ask() const { return false; }
  // This server's mesh id; none before it has an identity.
  std::optional<std::string> id() const { return std::nullopt; }
  // Whether `host` and `port` name one of the mesh listener's addresses.
  bool listens_at(std::string_view, std::optional<std::uint16_t>) const { return false; }
  // Whether `server` is a member of this mesh.
  bool is_member(std::string_view) const { return false; }
  // Why the mesh is off, when it could not be opened for a known reason.
  std::optional<std::string> off_reason() const { return off_; }

  orvel_core::Result<void, std::error_code> add_device(const std::string& device, const std::string& key);
  // Whether a device was removed.
  orvel_core::Result<bool, std::error_code> remove_device(const std::string& device);
  void devices_gone(const std::vector<std::string>& devices);
  void own_devices_gone();

 private:
  std::optional<std::string> off_;
};

// The running mesh of a started service.
class Mesh {
 public:
  static std::shared_ptr<Mesh> start(std::shared_ptr<http::Served> served,
                                     std::shared_ptr<connections::Places> places);
  // Hands the engine's claims back to the peers before the service stops.
  asio::awaitable<void> leave();
  // Says goodbye to the peers (when `goodbye`) and stops the mesh's tasks.
  asio::awaitable<void> stop(std::chrono::milliseconds grace, bool goodbye);
};

}  // namespace orvel_server::mesh
