#include "orvelctl/accounts/local_checks.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <vector>

#include "orvel_api/accounts_directory.hpp"
#include "orvel_api/profile.hpp"
#include "orvel_core/json/json.hpp"
#include "orvel_core/json/value.hpp"
#include "orvel_domain/hosts.hpp"
#include "orvel_engine/api.hpp"
#include "orvel_platform/secrets.hpp"
#include "orvel_source/domain.hpp"
#include "orvel_text/space.hpp"
#include "orvel_text/utf8.hpp"

extern char** environ;

namespace orvelctl::local_checks {

namespace secrets = orvel_platform::secrets;
using orvel_core::Err;
using orvel_core::json::debug_text;

namespace {

// A read failure names the file: the reason alone does not say which one.
orvel_core::Result<std::string, std::string> read_text(std::string_view path) {
  std::ifstream in{std::string(path), std::ios::binary};
  if (!in) return Err(std::string(path) + ": " + std::strerror(errno));
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return Err(std::string(path) + ": " + std::strerror(errno));
  std::string s = std::move(text).str();
  if (!orvel_text::valid_utf8(s)) return Err(std::string("stream did not contain valid UTF-8"));
  return s;
}

// The file's lines without their line ends ("\n" or "\r\n"); a final line
// end opens no further line.
std::vector<std::string_view> text_lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    out.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return out;
}

std::string_view trimmed(std::string_view s) { return orvel_text::trim_white_space(s); }

// One side of a vector: the word null is absent, else the text without its
// surrounding single quotes.
std::optional<std::string> vector_side(std::string_view side) {
  side = trimmed(side);
  if (side == "null") return std::nullopt;
  while (side.starts_with('\'')) side.remove_prefix(1);
  while (side.ends_with('\'')) side.remove_suffix(1);
  return std::string(side);
}

std::string lowered(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

Outcome credentials_backend(std::ostream& out) {
  auto present = secrets::linux_files::has_secret_service();
  if (!present) return orvel_core::Err(present.error().message);
  out << (*present ? "keyring" : "files") << '\n';
  return {};
}

Outcome credentials_file(const std::filesystem::path& dir, std::ostream& out) {
  if (auto r = secrets::linux_files::enable(dir); !r) return orvel_core::Err(r.error().message);
  out << "Private credential files enabled for this profile when no Secret Service is available.\n";
  return {};
}

Outcome psl_check(const std::filesystem::path&, Words words, std::ostream& out) {
  const auto [version, commit] = orvel_domain::version();
  out << "snapshot version=" << version << " commit=" << commit << '\n';
  ORVEL_TRY_ASSIGN(auto text, read_text(words[1]));
  std::uint64_t pass = 0, fail = 0;
  constexpr std::string_view kOpen = "checkPublicSuffix(", kClose = ");";
  for (std::string_view line : text_lines(text)) {
    line = trimmed(line);
    if (!line.starts_with(kOpen)) continue;
    while (line.starts_with(kOpen)) line.remove_prefix(kOpen.size());
    while (line.ends_with(kClose)) line.remove_suffix(kClose.size());
    const std::size_t comma = line.find(", ");
    if (comma == std::string_view::npos) continue;
    const auto host = vector_side(line.substr(0, comma));
    const auto expected = vector_side(line.substr(comma + 2));
    const std::optional<std::string> got =
        host ? orvel_source::domain::registrable(*host) : std::nullopt;
    std::optional<std::string> want;
    if (expected) {
      want = orvel_domain::ascii_host(*expected);
      if (!want) want = lowered(*expected);
    }
    if (got == want) {
      ++pass;
    } else {
      ++fail;
      out << "FAIL host=" << debug_text(host) << " want=" << debug_text(want)
          << " got=" << debug_text(got) << '\n';
    }
  }
  out << "vectors pass=" << pass << " fail=" << fail << '\n';
  return {};
}

Outcome parse_check(const std::filesystem::path&, Words words, std::ostream& out) {
  ORVEL_TRY_ASSIGN(auto text, read_text(words[1]));
  const auto lines = text_lines(text);
  for (std::size_t n = 0; n < lines.size(); ++n) {
    std::vector<std::string_view> fields;
    for (std::string_view rest = lines[n];;) {
      const std::size_t tab = rest.find('\t');
      fields.push_back(rest.substr(0, tab));
      if (tab == std::string_view::npos) break;
      rest.remove_prefix(tab + 1);
    }
    if (fields.size() != 5) return Err("line " + std::to_string(n) + ": five fields");
    std::uint16_t status = 0;
    {
      const std::string_view f = fields[1];
      std::uint32_t v = 0;
      bool ok = !f.empty() && f.size() <= 5;
      for (char c : f) {
        if (c < '0' || c > '9') ok = false;
        else v = v * 10 + static_cast<std::uint32_t>(c - '0');
      }
      if (ok && v <= 0xFFFF) status = static_cast<std::uint16_t>(v);
    }
    std::vector<std::uint8_t> body;
    const std::string_view hex = fields[4];
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
      const int hi = hex_digit(hex[i]), lo = hex_digit(hex[i + 1]);
      if (hi >= 0 && lo >= 0) body.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
    }
    const orvel_engine::api::TokenAsk ask{.want_modify = fields[2] == "1", .is_refresh = fields[3] == "1"};
    out << n << '\t' << orvel_engine::api::parse_check(fields[0], status, ask, body) << '\n';
  }
  return {};
}

Outcome one_click_check(const std::filesystem::path&, Words words, std::ostream& out) {
  const auto after = words.subspan(2);
  const bool test = std::find(after.begin(), after.end(), "--test") != after.end();
  out << orvel_engine::api::one_click_check(words[1], test) << '\n';
  return {};
}

Outcome profile_facts(const std::filesystem::path& dir, Words, std::ostream& out) {
  const auto facts = orvel_engine::api::profile_facts(dir);
  out << "accounts=" << facts.accounts << " failed_sign_in=";
  if (!facts.failed_sign_in) {
    out << "none";
  } else {
    const auto& f = *facts.failed_sign_in;
    out << f.kind << ' ' << f.fault << " at_ms=" << f.at_ms << " words=" << debug_text(f.words);
  }
  out << '\n';
  return {};
}

Outcome start_failure(const std::filesystem::path& dir, Words, std::ostream& out) {
  out << "start_failure=" << debug_text(orvel_engine::api::start_failure(dir)) << '\n';
  return {};
}

namespace {

// What `tailscale status --json` printed, when it ran and succeeded.
std::optional<std::string> tailscale_status() {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  char arg0[] = "tailscale", arg1[] = "status", arg2[] = "--json";
  char* argv[] = {arg0, arg1, arg2, nullptr};
  pid_t pid = -1;
  const int spawned = ::posix_spawnp(&pid, "tailscale", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  std::string text;
  if (spawned == 0) {
    char buf[4096];
    for (;;) {
      const ssize_t n = ::read(pipe_fds[0], buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      text.append(buf, static_cast<std::size_t>(n));
    }
  }
  ::close(pipe_fds[0]);
  if (spawned != 0) return std::nullopt;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return text;
}

bool host_label(std::string_view label) {
  if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
  for (char c : label)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  return true;
}

}  // namespace

std::optional<std::string> host_name(std::string_view text) {
  const std::string name = lowered(trimmed(text));
  if (name.size() > 253 || name == "localhost" || name.ends_with(".localhost")) return std::nullopt;
  std::size_t labels = 0;
  std::string_view last;
  for (std::string_view rest = name;;) {
    const std::size_t dot = rest.find('.');
    last = rest.substr(0, dot);
    if (!host_label(last)) return std::nullopt;
    ++labels;
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  if (labels < 2 || std::none_of(last.begin(), last.end(), [](char c) { return c >= 'a' && c <= 'z'; }))
    return std::nullopt;
  return name;
}

Outcome service_host(Words args, std::ostream& out) {
  if (args.size() == 3) {
    auto name = host_name(args[2]);
    if (!name) return Err(std::string("--host needs a DNS hostname, without a scheme or port"));
    out << *name << '\n';
    return {};
  }
  const auto status = tailscale_status();
  if (!status) return {};
  auto json = orvel_core::json::parse(*status);
  if (!json || !json->is_object()) return {};
  const auto* state = json->find("BackendState");
  const auto* self = json->find("Self");
  if (!state || !state->is_string() || state->as_string() != "Running" || !self || !self->is_object())
    return {};
  const auto* dns = self->find("DNSName");
  if (!dns || !dns->is_string()) return {};
  std::string_view name = dns->as_string();
  while (name.ends_with('.')) name.remove_suffix(1);
  if (auto normalised = host_name(name)) out << *normalised << '\n';
  return {};
}

}  // namespace orvelctl::local_checks
