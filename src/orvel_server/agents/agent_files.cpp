#include "orvel_server/agents/agent_files.hpp"

#include "orvel_core/task/runtime.hpp"
#include "orvel_core/themes.hpp"
#include "orvel_platform/platform.hpp"
#include "orvel_text/utf8.hpp"

namespace orvel_server::agents::agent_files {

namespace fs = std::filesystem;
using orvel_core::Err;

namespace {

constexpr std::size_t kLongestPath = 1024;

std::string shown(const fs::path& path) {
  std::string out;
  orvel_text::append_lossy_utf8(out, path.native());
  return out;
}

std::string refused(const fs::path& folder) {
  return "Name a path inside Tovra's agent files folder, " + shown(folder) +
         ", relative to it and without \"..\".";
}

// Whether `path` is `base` or lies under it; both already resolved.
bool under(const fs::path& base, const fs::path& path) {
  auto b = base.begin();
  auto p = path.begin();
  for (; b != base.end(); ++b, ++p) {
    if (b->empty() && std::next(b) == base.end()) return true;  // a trailing separator
    if (p == path.end() || *b != *p) return false;
  }
  return true;
}

// The agents' folder itself, made when missing, with its links resolved.
orvel_core::Result<fs::path, std::string> base_of(const fs::path& folder) {
  std::error_code ec;
  if (!fs::is_directory(folder, ec))
    if (auto made = orvel_platform::restrict_owner_dir(folder); !made)
      return Err("Tovra couldn't make its agent files folder, " + shown(folder) + ".");
  auto resolved = fs::canonical(folder, ec);
  if (ec) return Err("Tovra couldn't open its agent files folder, " + shown(folder) + ".");
  return resolved;
}

}  // namespace

fs::path folder(const fs::path& profile) { return orvel_core::themes::folder(profile).parent_path() / "agent-files"; }

orvel_core::Result<fs::path, std::string> inside(const fs::path& folder, std::string_view relative) {
  if (relative.size() > kLongestPath || relative.find('\0') != std::string_view::npos || relative.starts_with('/'))
    return Err(refused(folder));
  fs::path out = folder;
  std::string_view rest = relative;
  while (!rest.empty()) {
    const auto slash = rest.find('/');
    const std::string_view part = rest.substr(0, slash);
    if (part.empty() || part == "." || part == "..") return Err(refused(folder));
    out /= std::string(part);
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
    if (rest.empty()) return Err(refused(folder));  // a trailing "/" names no file
  }
  return out;
}

orvel_core::Result<fs::path, std::string> existing_file(const fs::path& folder, std::string_view relative) {
  auto path = inside(folder, relative);
  if (!path) return Err(std::move(path).error());
  if (relative.empty()) return Err(refused(folder));
  auto base = base_of(folder);
  if (!base) return Err(std::move(base).error());
  std::error_code ec;
  const fs::path resolved = fs::canonical(*path, ec);
  if (ec || !fs::is_regular_file(resolved, ec))
    return Err("There is no file at " + std::string(relative) + " in Tovra's agent files folder, " + shown(folder) +
               ".");
  if (!under(*base, resolved)) return Err(refused(folder));
  return resolved;
}

orvel_core::Result<fs::path, std::string> made_folder(const fs::path& folder, std::string_view relative) {
  auto path = inside(folder, relative);
  if (!path) return Err(std::move(path).error());
  auto base = base_of(folder);
  if (!base) return Err(std::move(base).error());
  std::error_code ec;
  // Each part is checked as it is made, so a link in the middle cannot lead
  // the later parts outside.
  fs::path at = *base;
  std::string_view rest = relative;
  while (!rest.empty()) {
    const auto slash = rest.find('/');
    at /= std::string(rest.substr(0, slash));
    if (!fs::is_directory(at, ec)) {
      fs::create_directory(at, ec);
      if (ec) return Err("Tovra couldn't make the folder " + std::string(relative) + " in its agent files folder.");
      fs::permissions(at, fs::perms::owner_all, ec);
    }
    at = fs::canonical(at, ec);
    if (ec || !under(*base, at)) return Err(refused(folder));
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return at;
}

boost::asio::awaitable<orvel_core::Result<fs::path, std::string>> find(fs::path profile, std::string relative,
                                                                      Named named) {
  auto work = [base = folder(profile), relative = std::move(relative), named] {
    return named == Named::File ? existing_file(base, relative) : made_folder(base, relative);
  };
  orvel_core::Result<fs::path, std::string> found = Err(std::string("Tovra couldn't open its agent files folder."));
  try {
    found = co_await orvel_core::task::spawn_blocking(std::move(work));
  } catch (const std::exception&) {
  }
  co_return found;
}

}  // namespace orvel_server::agents::agent_files
