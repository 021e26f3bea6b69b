// The rules the delivery task shares: which outcome a failed submission
// leads to, and which outgoing servers file the sent copy themselves.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orvel_core/json/json.hpp"
#include "orvel_engine/worker/drafts/delivery.hpp"
#include "orvel_source/reasons.hpp"

namespace orvel_engine::worker::submission {
namespace delivery_rules_test {

using orvel_api::fault::Fault;
using orvel_source::FailureKind;
using orvel_source::ProviderFailure;
using orvel_source::SendFailure;
using orvel_source::SourceError;

Delivery retry(Fault f) { return Delivery{Delivery::Retry{std::move(f)}}; }
Delivery rejected(SendFailure f) { return Delivery{Delivery::Rejected{std::move(f)}}; }
const Delivery kUncertain{Delivery::Uncertain{}};

SourceError provider(FailureKind kind, std::optional<std::uint16_t> status, orvel_domain::statics::Kept reason,
                     std::optional<std::uint64_t> retry_after = std::nullopt) {
  ProviderFailure f;
  f.kind = kind;
  f.status = status;
  f.reason = reason;
  f.domain = orvel_domain::statics::Kept("global");
  f.retry_after = retry_after;
  return SourceError::Provider{std::move(f)};
}

// The outcome as a line, for comparing and for the failure messages.
std::string line(const Delivery& d) {
  if (const auto* r = std::get_if<Delivery::Retry>(&d.v)) return "Retry " + r->fault.message();
  if (const auto* j = std::get_if<Delivery::Rejected>(&d.v))
    return "Rejected " + orvel_core::json::debug_text(j->failure);
  if (std::holds_alternative<Delivery::Uncertain>(d.v)) return "Uncertain";
  if (std::holds_alternative<Delivery::Canceled>(d.v)) return "Canceled";
  return "another outcome";
}

TEST(Undelivered, EachFailureHasItsOutcome) {
  struct Case {
    const char* name;
    SourceError error;
    Delivery handed_over;  // the outcome when the message may have reached the provider
    Delivery before;       // and when it failed before it was handed over
  };
  const Fault limited60(Fault::RateLimited{60});
  const SourceError offline = SourceError::Offline{};
  const SourceError credentials = SourceError::Credentials{};
  const SourceError down = provider(FailureKind::Unavailable, 503, "backendError");
  const SourceError many = provider(FailureKind::InvalidRequest, 429, "tooMany");
  const auto said_429 =
      rejected(SendFailure::server(429, std::string_view(std::get<SourceError::Provider>(many.v).value.sentence())));
  const std::vector<Case> cases = {
      {"rate limited with its wait", SourceError::SendRejected{SendFailure::RateLimited{30}},
       retry(Fault(Fault::RateLimited{30})), retry(Fault(Fault::RateLimited{30}))},
      {"rate limited without a wait", SourceError::SendRejected{SendFailure::RateLimited{std::nullopt}},
       retry(limited60), retry(limited60)},
      {"a refused recipient", SourceError::SendRejected{SendFailure::RecipientRefused{}},
       rejected(SendFailure::RecipientRefused{}), rejected(SendFailure::RecipientRefused{})},
      {"a send the person stopped",
       provider(FailureKind::InvalidRequest, 400, orvel_source::reasons::kSendCancelled),
       Delivery{Delivery::Canceled{}}, Delivery{Delivery::Canceled{}}},
      {"a provider's rate limit with its wait", provider(FailureKind::RateLimited, 429, "rateLimitExceeded", 12),
       retry(Fault(Fault::RateLimited{12})), retry(Fault(Fault::RateLimited{12}))},
      {"a provider's rate limit without a wait", provider(FailureKind::RateLimited, 429, "rateLimitExceeded"),
       retry(limited60), retry(limited60)},
      {"a provider's 429 of another kind", many, said_429, said_429},
      {"a provider down", down, kUncertain, retry(Fault::from(down))},
      {"a sender the server does not take", SourceError::Unsupported{},
       rejected(SendFailure::SenderNotAllowed{}), rejected(SendFailure::SenderNotAllowed{})},
      {"a sign-in refused", SourceError::Authorization{}, rejected(SendFailure::SignInNeeded{}),
       rejected(SendFailure::SignInNeeded{})},
      // Nothing of the message went out over a connection that could not be
      // secured: tried again, never refused for good.
      {"a TLS failure", SourceError::Tls{}, retry(Fault(Fault::Certificate{})), retry(Fault(Fault::Certificate{}))},
      {"a server that refused", SourceError::Refused{}, retry(Fault(Fault::ServerRefused{})),
       retry(Fault(Fault::ServerRefused{}))},
      {"throttled", SourceError::Throttled{}, retry(Fault(Fault::RateLimited{1})),
       retry(Fault(Fault::RateLimited{1}))},
      {"asked to wait", SourceError::RetryAfter{7}, retry(Fault(Fault::RateLimited{7})),
       retry(Fault(Fault::RateLimited{7}))},
      {"nothing reached the server", SourceError::NotSent{}, retry(Fault(Fault::Offline{})),
       retry(Fault(Fault::Offline{}))},
      {"offline", offline, kUncertain, retry(Fault::from(offline))},
      {"no secret", credentials, kUncertain, retry(Fault::from(credentials))},
      {"uncertain", SourceError::Uncertain{}, kUncertain, retry(Fault::from(SourceError::Uncertain{}))},
      {"a protocol failure", SourceError::Protocol{}, kUncertain, retry(Fault::from(SourceError::Protocol{}))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(line(undelivered(c.error, true)), line(c.handed_over));
    EXPECT_EQ(line(undelivered(c.error, false)), line(c.before));
  }
}

TEST(SentFiling, LargeProvidersFileTheirOwnSentCopies) {
  struct Case {
    const char* host;
    int stored;  // append_copy as stored
    AppendCopy want;
  };
  const std::vector<Case> cases = {
      {"smtp.gmail.com", 1, AppendCopy::ServerFiles},
      {"smtp.googlemail.com", 0, AppendCopy::ServerFiles},
      {"smtp.office365.com", 1, AppendCopy::ServerFiles},
      {"smtp-mail.outlook.com", 0, AppendCopy::ServerFiles},
      {"smtp.live.com", 0, AppendCopy::ServerFiles},
      {"smtp.mail.me.com", 0, AppendCopy::ServerFiles},
      {"smtp.mail.yahoo.com", 0, AppendCopy::ServerFiles},
      {"smtp.mail.yahoo.co.jp", 0, AppendCopy::ServerFiles},
      {"smtp.fastmail.com", 0, AppendCopy::ServerFiles},
      {"smtp.messagingengine.com", 0, AppendCopy::ServerFiles},
      // Upper case and trailing dots still name the host.
      {"SMTP.Gmail.COM..", 1, AppendCopy::ServerFiles},
      // Exact names only.
      {"mail.gmail.com", 1, AppendCopy::Append},
      {"smtp.gmail.com.evil.example", 0, AppendCopy::Unknown},
      {"smtp.example.org", 2, AppendCopy::ServerFiles},
      {"smtp.example.org", 1, AppendCopy::Append},
      {"smtp.example.org", 0, AppendCopy::Unknown},
      {"smtp.example.org", 7, AppendCopy::Unknown},
      // Without a host the stored rule answers.
      {"", 1, AppendCopy::Append},
      {"...", 2, AppendCopy::ServerFiles},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.host) + " " + std::to_string(c.stored));
    orvel_store::submission::SmtpSettings settings;
    settings.host = c.host;
    settings.append_copy = c.stored;
    EXPECT_EQ(sent_filing(settings), c.want);
  }
}

}  // namespace delivery_rules_test
}  // namespace orvel_engine::worker::submission
