#include "orvel_source/error.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "orvel_source/reasons.hpp"

namespace orvel_source {
namespace {

template <class Variant, std::size_t... I>
std::vector<std::string_view> tags_of(std::index_sequence<I...>) {
  return {std::variant_alternative_t<I, Variant>::tag...};
}
template <class Variant>
std::vector<std::string_view> tags() {
  return tags_of<Variant>(std::make_index_sequence<std::variant_size_v<Variant>>{});
}

TEST(SourceError, KindsInOrder) {
  EXPECT_EQ(tags<SourceError::Variant>(),
            (std::vector<std::string_view>{
                "SendRejected", "Provider", "Unsupported", "InvalidCheckpoint", "Gone", "Limit",
                "Offline", "Credentials", "Authorization", "Protocol", "Refused", "Tls",
                "Throttled", "RetryAfter", "Uncertain", "NotSent"}));
  EXPECT_EQ(
      tags<SendFailure::Variant>(),
      (std::vector<std::string_view>{"RecipientRefused", "MessageTooLarge", "SignInNeeded",
                                     "SenderNotAllowed", "RateLimited", "ServerSaidNo",
                                     "SentElsewhere", "MaybeSentElsewhere", "SubmissionDisabled"}));
}

TEST(SourceError, Messages) {
  const ProviderFailure pf{FailureKind::Refused, 403, "forbidden", "global", 30};
  struct Case {
    const char* name;
    SourceError error;
    std::string want;
  };
  std::vector<Case> cases = {
      {"SendRejected", SourceError::SendRejected{SendFailure::SignInNeeded{}},
       "submission rejected"},
      {"Provider", SourceError::Provider{pf},
       "The mail provider refused this request. (reason=forbidden, domain=global)"},
      {"Unsupported", SourceError::Unsupported{}, "operation not supported"},
      {"InvalidCheckpoint", SourceError::InvalidCheckpoint{}, "checkpoint no longer valid"},
      {"Gone", SourceError::Gone{}, "resource not found"},
      {"Limit", SourceError::Limit{}, "source limit exceeded"},
      {"Offline", SourceError::Offline{}, "offline: connection unavailable"},
      {"Credentials", SourceError::Credentials{}, "credential store unavailable"},
      {"Authorization", SourceError::Authorization{}, "authorization required"},
      {"Protocol", SourceError::Protocol{}, "invalid protocol response"},
      {"Refused", SourceError::Refused{}, "server refused the command"},
      {"Tls", SourceError::Tls{}, "verified TLS unavailable"},
      {"Throttled", SourceError::Throttled{}, "source throttled"},
      {"RetryAfter 30", SourceError::RetryAfter{30}, "source throttled; retry after 30 seconds"},
      {"RetryAfter 0", SourceError::RetryAfter{0}, "source throttled; retry after 0 seconds"},
      {"RetryAfter max", SourceError::RetryAfter{std::numeric_limits<uint64_t>::max()},
       "source throttled; retry after 18446744073709551615 seconds"},
      {"Uncertain", SourceError::Uncertain{}, "operation outcome unknown"},
      {"NotSent", SourceError::NotSent{}, "not sent: the connection to the server was never made"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.error.message(), c.want);
  }
}

TEST(ProviderFailure, Sentences) {
  const std::string secret_service =
      "No Secret Service is available; run orvelctl --profile PATH credentials file on the server "
      "to store passwords in private files.";
  struct Case {
    const char* name;
    FailureKind kind;
    Kept reason;
    std::string want;
  };
  std::vector<Case> cases = {
      {"RateLimited", FailureKind::RateLimited, "x", "The provider asked Tovra to slow down."},
      {"Permission", FailureKind::Permission, "x",
       "The provider denied permission for this mail request."},
      {"NotFound", FailureKind::NotFound, "x", "The requested mail is no longer available."},
      {"InvalidRequest", FailureKind::InvalidRequest, "x",
       "The provider rejected a mail request as invalid."},
      {"Refused", FailureKind::Refused, "x", "The mail provider refused this request."},
      {"Unavailable", FailureKind::Unavailable, "x",
       "The mail provider is temporarily unavailable."},
      {"InvalidResponse", FailureKind::InvalidResponse, "x",
       "Tovra could not interpret the mail response."},
      {"Limit", FailureKind::Limit, "x", "The message exceeds the reader's size or nesting limit."},
      {"noSecretService overrides the kind", FailureKind::RateLimited, "noSecretService",
       secret_service},
      {"noSecretService with another kind", FailureKind::Unavailable, "noSecretService",
       secret_service},
      {"capitalised word is not it", FailureKind::Unavailable, "NoSecretService",
       "The mail provider is temporarily unavailable."},
      {"trailing blank is not it", FailureKind::Unavailable, "noSecretService ",
       "The mail provider is temporarily unavailable."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProviderFailure f{c.kind, 500, c.reason, "client", 9};
    EXPECT_EQ(f.sentence(), c.want);
    const ProviderFailure plain{c.kind, std::nullopt, "x", "d", std::nullopt};
    EXPECT_EQ(sentence(c.kind), plain.sentence());
  }
}

TEST(ProviderFailure, AReplyPastItsBoundWhileSigningInIsTheServersNotAMessages) {
  const std::string message = "The message exceeds the reader's size or nesting limit.";
  struct Case {
    const char* name;
    FailureKind kind;
    Kept reason;
    std::string place;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"while signing in", FailureKind::Limit, "responseLimit", "IMAP sign-in: reply",
       "The mail server's reply was too large."},
      {"while reading mail", FailureKind::Limit, "responseLimit", "IMAP inventory: response limit",
       message},
      {"another reason", FailureKind::Limit, "messageTooLarge", "IMAP sign-in: reply", message},
      {"another kind", FailureKind::InvalidResponse, "responseLimit", "IMAP sign-in: reply",
       "Tovra could not interpret the mail response."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ProviderFailure f = client_failure_at(c.kind, c.reason, c.place);
    EXPECT_EQ(f.sentence(), c.want);
    EXPECT_EQ(f.message(),
              c.want + " (reason=" + c.reason.str() + ", domain=client, at=" + c.place + ")");
  }
  // The bare reason, as the general conversion gives it, keeps the sentence of its kind.
  EXPECT_EQ(client_failure(FailureKind::Limit, "responseLimit").sentence(), message);
}

TEST(ProviderFailure, PlacesInTheDomain) {
  const std::string refused = "The mail provider refused this request.";
  struct Case {
    const char* name;
    Kept domain;
    std::optional<std::string> at;
    std::string message;
    std::string reason_at;
  };
  std::vector<Case> cases = {
      {"client place", "client at Labels", "Labels",
       refused + " (reason=nope, domain=client, at=Labels)", "nope at Labels"},
      {"empty place", "client at ", "", refused + " (reason=nope, domain=client, at=)", "nope at "},
      {"place with blanks", "client at a b ", "a b ",
       refused + " (reason=nope, domain=client, at=a b )", "nope at a b "},
      {"bare client", "client", std::nullopt, refused + " (reason=nope, domain=client)", "nope"},
      {"capital letter", "Client at Labels", std::nullopt,
       refused + " (reason=nope, domain=Client at Labels)", "nope"},
      {"no blank after at", "client atLabels", std::nullopt,
       refused + " (reason=nope, domain=client atLabels)", "nope"},
      {"provider domain", "usageLimits", std::nullopt,
       refused + " (reason=nope, domain=usageLimits)", "nope"},
      {"empty domain", "", std::nullopt, refused + " (reason=nope, domain=)", "nope"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProviderFailure f{FailureKind::Refused, 429, "nope", c.domain, 5};
    EXPECT_EQ(f.at(), c.at);
    EXPECT_EQ(f.message(), c.message);
    EXPECT_EQ(f.reason_at(), c.reason_at);
    if (c.at) {
      // The place refers to the domain's own text.
      EXPECT_EQ(f.at()->data(), f.domain.data() + 10);
      EXPECT_EQ(f.reason_at().data(), f.reason_at().data());
    } else {
      EXPECT_EQ(f.reason_at().data(), f.reason.data());
    }
  }
}

TEST(ProviderFailure, Shape) {
  ProviderFailure f = ProviderFailure::shape("Labels");
  EXPECT_EQ(f, (ProviderFailure{FailureKind::InvalidResponse, std::nullopt, "invalidJsonShape",
                                "client at Labels", std::nullopt}));
  EXPECT_EQ(f.at(), "Labels");
  EXPECT_EQ(f.message(),
            "Tovra could not interpret the mail response. (reason=invalidJsonShape, "
            "domain=client, at=Labels)");
  EXPECT_EQ(f.reason_at(), "invalidJsonShape at Labels");
  // Made twice, the domain is one interned text.
  EXPECT_EQ(ProviderFailure::shape("Labels").domain.data(), f.domain.data());
  EXPECT_EQ(ProviderFailure::shape("").at(), "");

  ProviderFailure copy = f;
  EXPECT_EQ(copy.domain.data(), f.domain.data());
  EXPECT_EQ(copy, f);
  copy.status = 200;
  EXPECT_NE(copy, f);
}

TEST(SendFailure, ServerCleansTheText) {
  const std::string rlo = "\xe2\x80\xae";  // U+202E right-to-left override
  const std::string lri = "\xe2\x81\xa6";  // U+2066
  const std::string nbsp = "\xc2\xa0";
  const std::string c1 = "\xc2\x85";  // U+0085, a C1 control
  const std::string e_acute = "\xc3\xa9";
  std::string e_acutes;
  for (int i = 0; i < 170; ++i) e_acutes += e_acute;
  struct Case {
    const char* name;
    std::string text;
    std::string want;
  };
  std::vector<Case> cases = {
      {"plain", "550 mailbox unavailable", "550 mailbox unavailable"},
      {"200 letters keep 160", std::string(200, 'x'), std::string(160, 'x')},
      {"160 two-byte characters", e_acutes,
       [&] {
         std::string s;
         for (int i = 0; i < 160; ++i) s += e_acute;
         return s;
       }()},
      {"leading blanks, trailing CR LF", "   try later \r\n", "try later"},
      {"tab inside becomes a space", "a\tb", "a b"},
      {"controls inside become spaces", std::string("a\x01\x7f", 3) + c1 + "b", "a   b"},
      {"NUL inside", std::string("a\0b", 3), "a b"},
      {"bidi controls are dropped", "ab" + rlo + "cd" + lri + "e", "abcde"},
      {"dropped characters do not count", rlo + std::string(160, 'y') + "z", std::string(160, 'y')},
      {"replacement spaces count", std::string(10, '\n') + std::string(200, 'w'),
       std::string(150, 'w')},
      {"cut before trimming", std::string(155, 'v') + "     tail", std::string(155, 'v')},
      {"only controls", "\r\n\t\x01", ""},
      {"empty", "", ""},
      {"no-break spaces are trimmed", nbsp + "hi" + nbsp, "hi"},
      {"no-break space inside stays", "a" + nbsp + "b", "a" + nbsp + "b"},
      {"bytes that are not UTF-8",
       "a\xff"
       "b",
       "a\xef\xbf\xbd"
       "b"},
      {"truncated sequence", "a\xe2\x82", "a\xef\xbf\xbd\xef\xbf\xbd"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SendFailure f = SendFailure::server(550, c.text);
    ASSERT_TRUE(std::holds_alternative<SendFailure::ServerSaidNo>(f.v));
    const auto& no = std::get<SendFailure::ServerSaidNo>(f.v);
    EXPECT_EQ(no.code, 550);
    EXPECT_EQ(no.text, c.want);
  }
  EXPECT_EQ(SendFailure::server(std::nullopt, "x"),
            SendFailure(SendFailure::ServerSaidNo{std::nullopt, "x"}));
}

TEST(SendFailure, ValuesCompareByKindAndFields) {
  struct Case {
    const char* name;
    SendFailure a, b;
    bool equal;
  };
  std::vector<Case> cases = {
      {"same unit", SendFailure::RecipientRefused{}, SendFailure::RecipientRefused{}, true},
      {"other unit", SendFailure::RecipientRefused{}, SendFailure::MessageTooLarge{}, false},
      {"same entry", SendFailure::SentElsewhere{"e1"}, SendFailure::SentElsewhere{"e1"}, true},
      {"same entry, other kind", SendFailure::SentElsewhere{"e1"},
       SendFailure::MaybeSentElsewhere{"e1"}, false},
      {"other wait", SendFailure::RateLimited{5}, SendFailure::RateLimited{std::nullopt}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.a == c.b, c.equal);
  }
}

}  // namespace
}  // namespace orvel_source
