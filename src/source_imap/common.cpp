#include "source_imap/common.hpp"

#include "orvel_source/reasons.hpp"

#include <string>
#include <variant>

namespace source_imap {

orvel_source::SourceError reply_problem(std::string_view command, std::string_view item) {
  std::string place(command);
  place += ": ";
  place += item;
  return orvel_source::SourceError::Provider{orvel_source::client_failure_at(
      orvel_source::FailureKind::InvalidResponse, orvel_source::reasons::kInvalidResponse, place)};
}

namespace {

constexpr std::string_view kExamine = "IMAP EXAMINE";

}  // namespace

orvel_source::SourceError unopened_folder(orvel_source::SourceError error) {
  namespace os = orvel_source;
  if (std::holds_alternative<os::SourceError::Refused>(error.v))
    return os::SourceError::Provider{
        os::client_failure_at(os::FailureKind::Refused, "serverRefused", std::string(kExamine) + ": mailbox")};
  if (std::holds_alternative<os::SourceError::Protocol>(error.v)) return reply_problem(kExamine, "mailbox state");
  // A server that says it cannot open this one folder now (a broken
  // mailbox behind a proxy, a backend down for it) has said nothing of the
  // others. A BYE or a lost connection never reads as this.
  if (const auto* provider = std::get_if<os::SourceError::Provider>(&error.v);
      provider && provider->value.kind == os::FailureKind::Unavailable && !provider->value.at())
    return os::SourceError::Provider{os::client_failure_at(
        os::FailureKind::Unavailable, provider->value.reason, std::string(kExamine) + ": mailbox")};
  return error;
}

bool folder_unopened(const orvel_source::SourceError& error) {
  namespace os = orvel_source;
  const auto* provider = std::get_if<os::SourceError::Provider>(&error.v);
  if (!provider) return false;
  const os::ProviderFailure& f = provider->value;
  if (f.kind != os::FailureKind::Refused && f.kind != os::FailureKind::InvalidResponse &&
      f.kind != os::FailureKind::Unavailable)
    return false;
  const auto place = f.at();
  return place && place->starts_with(kExamine) && (place->size() == kExamine.size() || (*place)[kExamine.size()] == ':');
}

std::string uid_set(std::span<const uint32_t> uids) {
  std::string out;
  out.reserve(uids.size() * 11);
  for (std::size_t i = 0; i < uids.size(); ++i) {
    if (i != 0) out.push_back(',');
    out += std::to_string(uids[i]);
  }
  return out;
}

std::string joined(const std::vector<std::string>& words) {
  std::string out;
  for (const std::string& w : words) {
    if (!out.empty()) out += ' ';
    out += w;
  }
  return out;
}

}  // namespace source_imap
