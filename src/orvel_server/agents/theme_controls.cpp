#include "orvel_server/agents/theme_controls.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <mutex>
#include <sstream>

#include "orvel_core/json/json.hpp"
#include "orvel_core/settings.hpp"
#include "orvel_text/utf8.hpp"
#include "orvel_platform/platform.hpp"
#include "orvel_server/agents/call.hpp"

namespace orvel_server::agents::theme_controls {

namespace json = orvel_core::json;
namespace themes = orvel_core::themes;
namespace fs = std::filesystem;
using orvel_core::Err;

namespace {

constexpr std::string_view kBadName = "its name must be lowercase letters, digits and dashes, and not slate or morvane";

std::string id_of(std::string_view name) {
  while (name.size() >= 5 && name.ends_with(".json")) name.remove_suffix(5);
  return std::string(name);
}

bool utf8(std::string_view text) { return orvel_text::valid_utf8(text); }

std::string path_text(const fs::path& path) {
  std::string out;
  orvel_text::append_lossy_utf8(out, path.native());
  return out;
}

void indent_into(std::string& out, const json::Value& value, int depth) {
  const std::string pad(static_cast<std::size_t>(depth + 1) * 2, ' ');
  const std::string close(static_cast<std::size_t>(depth) * 2, ' ');
  if (value.is_object()) {
    const auto fields = value.as_object();
    if (fields.empty()) {
      out += "{}";
      return;
    }
    out += "{\n";
    bool first = true;
    for (const auto& f : fields) {
      if (!first) out += ",\n";
      first = false;
      out += pad;
      out += json::to_text(json::Value(f.key));
      out += ": ";
      indent_into(out, f.value, depth + 1);
    }
    out += "\n" + close + "}";
    return;
  }
  if (value.is_array()) {
    const auto items = value.as_array();
    if (items.empty()) {
      out += "[]";
      return;
    }
    out += "[\n";
    bool first = true;
    for (const auto& item : items) {
      if (!first) out += ",\n";
      first = false;
      out += pad;
      indent_into(out, item, depth + 1);
    }
    out += "\n" + close + "]";
    return;
  }
  out += json::to_text(value);
}

}  // namespace

std::string indented(const json::Value& value) {
  std::string out;
  indent_into(out, value, 0);
  return out;
}

std::vector<std::string> json_files(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return names;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code kind;
    if (!it->is_regular_file(kind) || kind || it->is_symlink(kind)) continue;
    std::string name = it->path().filename().native();
    if (name.size() < 5 || !name.ends_with(".json") || !utf8(name)) continue;
    names.push_back(std::move(name));
  }
  std::sort(names.begin(), names.end());
  return names;
}

orvel_core::Result<themes::ThemeFile, std::string> read_file(const fs::path& path) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  if (ec) return Err(std::string("Tovra couldn't read it."));
  if (size > themes::kMaxFileBytes) return Err(std::string("larger than 64 KB."));
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  if (!in || !utf8(text.view())) return Err(std::string("Tovra couldn't read it as UTF-8 text."));
  return themes::read(text.view());
}

orvel_core::Result<themes::ThemeFile, std::string> load(const fs::path& folder, std::string_view id) {
  if (!themes::valid_id(id)) return Err(std::string(kBadName));
  return read_file(folder / (std::string(id) + ".json"));
}

orvel_core::Result<void, std::error_code> save(const fs::path& folder, const fs::path& path, std::string_view bytes) {
  // Installs of one id share one temporary file: one save at a time, so two
  // never write into the same file at once.
  static std::mutex saving;
  const std::lock_guard hold(saving);
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) {
    if (auto made = orvel_platform::restrict_owner_dir(folder); !made) return Err(made.error());
  }
  fs::path temp = path;
  temp.replace_extension("json.tmp");
  auto failed = [&](int e) {
    ::unlink(temp.c_str());
    return Err(std::error_code(e, std::generic_category()));
  };
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return failed(errno);
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int e = errno;
      ::close(fd);
      return failed(e);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) {
    const int e = errno;
    ::close(fd);
    return failed(e);
  }
  if (::close(fd) != 0) return failed(errno);
  if (auto replaced = orvel_platform::atomic_replace(temp, path); !replaced) {
    ::unlink(temp.c_str());
    return Err(replaced.error());
  }
  return {};
}

json::Value list(const fs::path& folder, const json::Value& selected) {
  json::Array listed;
  for (auto builtin : {orvel_core::settings::Theme::Morvane, orvel_core::settings::Theme::Slate}) {
    const orvel_core::settings::Theme theme(builtin);
    listed.push_back(json::Value(json::Object{{"id", json::Value(theme.id())},
                                              {"name", json::Value(builtin == orvel_core::settings::Theme::Morvane
                                                                       ? "Morvane"
                                                                       : "Slate")},
                                              {"built_in", json::Value(true)},
                                              {"accent", json::Value("blue")}}));
  }
  std::vector<std::pair<std::string, json::Value>> own;
  json::Array problems;
  auto problem = [&](const std::string& file, std::string_view why) {
    problems.push_back(json::Value(json::Object{{"file", json::Value(file)}, {"why", json::Value(why)}}));
  };
  std::size_t counted = 0;
  for (const auto& name : json_files(folder)) {
    if (++counted > kMaxFiles) {
      problem(name, "more than 64 theme files; this one wasn't read.");
      continue;
    }
    const std::string id = id_of(name);
    if (!themes::valid_id(id)) {
      problem(name, kBadName);
      continue;
    }
    auto theme = read_file(folder / name);
    if (!theme) {
      problem(name, theme.error());
      continue;
    }
    own.emplace_back(id, json::Value(json::Object{{"id", json::Value(id)},
                                                  {"name", json::Value(theme->name)},
                                                  {"built_in", json::Value(false)},
                                                  {"extends", json::Value(theme->extends.id())},
                                                  {"accent", json::Value(orvel_core::settings::name(theme->accent))},
                                                  {"file", json::Value(name)}}));
  }
  std::stable_sort(own.begin(), own.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto& [id, entry] : own) listed.push_back(std::move(entry));
  return tools::ok(json::Value(json::Object{{"selected", selected},
                                            {"folder", json::Value(path_text(folder))},
                                            {"themes", json::Value(listed)},
                                            {"problems", json::Value(problems)}}));
}

json::Value install(const fs::path& folder, const json::Value& arguments) {
  const json::Value* given = arguments.is_object() ? arguments.find("id") : nullptr;
  const std::string id = given != nullptr && given->is_string() ? std::string(given->as_string()) : std::string();
  if (orvel_core::settings::Theme::from_id(id))
    return tools::refusal("\"" + id + "\" is a built-in theme's id; pick another. Nothing was written.");
  if (!themes::valid_id(id))
    return tools::refusal("A theme's id is lowercase letters, digits and dashes, at most 48. Nothing was written.");
  const json::Value* theme_arg = arguments.find("theme");
  const json::Value theme = theme_arg != nullptr ? *theme_arg : json::Value();
  auto raw = json::from_value<themes::Raw>(theme);
  if (!raw) return tools::refusal("The theme isn't valid: " + raw.error().text() + " Nothing was written.");
  auto checked = themes::check(*raw);
  if (!checked) return tools::refusal("The theme isn't valid: " + checked.error() + " Nothing was written.");
  std::string bytes = indented(theme);
  if (bytes.size() >= themes::kMaxFileBytes)
    return tools::refusal("The theme is larger than 64 KB. Nothing was written.");
  bytes += '\n';
  const std::string file = id + ".json";
  const fs::path path = folder / file;
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) {
    if (json_files(folder).size() >= kMaxFiles)
      return tools::refusal("The themes folder already holds 64 themes; remove one first. Nothing was written.");
  } else {
    const json::Value* replace = arguments.find("replace");
    if (replace == nullptr || !replace->is_bool() || !replace->as_bool())
      return tools::refusal(
          "A theme with that id is installed; set replace to true to replace it. Nothing was written.");
  }
  if (!save(folder, path, bytes)) return tools::refusal("Tovra couldn't save the theme in its themes folder.");
  return tools::ok(json::Value(
      json::Object{{"id", json::Value(id)}, {"name", json::Value(checked->name)}, {"file", json::Value(file)}}));
}

}  // namespace orvel_server::agents::theme_controls
