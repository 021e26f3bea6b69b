#include "orvel_server/feedback.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <sstream>

#include "orvel_engine/log.hpp"
#include "orvel_platform/platform.hpp"
#include "orvel_text/utf8.hpp"

namespace orvel_server::feedback {
namespace {

bool blank(std::string_view s) { return s.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos; }

std::string_view trim(std::string_view s) {
  const auto* ws = " \t\r\n\f\v";
  auto a = s.find_first_not_of(ws);
  if (a == std::string_view::npos) return {};
  auto b = s.find_last_not_of(ws);
  return s.substr(a, b - a + 1);
}

// Splits at LF, dropping a CR before it; a final LF ends the last line.
std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    auto nl = text.find('\n');
    auto line = text.substr(0, nl);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.emplace_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

// The last kLogTail bytes of the file, and whether reading began after its
// start; none when it cannot be read.
std::optional<std::pair<std::string, bool>> tail(const std::filesystem::path& file) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  off_t size = ::fstat(fd, &st) == 0 ? st.st_size : 0;
  off_t start = size > static_cast<off_t>(kLogTail) ? size - static_cast<off_t>(kLogTail) : 0;
  std::optional<std::pair<std::string, bool>> out;
  if (::lseek(fd, start, SEEK_SET) == start) {
    std::string bytes(kLogTail, '\0');
    std::size_t got = 0;
    bool failed = false;
    while (got < bytes.size()) {
      auto n = ::read(fd, bytes.data() + got, bytes.size() - got);
      if (n < 0) {
        failed = true;
        break;
      }
      if (n == 0) break;
      got += static_cast<std::size_t>(n);
    }
    if (!failed) {
      bytes.resize(got);
      out.emplace(std::move(bytes), start != 0);
    }
  }
  ::close(fd);
  return out;
}

}  // namespace

std::string chip_from(std::optional<std::string_view> cpuinfo) {
  std::string arch(kArch);
  if (!cpuinfo) return arch;
  for (const auto& line : split_lines(*cpuinfo)) {
    if (line.size() < 10 || !line.starts_with("model name")) continue;
    auto colon = line.find(':');
    if (colon == std::string::npos) return arch;
    auto value = trim(std::string_view(line).substr(colon + 1));
    if (value.empty()) return arch;
    return std::string(value) + " (" + arch + ")";
  }
  return arch;
}

const std::string& system() {
  static const std::string text = [] {
    auto v = orvel_platform::os_version();
    return blank(v) ? std::string("Linux") : v;
  }();
  return text;
}

const std::string& chip() {
  static const std::string text = [] {
    std::ifstream in("/proc/cpuinfo", std::ios::binary);
    if (!in) return chip_from(std::nullopt);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return chip_from(in.bad() ? std::nullopt : std::optional<std::string_view>(all));
  }();
  return text;
}

std::vector<std::string> log_lines(const std::filesystem::path& profile) {
  std::vector<std::string> lines;
  if (auto read = tail(profile / "service.log")) {
    std::string text;
    orvel_text::append_lossy_utf8(text, read->first);
    lines = split_lines(text);
    if (read->second && !lines.empty()) lines.erase(lines.begin());
  }
  if (!orvel_engine::log::mirrored()) {
    for (const auto& entry : orvel_engine::log::recent_log()) {
      std::string line = "orvel-engine: ";
      line.append(entry.label).append(": ").append(entry.detail);
      lines.push_back(std::move(line));
    }
  }
  return lines;
}

orvel_api::feedback::Facts facts(const std::filesystem::path& profile, std::string version, std::string theme,
                                 std::optional<std::vector<orvel_api::feedback::AccountPair>> accounts) {
  orvel_api::feedback::Facts f;
  f.version = std::move(version);
  f.system = system();
  f.chip = chip();
  f.theme = std::move(theme);
  f.log = log_lines(profile);
  f.accounts = std::move(accounts);
  return f;
}

}  // namespace orvel_server::feedback
