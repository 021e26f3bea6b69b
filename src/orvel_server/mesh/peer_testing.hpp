#pragma once

// Computers of a mesh for the tests of the peer listener and its routes:
// each a real core on a profile of its own, the first with a service state
// (password file, guard aware of the mesh) and a table of connections.

#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>

#include "orvel_mesh/identity.hpp"
#include "orvel_server/connections/places.hpp"
#include "orvel_server/http/served.hpp"
#include "orvel_server/mesh/core.hpp"
#include "orvel_testing/temp_dir.hpp"

namespace orvel_server::mesh::testing {

struct Computer {
  Computer(const boost::asio::any_io_executor& runtime, std::string name);
  orvel_testing::TempDir dir;
  std::shared_ptr<Core> core;

  std::string id() const;
  orvel_mesh::identity::PublicKey key() const;
};

// `b` becomes a member of `a`'s mesh and takes `a`'s list as its own.
void admit(Computer& a, Computer& b);

// A computer with the state of a running service around its core.
struct Serving {
  explicit Serving(const boost::asio::any_io_executor& runtime);
  Computer computer;
  std::shared_ptr<http::Served> served;
  std::shared_ptr<connections::Places> places;

  Core& core() const { return *computer.core; }
};

}  // namespace orvel_server::mesh::testing
