#include "source_imap/common.hpp"

#include "orvel_source/reasons.hpp"

namespace source_imap {

orvel_source::SourceError reply_problem(std::string_view command, std::string_view item) {
  std::string place(command);
  place += ": ";
  place += item;
  return orvel_source::SourceError::Provider{orvel_source::client_failure_at(
      orvel_source::FailureKind::InvalidResponse, orvel_source::reasons::kInvalidResponse, place)};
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
