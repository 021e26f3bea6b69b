#include "orvel_api/fault.hpp"

#include <ostream>

#include "orvel_api/fault_client.hpp"
#include "orvel_api/state.hpp"

namespace orvel_api::fault {

namespace {

using orvel_source::FailureKind;
using orvel_source::SourceError;
namespace reasons = orvel_source::reasons;

}  // namespace

Fault Fault::from(const SourceError& error) {
  struct Convert {
    Fault operator()(const SourceError::SendRejected&) const { return ServerRefused{}; }
    Fault operator()(const SourceError::Provider& p) const { return Provider{p.value}; }
    Fault operator()(const SourceError::Unsupported&) const { return Invalid{}; }
    Fault operator()(const SourceError::InvalidCheckpoint&) const { return Stale{}; }
    Fault operator()(const SourceError::Gone&) const { return Stale{}; }
    Fault operator()(const SourceError::Limit&) const {
      return client_fault(FailureKind::Limit, reasons::kResponseLimit);
    }
    Fault operator()(const SourceError::Offline&) const { return Offline{}; }
    Fault operator()(const SourceError::Credentials&) const { return Credentials{}; }
    Fault operator()(const SourceError::Authorization&) const { return AuthRequired{}; }
    Fault operator()(const SourceError::Protocol&) const {
      return client_fault(FailureKind::InvalidResponse, reasons::kInvalidResponse);
    }
    Fault operator()(const SourceError::Refused&) const { return ServerRefused{}; }
    Fault operator()(const SourceError::Tls&) const { return Certificate{}; }
    Fault operator()(const SourceError::Throttled&) const { return RateLimited{1}; }
    Fault operator()(const SourceError::RetryAfter& r) const { return RateLimited{r.value}; }
    Fault operator()(const SourceError::Uncertain&) const { return ServerRefused{}; }
    Fault operator()(const SourceError::NotSent&) const { return Offline{}; }
  };
  return std::visit(Convert{}, error.v);
}

std::string Fault::code() const {
  return std::visit(
      [](const auto& kind) -> std::string {
        using K = std::decay_t<decltype(kind)>;
        if constexpr (std::is_same_v<K, Provider>) {
          return kind.value.reason.str();
        } else {
          std::string code(K::tag);
          code[0] = static_cast<char>(code[0] - 'A' + 'a');
          return code;
        }
      },
      v);
}

std::string Fault::message() const {
  struct Text {
    std::string operator()(const Provider& p) const { return p.value.message(); }
    std::string operator()(const Busy&) const { return "This profile is open in another writer."; }
    std::string operator()(const Offline&) const { return "The mail server cannot be reached."; }
    std::string operator()(const AuthRequired&) const {
      return "Sign-in is required; check your credentials or authorise the account again.";
    }
    std::string operator()(const Certificate&) const {
      return "A verified TLS connection could not be established.";
    }
    std::string operator()(const ServerRefused&) const {
      return "The mail server refused the request.";
    }
    std::string operator()(const Credentials&) const {
      return "The credential store is unavailable.";
    }
    std::string operator()(const RateLimited& r) const {
      return "The provider asked Tovra to retry after " + std::to_string(r.value) + " seconds.";
    }
    std::string operator()(const ReadOnly&) const {
      return "This action is unavailable for a read-only account.";
    }
    std::string operator()(const Stale&) const {
      return "The mailbox changed. Refresh and try again.";
    }
    std::string operator()(const Invalid&) const { return "The command or target is invalid."; }
    std::string operator()(const Storage&) const {
      if (state::DISK_FULL.load()) {
        return "The disk is full: Tovra can't save mail until some space is freed.";
      }
      return "The local database could not complete the request.";
    }
    std::string operator()(const Full&) const {
      return "The engine is at capacity. Retry on a later frame.";
    }
    std::string operator()(const Closed&) const { return "The engine stopped."; }
  };
  return std::visit(Text{}, v);
}

std::ostream& operator<<(std::ostream& os, const Fault& f) {
  return os << f.message();
}

}  // namespace orvel_api::fault
