#pragma once

// A complete tunnel identity for tests: a key and request made by
// provisioning, signed by the test authority with OpenSSL's own tool; the
// chain is the authority. Test code only.

#include <gtest/gtest.h>

#include <csignal>

#include <string>

#include "orlun/identity.hpp"
#include "orlun/provision.hpp"
#include "orvel_testing/servers.hpp"

namespace orlun::testing {

inline identity::Identity signed_identity(const orvel_testing::TestAuthority& ca, int serial,
                                          const std::string& host) {
  auto made = provision::generate(host);
  EXPECT_TRUE(made);
  const orvel_testing::Ran signed_cert =
      orvel_testing::run_program({"openssl", "x509", "-req", "-CA", ca.ca_pem().string(), "-CAkey",
                                  (ca.dir() / "ca.key").string(), "-days", "2", "-copy_extensions",
                                  "copy", "-set_serial", std::to_string(serial)},
                                 made->csr);
  EXPECT_EQ(signed_cert.status, 0);
  const orvel_testing::Ran chain = orvel_testing::run_program({"cat", ca.ca_pem().string()});
  identity::Identity id;
  id.id = "tun-1";
  id.hostname = host;
  id.private_key = made->private_key;
  id.certificate = signed_cert.out;
  id.chain = chain.out;
  return id;
}

// A suite whose tests share one test authority and one tunnel identity
// signed by it, made once for the suite; writes to a closed socket fail
// rather than end the test program.
class SignedTunnelTest : public ::testing::Test {
 protected:
  static void make_signed(const std::string& host) {
    ::signal(SIGPIPE, SIG_IGN);
    ca_ = new orvel_testing::TestAuthority();
    ASSERT_TRUE(ca_->ok());
    identity_ = new identity::Identity(signed_identity(*ca_, 1001, host));
  }
  static void TearDownTestSuite() {
    delete identity_;
    identity_ = nullptr;
    delete ca_;
    ca_ = nullptr;
  }

  static inline orvel_testing::TestAuthority* ca_ = nullptr;
  static inline identity::Identity* identity_ = nullptr;
};

}  // namespace orlun::testing
