#include "orvel_source/unreadable.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvel_source {
namespace {

ProviderFailure failure(FailureKind kind, std::optional<uint16_t> status, Kept domain) {
  return ProviderFailure{kind, status, "invalidFetch", domain, std::nullopt};
}

TEST(Unreadable, Decides) {
  struct Case {
    const char* name;
    SourceError error;
    std::optional<std::string> want;
  };
  using FK = FailureKind;
  const std::vector<Case> cases = {
      {"limit", SourceError::Limit{}, "messageTooLarge"},
      {"protocol", SourceError::Protocol{}, "unreadableMessage"},
      {"offline", SourceError::Offline{}, std::nullopt},
      {"gone", SourceError::Gone{}, std::nullopt},
      {"throttled", SourceError::Throttled{}, std::nullopt},
      {"invalid response at an IMAP command",
       SourceError::Provider{failure(FK::InvalidResponse, std::nullopt, "client at IMAP FETCH")},
       "invalidFetch at IMAP FETCH"},
      {"limit at an IMAP command",
       SourceError::Provider{failure(FK::Limit, std::nullopt, "client at IMAP UID FETCH")},
       "invalidFetch at IMAP UID FETCH"},
      {"place in lower case",
       SourceError::Provider{failure(FK::InvalidResponse, std::nullopt, "client at imap FETCH")},
       "unreadableMessage"},
      {"place without the space",
       SourceError::Provider{failure(FK::InvalidResponse, std::nullopt, "client at IMAPFETCH")},
       "unreadableMessage"},
      {"IMAP not as a client place",
       SourceError::Provider{failure(FK::InvalidResponse, std::nullopt, "IMAP FETCH")},
       "unreadableMessage"},
      {"other domain", SourceError::Provider{failure(FK::Limit, 413, "global")},
       "unreadableMessage"},
      {"invalid request 400", SourceError::Provider{failure(FK::InvalidRequest, 400, "global")},
       "unreadableMessage"},
      {"invalid request 401", SourceError::Provider{failure(FK::InvalidRequest, 401, "global")},
       std::nullopt},
      {"invalid request without status",
       SourceError::Provider{failure(FK::InvalidRequest, std::nullopt, "global")}, std::nullopt},
      {"not found", SourceError::Provider{failure(FK::NotFound, 404, "global")}, std::nullopt},
      {"unavailable", SourceError::Provider{failure(FK::Unavailable, 503, "global")},
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = unreadable(c.error);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      // Texts with a place are interned: once the process-wide set is full
      // (other tests may fill it) they read as its overflow text.
      const bool placed = c.want->find(" at ") != std::string::npos;
      EXPECT_EQ(got->view(), placed ? intern(*c.want).view() : std::string_view(*c.want));
    }
  }
}

TEST(Unreadable, PlaceTextIsShared) {
  const SourceError e =
      SourceError::Provider{failure(FailureKind::InvalidResponse, std::nullopt, "client at IMAP X")};
  const auto a = unreadable(e), b = unreadable(e);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->data(), b->data());
}

}  // namespace
}  // namespace orvel_source
