#include "orvel_engine/api.hpp"

#include <openssl/evp.h>

#include <charconv>
#include <fstream>
#include <iterator>
#include <system_error>

#include "orvel_api/path.hpp"
#include "orvel_api/state.hpp"
#include "orvel_core/task/guarded.hpp"
#include "orvel_engine/log.hpp"
#include "orvel_store/salvage.hpp"
#include "orvel_store/space.hpp"
#include "orvel_store/store.hpp"

namespace orvel_engine::api {

static_assert(kSupportedSchema == orvel_store::kSchemaVersion);

namespace {

struct Profile {
  std::optional<std::filesystem::path> dir;
  std::optional<std::string> copy_of;
};

// Process-wide: the damage hook reads it from any thread.
orvel_core::task::Guarded<Profile>& shared() {
  static orvel_core::task::Guarded<Profile> s;
  return s;
}

// A decimal signed 64-bit number: an optional sign, then digits only.
std::optional<std::int64_t> decimal_i64(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  for (char ch : digits) {
    if (ch < '0' || ch > '9') return std::nullopt;
  }
  // from_chars takes a minus sign but not a plus.
  if (text.front() == '+') text.remove_prefix(1);
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

void set_profile_dir(std::optional<std::filesystem::path> dir) {
  shared().lock()->dir = std::move(dir);
}

std::optional<std::filesystem::path> profile_dir() {
  return shared().lock()->dir;
}

void set_profile_copy(std::optional<std::string> copy_of) {
  shared().lock()->copy_of = std::move(copy_of);
}

std::optional<std::string> profile_copy() {
  return shared().lock()->copy_of;
}

void write_check_marker() noexcept {
  try {
    auto profile = shared().lock();
    if (!profile->dir) return;
    const auto path = *profile->dir / "check-on-open";
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) {
      std::error_code ec(errno, std::generic_category());
      log::note("marker not written", ec.message());
    }
  } catch (...) {
    // Called from the damage hook on any thread: nothing may escape.
  }
}

CheckOutcome check_profile(const std::filesystem::path& profile) {
  auto info = orvel_store::schema_info(profile);
  // Whatever kept the facts from being read, the file is no database of ours.
  if (!info) return {CheckOutcome::NotAStore{}};
  if (!*info) return {CheckOutcome::NoStore{}};
  const auto& facts = **info;
  if (orvel_store::readable(facts.user_version, facts.min_reader))
    return {CheckOutcome::Readable{facts.user_version}};
  if (facts.user_version > kSupportedSchema)
    return {CheckOutcome::Newer{facts.user_version, kSupportedSchema}};
  return {CheckOutcome::NotAStore{}};
}

std::optional<orvel_api::profile::StartFailure> start_failure(const std::filesystem::path& profile) {
  using orvel_api::profile::StartFailure;
  std::error_code ec;
  // A full disk comes first: no repair or check could be written there anyway.
  if (orvel_api::state::DISK_FULL.load() ||
      (std::filesystem::is_directory(profile, ec) && !orvel_store::space_probe(profile)))
    return StartFailure{StartFailure::DiskFull{}};
  if (auto kind = orvel_store::salvage::failed(profile))
    return StartFailure{StartFailure::Unrepairable{std::move(*kind)}};
  auto outcome = check_profile(profile);
  if (const auto* newer = std::get_if<CheckOutcome::Newer>(&outcome.v))
    return StartFailure{StartFailure::NewerVersion{newer->version, newer->supported}};
  if (std::holds_alternative<CheckOutcome::NotAStore>(outcome.v))
    return StartFailure{StartFailure::NotAStore{}};
  return std::nullopt;
}

orvel_api::profile::ProfileFacts profile_facts(const std::filesystem::path& profile) {
  orvel_api::profile::ProfileFacts facts;
  if (auto count = orvel_store::account_count(profile); count && *count > 0)
    facts.accounts = static_cast<std::uint64_t>(*count);
  facts.failed_sign_in = read_failed_sign_in(profile);
  return facts;
}

std::optional<orvel_api::profile::FailedSignIn> read_failed_sign_in(
    const std::filesystem::path& profile) {
  std::ifstream in(profile / "sign-in-failed", std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad() || !orvel_api::path::valid_utf8(text)) return std::nullopt;

  std::vector<std::string_view> lines;
  std::string_view rest = text;
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    if (!line.empty() && line.back() == '\r' && nl != std::string_view::npos) line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  if (lines.size() < 3) return std::nullopt;
  auto at_ms = decimal_i64(lines[0]);
  if (!at_ms) return std::nullopt;
  orvel_api::profile::FailedSignIn out;
  out.at_ms = *at_ms;
  out.kind = std::string(lines[1]);
  out.fault = std::string(lines[2]);
  if (lines.size() > 3) out.words = std::string(lines[3]);
  return out;
}

std::vector<orvel_api::accounts::StepDifference> step_from(
    std::span<const StepRow> rows, const std::map<std::string, std::string, std::less<>>& names) {
  std::vector<orvel_api::accounts::StepDifference> out;
  out.reserve(rows.size());
  for (const auto& row : rows) {
    orvel_api::accounts::StepDifference d;
    auto named = names.find(row.place);
    d.place = named != names.end() ? named->second : row.place;
    d.provider = {row.provider_total, row.provider_unread};
    d.here = {row.local_total, row.local_unread};
    d.unit = orvel_domain::statics::keep(row.conversations ? "conversations" : "messages");
    out.push_back(std::move(d));
  }
  return out;
}

std::string sha256_hex(std::span<const std::uint8_t> bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (unsigned int i = 0; i < size; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0xf]);
  }
  return out;
}

}  // namespace orvel_engine::api
