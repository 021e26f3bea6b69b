#include "orvelctl/accounts/plan.hpp"

#include <fstream>
#include <optional>
#include <sstream>
#include <vector>

#include "orvel_store/inventory.hpp"
#include "orvel_store/store.hpp"
#include "orvel_text/space.hpp"

namespace orvelctl::plan {

namespace {

namespace fs = std::filesystem;

constexpr std::int32_t kCurrent = orvel_store::kSchemaVersion;  // 25
constexpr std::int32_t kOldestAfter = 24;
constexpr std::string_view kClientSuffix = ".apps.googleusercontent.com";
constexpr std::string_view kTokenEndpoint = "https://oauth2.googleapis.com/token";

std::string service() { return std::string(ORVEL_APP_ID) + ".imap"; }

const char* bool_text(bool b) { return b ? "true" : "false"; }

template <class T, class F>
std::string list(const std::vector<T>& items, F&& text) {
  std::string out = std::to_string(items.size()) + " ";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ',';
    out += text(items[i]);
  }
  return out;
}

using orvel_text::trim_white_space;

// Digits, a "-" at position 6 or later, 27 or more characters after it, and
// Google's suffix for installed applications' clients at the end.
bool google_client_id(std::string_view id) {
  const std::size_t dash = id.find('-');
  if (dash == std::string_view::npos || dash < 6) return false;
  for (char c : id.substr(0, dash))
    if (c < '0' || c > '9') return false;
  return id.size() - dash - 1 >= 27 && id.ends_with(kClientSuffix);
}

// The GOOGLE_CLIENT_ID value of a client configuration file; none when the
// file cannot be read or has no such line.
std::optional<std::string> configured_client(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  constexpr std::string_view kKey = "GOOGLE_CLIENT_ID=";
  for (std::string line; std::getline(in, line);) {
    std::string_view l = trim_white_space(line);
    if (!l.starts_with(kKey)) continue;
    l = trim_white_space(l.substr(kKey.size()));
    while (l.starts_with('"')) l.remove_prefix(1);
    while (l.ends_with('"')) l.remove_suffix(1);
    return std::string(l);
  }
  return std::nullopt;
}

void adoption_steps(const orvel_store::plan::Plan& p, const orvel_store::plan::PlanGoogle& g,
                    const std::string& client, std::ostream& out) {
  const std::string location =
      p.test_profile ? "a private file in the profile (test profile)" : "keychain service=" + service();
  const std::string project = client.substr(0, client.find('-'));
  out << "  adoption, with the app's start (automatic sync on), keychain prompts off throughout:\n";
  out << "    1. reads " << location << " account=" << g.credential
      << " (its sign-in); if the keyring would ask: held keychainWouldAsk, nothing written\n";
  const orvel_store::plan::PlanClient* same = nullptr;
  for (const auto& c : p.clients)
    if (c.project == project && (!c.client_id || *c.client_id == client)) {
      same = &c;
      break;
    }
  if (same) {
    out << "    2. joins the named client \"" << same->name << "\" already here (its item account="
        << same->credential << "); nothing written\n";
  } else {
    out << "    2. writes " << location << " account=<new random UUID> with the file's text (client "
        << hint(client) << "), reads it back, names it \"Google project " << project << "\"\n";
  }
  out << "    3. one token refresh with it at "
      << (p.test_profile ? std::string_view("the look-alike") : kTokenEndpoint)
      << "; the account keeps " << g.config_path << " until that works\n";
  out << "    4. on success the account names the client; on failure the client and its item are "
         "removed again, held with the reason, tried at the next start\n";
  out << "  never changed or removed: the file, and the sign-in item account=" << g.credential << '\n';
}

void google_account(const orvel_store::plan::Plan& p, const orvel_store::plan::PlanGoogle& g,
                    std::ostream& out) {
  out << "google account=" << g.name << " id=" << g.account << '\n';
  out << "  sign-in: keychain service=" << service() << " account=" << g.credential
      << " (its refresh token)\n";
  const std::string_view config = g.config_path;
  if (config.starts_with("client:")) {
    const std::string_view key = config.substr(7);
    const orvel_store::plan::PlanClient* found = nullptr;
    for (const auto& c : p.clients)
      if (c.id == key) found = &c;
    out << "  client: named \"" << (found ? found->name : "?") << "\": nothing to adopt\n";
    if (found)
      out << "  reads keychain service=" << service() << " account=" << found->credential
          << " (the client) at its first refresh\n";
    return;
  }
  if (config == "builtin:google") {
    out << "  client: the one Tovra carries: nothing to adopt\n";
    return;
  }
  out << "  client: configuration file " << config << '\n';
  if (g.needs_auth) {
    out << "  adoption: none until the account signs in again (it needs to)\n";
    return;
  }
  if (g.adoption)
    out << "  adoption so far: state=" << g.adoption->state
        << " reason=" << g.adoption->reason.value_or("-") << " tries=" << g.adoption->tries << '\n';
  const auto client = configured_client(g.config_path);
  if (!client) {
    out << "  adoption: held (configUnreadable or configNotClient): the account goes on with the "
           "file as it is\n";
  } else if (!google_client_id(*client)) {
    out << "  adoption: held (configNotClient): GOOGLE_CLIENT_ID isn't a Google client ID\n";
  } else if (p.test_profile != g.api_base.has_value()) {
    out << "  adoption: held (noCredentialHost): a test copy of a real profile; nothing is written\n";
  } else {
    adoption_steps(p, g, *client, out);
  }
}

}  // namespace

std::string hint(std::string_view id) {
  const std::string project =
      google_client_id(id) ? std::string(id.substr(0, id.find('-'))) : std::string("?");
  while (id.ends_with(kClientSuffix)) id.remove_suffix(kClientSuffix.size());
  const std::size_t dash = id.find('-');
  const std::string_view random = dash == std::string_view::npos ? std::string_view() : id.substr(dash + 1);
  const std::string_view first = random.substr(0, 4);
  const std::string_view last = random.size() >= 5 ? random.substr(random.size() - 4) : random;
  return project + "-" + std::string(first) + "\u2026" + std::string(last);
}

orvel_core::Result<void, std::string> print(const fs::path& dir, std::ostream& out) {
  auto inventory = orvel_store::plan::plan(dir);
  if (!inventory) return orvel_core::Err(inventory.error().message());
  const auto& p = *inventory;
  out << "first-launch-plan profile=" << dir.string() << '\n';
  if (!p.schema) {
    out << "no profile here: the next start makes a new one (schema " << kCurrent << ")\n";
    return {};
  }
  const std::int32_t from = p.schema->user_version;
  out << "schema from=" << from << " to=" << (from >= kCurrent + 1 ? from : kCurrent)
      << " oldest_reader_before="
      << (p.schema->min_reader ? std::to_string(*p.schema->min_reader) : std::string("-"))
      << " oldest_reader_after=" << kOldestAfter << '\n';
  if (from > kCurrent) {
    out << "this build is older than the profile (schema " << from
        << "): it refuses to open it; nothing happens\n";
    return {};
  }
  if (from < kCurrent)
    out << "after it, builds older than schema " << kOldestAfter
        << " refuse this profile: keep the install's backup to go back\n";
  out << "last_opened_by="
      << p.last_opened_by.value_or("not recorded (builds before engine round 10 don't say)") << '\n';
  if (from != kCurrent && from >= 3)
    out << "schema " << from << " was written by an engine round-" << from
        << " era build (development builds included): its migrations to " << kCurrent
        << " run first\n";
  out << "test_profile=" << bool_text(p.test_profile)
      << " (true: secrets in private files, never the keychain)\n";
  const auto same = [](const std::string& s) { return s; };
  out << "tables_added=" << list(p.tables_added, same) << '\n';
  out << "columns_added="
      << list(p.columns_added, [](const auto& c) { return c.first + "." + c.second; }) << '\n';
  out << "tables_dropped=" << list(p.tables_dropped, same) << '\n';
  for (const auto& g : p.google) google_account(p, g, out);
  for (const auto& [name, handle] : p.imap)
    out << "imap account=" << name << ": reads keychain service=" << service() << " account=" << handle
        << " (its password) when it syncs; nothing written\n";
  if (p.unfinished.empty()) {
    out << "unfinished sign-ins: none\n";
  } else {
    std::string joined;
    for (const auto& h : p.unfinished) joined += (joined.empty() ? "" : ",") + h;
    out << "unfinished sign-ins: removes keychain service=" << service() << " accounts=" << joined
        << " (prompts off; one that won't go is kept)\n";
  }
  out << "sync, as before: each account's sign-in item is read at its first refresh with prompts "
         "allowed; an item an older build or orvelctl made may ask once (to unlock the keyring)\n";
  return {};
}

}  // namespace orvelctl::plan
