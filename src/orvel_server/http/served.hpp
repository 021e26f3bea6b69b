#pragma once

// The one state every HTTP handler of the service receives, built once at
// start-up and never replaced. It holds handles only; each mutable part
// carries its own lock.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "orvel_core/task/watch.hpp"
#include "orvel_server/tunnel/remote.hpp"
#include "orvel_server/web/site.hpp"

namespace orvel_server::hub {
class Hub;
}
namespace orvel_server::auth {
class Auth;
}
namespace orvel_server::guard {
class Guard;
}
namespace orvel_server::mesh {
class Core;
}
namespace orvel_server::mesh::join {
class Challenges;
}
namespace orvel_server::pairing {
class Pairing;
}
namespace orvel_engine::worker::image_prefetch {
class Client;
}

namespace orvel_server::http {

class Streams;

struct Served {
  std::shared_ptr<hub::Hub> hub;
  std::shared_ptr<auth::Auth> auth;
  std::shared_ptr<pairing::Pairing> pairing;
  tunnel::Remote remote;
  std::shared_ptr<guard::Guard> guard;
  std::shared_ptr<mesh::Core> core;
  std::shared_ptr<mesh::join::Challenges> challenges;  // the device-key nonces; none: no key session
  std::shared_ptr<Streams> streams;
  std::optional<web::Site> site;
  std::shared_ptr<orvel_engine::worker::image_prefetch::Client> image;  // none: no image proxy
  std::string version;
  // A handler sets it to ask the service to stop; the watch takes its own lock.
  mutable orvel_core::task::WatchSender<bool> stop;
  std::uint16_t port = 0;
};

}  // namespace orvel_server::http
