#include "orvel_api/fault.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "orvel_api/fault_client.hpp"
#include "orvel_api/state.hpp"

namespace orvel_api::fault {
namespace {

using orvel_source::FailureKind;
using orvel_source::ProviderFailure;
using orvel_source::SendFailure;
using orvel_source::SourceError;

class FaultTest : public testing::Test {
 protected:
  void SetUp() override { state::reset_for_tests(); }
  void TearDown() override { state::reset_for_tests(); }
};

template <std::size_t... I>
std::vector<std::string_view> kind_names(std::index_sequence<I...>) {
  return {std::variant_alternative_t<I, Fault::Variant>::tag...};
}

TEST_F(FaultTest, KindsInOrder) {
  EXPECT_EQ(
      kind_names(std::make_index_sequence<std::variant_size_v<Fault::Variant>>{}),
      (std::vector<std::string_view>{"Provider", "Busy", "Offline", "AuthRequired", "Certificate",
                                     "ServerRefused", "Credentials", "RateLimited", "ReadOnly",
                                     "Stale", "Invalid", "Storage", "Full", "Closed"}));
}

TEST_F(FaultTest, CodesAndMessages) {
  const ProviderFailure denied{FailureKind::Permission, 403, "insufficientPermissions", "global",
                               std::nullopt};
  const ProviderFailure empty_reason{FailureKind::Unavailable, std::nullopt, "", "client",
                                     std::nullopt};
  struct Case {
    const char* name;
    Fault fault;
    std::string code;
    std::string message;
  };
  std::vector<Case> cases = {
      {"Provider", Fault::Provider{denied}, "insufficientPermissions",
       "The provider denied permission for this mail request. (reason=insufficientPermissions, "
       "domain=global)"},
      {"Provider with an empty reason", Fault::Provider{empty_reason}, "",
       "The mail provider is temporarily unavailable. (reason=, domain=client)"},
      {"Busy", Fault::Busy{}, "busy", "This profile is open in another writer."},
      {"Offline", Fault::Offline{}, "offline", "The mail server cannot be reached."},
      {"AuthRequired", Fault::AuthRequired{}, "authRequired",
       "Sign-in is required; check your credentials or authorise the account again."},
      {"Certificate", Fault::Certificate{}, "certificate",
       "A verified TLS connection could not be established."},
      {"ServerRefused", Fault::ServerRefused{}, "serverRefused",
       "The mail server refused the request."},
      {"Credentials", Fault::Credentials{}, "credentials", "The credential store is unavailable."},
      {"RateLimited 30", Fault::RateLimited{30}, "rateLimited",
       "The provider asked Tovra to retry after 30 seconds."},
      {"RateLimited 0", Fault::RateLimited{0}, "rateLimited",
       "The provider asked Tovra to retry after 0 seconds."},
      {"RateLimited max", Fault::RateLimited{std::numeric_limits<uint64_t>::max()}, "rateLimited",
       "The provider asked Tovra to retry after 18446744073709551615 seconds."},
      {"ReadOnly", Fault::ReadOnly{}, "readOnly",
       "This action is unavailable for a read-only account."},
      {"Stale", Fault::Stale{}, "stale", "The mailbox changed. Refresh and try again."},
      {"Invalid", Fault::Invalid{}, "invalid", "The command or target is invalid."},
      {"Storage", Fault::Storage{}, "storage",
       "The local database could not complete the request."},
      {"Full", Fault::Full{}, "full", "The engine is at capacity. Retry on a later frame."},
      {"Closed", Fault::Closed{}, "closed", "The engine stopped."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.fault.code(), c.code);
    EXPECT_EQ(c.fault.message(), c.message);
    std::ostringstream os;
    os << c.fault;
    EXPECT_EQ(os.str(), c.message);
  }
}

TEST_F(FaultTest, StorageMessageFollowsTheDiskFullFlag) {
  const Fault storage = Fault::Storage{};
  const std::string ordinary = "The local database could not complete the request.";
  const std::string full = "The disk is full: Tovra can't save mail until some space is freed.";
  struct Case {
    const char* name;
    bool disk_full;
    std::string want;
  };
  std::vector<Case> cases = {
      {"clear", false, ordinary},
      {"set", true, full},
      {"cleared again", false, ordinary},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    state::DISK_FULL = c.disk_full;
    EXPECT_EQ(storage.message(), c.want);
    EXPECT_EQ(storage.code(), "storage");
  }
  state::DISK_FULL = true;
  EXPECT_EQ(Fault(Fault::Invalid{}).message(), "The command or target is invalid.");
}

TEST_F(FaultTest, FromSourceError) {
  const ProviderFailure pf{FailureKind::RateLimited, 429, "rateLimitExceeded", "usageLimits", 60};
  struct Case {
    const char* name;
    SourceError error;
    Fault want;
  };
  std::vector<Case> cases = {
      {"SendRejected", SourceError::SendRejected{SendFailure::server(550, "no")},
       Fault::ServerRefused{}},
      {"Provider", SourceError::Provider{pf}, Fault::Provider{pf}},
      {"Unsupported", SourceError::Unsupported{}, Fault::Invalid{}},
      {"InvalidCheckpoint", SourceError::InvalidCheckpoint{}, Fault::Stale{}},
      {"Gone", SourceError::Gone{}, Fault::Stale{}},
      {"Limit", SourceError::Limit{},
       Fault::Provider{ProviderFailure{FailureKind::Limit, std::nullopt, "responseLimit", "client",
                                       std::nullopt}}},
      {"Offline", SourceError::Offline{}, Fault::Offline{}},
      {"Credentials", SourceError::Credentials{}, Fault::Credentials{}},
      {"Authorization", SourceError::Authorization{}, Fault::AuthRequired{}},
      {"Protocol", SourceError::Protocol{},
       Fault::Provider{ProviderFailure{FailureKind::InvalidResponse, std::nullopt,
                                       "invalidResponse", "client", std::nullopt}}},
      {"Refused", SourceError::Refused{}, Fault::ServerRefused{}},
      {"Tls", SourceError::Tls{}, Fault::Certificate{}},
      {"Throttled waits one second", SourceError::Throttled{}, Fault::RateLimited{1}},
      {"RetryAfter", SourceError::RetryAfter{45}, Fault::RateLimited{45}},
      {"RetryAfter 0", SourceError::RetryAfter{0}, Fault::RateLimited{0}},
      {"Uncertain", SourceError::Uncertain{}, Fault::ServerRefused{}},
      {"NotSent", SourceError::NotSent{}, Fault::Offline{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Fault::from(c.error), c.want);
  }
  // The provider failure travels unchanged, lasting texts included.
  Fault f = Fault::from(SourceError::Provider{pf});
  const auto& carried = std::get<Fault::Provider>(f.v).value;
  EXPECT_EQ(carried.reason.data(), pf.reason.data());
  EXPECT_EQ(f.code(), "rateLimitExceeded");
  EXPECT_EQ(f.message(), pf.message());
  EXPECT_EQ(Fault::from(SourceError::Limit{}).code(), "responseLimit");
  EXPECT_EQ(Fault::from(SourceError::Protocol{}).code(), "invalidResponse");
}

// A refusal of the program's own: domain "client", no wait, the status only
// when given; its code is the reason.
TEST_F(FaultTest, ClientFaultIsTheProviderFaultOfTheReason) {
  namespace reasons = orvel_source::reasons;
  struct Case {
    const char* name;
    Fault got;
    ProviderFailure want;
  };
  const std::vector<Case> cases = {
      {"without a status", client_fault(FailureKind::Permission, reasons::kModifyScopeRequired),
       ProviderFailure{FailureKind::Permission, std::nullopt, "modifyScopeRequired", "client", std::nullopt}},
      {"with the status 0", client_fault(FailureKind::InvalidRequest, "pendingMailActions", 0),
       ProviderFailure{FailureKind::InvalidRequest, 0, "pendingMailActions", "client", std::nullopt}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, Fault(Fault::Provider{c.want}));
    EXPECT_EQ(c.got.code(), c.want.reason.view());
  }
}

}  // namespace
}  // namespace orvel_api::fault
