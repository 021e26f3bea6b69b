#pragma once

// The command line's tests use the service's own stand-in and registration
// helpers.

#include "orvel_server/registration_testing.hpp"

namespace orvelctl::service_testing {

using orvel_server::registration_testing::HeldLock;
using orvel_server::registration_testing::kSecret;
using orvel_server::registration_testing::loopback_listener;
using orvel_server::registration_testing::read_request;
using orvel_server::registration_testing::register_service;
using orvel_server::registration_testing::Reply;
using orvel_server::registration_testing::Seen;
using orvel_server::registration_testing::Server;

}  // namespace orvelctl::service_testing
