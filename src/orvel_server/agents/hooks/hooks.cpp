#include "orvel_server/agents/hooks/hooks.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "orvel_core/json/json.hpp"
#include "orvel_core/unicode.hpp"
#include "orvel_platform/platform.hpp"
#include "orvel_text/space.hpp"
#include "orvel_text/utf8.hpp"

namespace orvel_server::agents::hooks {

namespace json = orvel_core::json;

namespace {

constexpr std::string_view kListForm = "hooks.json is a list of hooks: {\"hooks\":[\u2026]}.";

bool blank(std::string_view text) { return orvel_text::trim_white_space(text).empty(); }

bool shown_escaped(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0xAD || (c >= 0x200B && c <= 0x200F) ||
         c == 0x2028 || c == 0x2029 || (c >= 0x202A && c <= 0x202E) || (c >= 0x2060 && c <= 0x2064) ||
         c == 0xFEFF;
}

std::string_view kind_word(const json::Value& v) {
  if (v.is_null()) return "null";
  if (v.is_bool()) return "a boolean";
  if (v.is_number()) return "a number";
  if (v.is_string()) return "a string";
  if (v.is_array()) return "an array";
  return "an object";
}

orvel_core::Result<When, std::string> read_when(const json::Value& value) {
  if (!value.is_object()) return orvel_core::Err("\"when\" must be an object, not " + std::string(kind_word(value)));
  When when;
  for (const auto& field : value.as_object()) {
    const json::Value& v = field.value;
    std::optional<std::string>* text = field.key == "from"     ? &when.from
                                       : field.key == "label"  ? &when.label
                                       : field.key == "search" ? &when.search
                                                               : nullptr;
    if (text != nullptr) {
      if (v.is_null()) continue;
      if (!v.is_string())
        return orvel_core::Err("\"" + std::string(field.key) + "\" must be a string or null, not " +
                               std::string(kind_word(v)));
      *text = std::string(v.as_string());
    } else if (field.key == "important") {
      if (v.is_null()) continue;
      if (!v.is_bool()) return orvel_core::Err("\"important\" must be a boolean or null, not " + std::string(kind_word(v)));
      when.important = v.as_bool();
    } else {
      return orvel_core::Err("\"when\" has no \"" + std::string(field.key) +
                             "\"; it takes \"from\", \"label\", \"search\" and \"important\"");
    }
  }
  return when;
}

orvel_core::Result<Hook, std::string> read_hook(const json::Value& value) {
  if (!value.is_object()) return orvel_core::Err("a hook must be an object, not " + std::string(kind_word(value)));
  for (const auto& field : value.as_object())
    if (field.key != "name" && field.key != "when" && field.key != "run" && field.key != "off")
      return orvel_core::Err("a hook has no \"" + std::string(field.key) +
                             "\"; it takes \"name\", \"when\", \"run\" and \"off\"");
  Hook hook;
  const json::Value* name = value.find("name");
  if (name == nullptr) return orvel_core::Err(std::string("a hook needs \"name\""));
  if (!name->is_string()) return orvel_core::Err("\"name\" must be a string, not " + std::string(kind_word(*name)));
  hook.name = std::string(name->as_string());
  if (const json::Value* when = value.find("when")) {
    auto read = read_when(*when);
    if (!read) return orvel_core::Err(std::move(read.error()));
    hook.when = std::move(*read);
  }
  const json::Value* target = value.find("run");
  if (target == nullptr) return orvel_core::Err(std::string("a hook needs \"run\""));
  auto read = run::read_target(*target);
  if (!read) return orvel_core::Err("\"run\": " + read.error());
  hook.run = std::move(*read);
  if (const json::Value* off = value.find("off")) {
    if (!off->is_bool()) return orvel_core::Err("\"off\" must be a boolean, not " + std::string(kind_word(*off)));
    hook.off = off->as_bool();
  }
  return hook;
}

void pretty_into(std::string& out, const json::Value& value, std::size_t depth) {
  const std::string inner(2 * (depth + 1), ' ');
  const std::string outer(2 * depth, ' ');
  if (value.is_array()) {
    const auto items = value.as_array();
    if (items.empty()) {
      out += "[]";
      return;
    }
    out += "[\n";
    for (std::size_t i = 0; i < items.size(); ++i) {
      out += inner;
      pretty_into(out, items[i], depth + 1);
      out += i + 1 < items.size() ? ",\n" : "\n";
    }
    out += outer + "]";
    return;
  }
  if (value.is_object()) {
    const auto fields = value.as_object();
    if (fields.empty()) {
      out += "{}";
      return;
    }
    out += "{\n";
    for (std::size_t i = 0; i < fields.size(); ++i) {
      out += inner;
      out += json::to_text(json::Value(fields[i].key));
      out += ": ";
      pretty_into(out, fields[i].value, depth + 1);
      out += i + 1 < fields.size() ? ",\n" : "\n";
    }
    out += outer + "}";
    return;
  }
  out += json::to_text(value);
}

std::string lowered(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    const auto d = orvel_text::decode(text, i);
    i += d.len;
    orvel_text::append_utf8(out, orvel_core::unicode::to_lower(d.c));
  }
  return out;
}

}  // namespace

std::string quoted(std::string_view name) {
  std::string out = "\"";
  for (std::size_t i = 0; i < name.size();) {
    const auto d = orvel_text::decode(name, i);
    const std::string_view raw = name.substr(i, d.len);
    i += d.len;
    switch (d.c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\t': out += "\\t"; continue;
      case '\r': out += "\\r"; continue;
      case '\n': out += "\\n"; continue;
      case 0: out += "\\0"; continue;
      default: break;
    }
    if (shown_escaped(d.c)) {
      char hex[16];
      std::snprintf(hex, sizeof hex, "\\u{%x}", static_cast<unsigned>(d.c));
      out += hex;
    } else {
      out.append(raw);
    }
  }
  out += "\"";
  return out;
}

json::Value to_value(const When& when) {
  json::Object fields;
  if (when.from) fields.push_back({"from", json::Value(*when.from)});
  if (when.label) fields.push_back({"label", json::Value(*when.label)});
  if (when.search) fields.push_back({"search", json::Value(*when.search)});
  if (when.important) fields.push_back({"important", json::Value(*when.important)});
  return json::Value(fields);
}

json::Value to_value(const Hook& hook) {
  return json::Value(json::Object{{"name", json::Value(hook.name)},
                                  {"when", to_value(hook.when)},
                                  {"run", run::to_value(hook.run)},
                                  {"off", json::Value(hook.off)}});
}

std::string label_of(std::size_t position, const json::Value& element) {
  std::string label = "Hook " + std::to_string(position);
  const json::Value* name = element.is_object() ? element.find("name") : nullptr;
  if (name != nullptr && name->is_string() && !blank(name->as_string()))
    label += " (" + quoted(orvel_text::trim_white_space(name->as_string())) + ")";
  return label;
}

orvel_core::Result<std::vector<Hook>, std::string> parse(const json::Value& value) {
  if (!value.is_object()) return orvel_core::Err(std::string(kListForm));
  for (const auto& field : value.as_object())
    if (field.key != "hooks")
      return orvel_core::Err("hooks.json has no \"" + std::string(field.key) + "\"; it takes \"hooks\".");
  const json::Value* list = value.find("hooks");
  if (list == nullptr || !list->is_array()) return orvel_core::Err(std::string(kListForm));
  std::vector<Hook> out;
  std::size_t position = 0;
  for (const auto& element : list->as_array()) {
    ++position;
    const std::string label = label_of(position, element);
    if (position > 50) return orvel_core::Err(label + ": Only 50 hooks can run.");
    auto hook = read_hook(element);
    if (!hook) return orvel_core::Err(label + ": " + hook.error() + ".");
    if (blank(hook->name) || orvel_text::count_chars(hook->name) > 80)
      return orvel_core::Err(label + ": A hook's name must be 1 to 80 characters.");
    for (const auto& earlier : out)
      if (earlier.name == hook->name)
        return orvel_core::Err(label + ": A hook's name must be different from every other hook's.");
    const std::pair<std::string_view, const std::optional<std::string>*> texts[] = {
        {"from", &hook->when.from}, {"label", &hook->when.label}, {"search", &hook->when.search}};
    for (const auto& [field, text] : texts)
      if (*text && blank(**text)) return orvel_core::Err(label + ": \"" + std::string(field) + "\" can't be empty.");
    if (auto problem = run::check(hook->run)) return orvel_core::Err(label + ": " + *problem);
    out.push_back(std::move(*hook));
  }
  return out;
}

std::optional<std::string> read_whole(const std::filesystem::path& path, bool& missing) {
  missing = false;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    missing = errno == ENOENT;
    return std::nullopt;
  }
  std::string text;
  char chunk[8192];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return std::nullopt;
    }
    text.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

Loaded load(const std::filesystem::path& profile) {
  bool missing = false;
  auto text = read_whole(profile / "hooks.json", missing);
  if (!text) {
    if (missing) return {};
    return {{}, std::string("hooks.json couldn't be read.")};
  }
  auto value = json::parse(*text);
  if (!value) return {{}, "hooks.json isn't valid: " + value.error().text() + "."};
  auto hooks = parse(*value);
  if (!hooks) return {{}, std::move(hooks.error())};
  return {std::move(*hooks), std::nullopt};
}

std::string pretty(const json::Value& value) {
  std::string out;
  pretty_into(out, value, 0);
  return out;
}

std::string file_text(const std::vector<Hook>& hooks) {
  json::Array list;
  for (const auto& hook : hooks) list.push_back(to_value(hook));
  return pretty(json::Value(json::Object{{"hooks", json::Value(list)}}));
}

orvel_core::Result<void, std::error_code> write(const std::filesystem::path& path, std::string_view bytes) {
  auto temp = path;
  temp.replace_extension("tmp");
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return orvel_core::Err(std::error_code(errno, std::generic_category()));
  auto fail = [fd] {
    const int e = errno;
    ::close(fd);
    return orvel_core::Err(std::error_code(e, std::generic_category()));
  };
  // A temporary file left by someone else keeps its mode through O_TRUNC.
  if (::fchmod(fd, 0600) != 0) return fail();
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail();
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) return fail();
  if (::close(fd) != 0) return orvel_core::Err(std::error_code(errno, std::generic_category()));
  return orvel_platform::atomic_replace(temp, path);
}

bool from_matches(std::string_view from, const std::optional<std::string>& address) {
  if (!address) return false;
  const std::string want = lowered(orvel_text::trim_white_space(from));
  const std::string have = lowered(orvel_text::trim_white_space(*address));
  if (want.starts_with('@')) {
    const auto at = have.rfind('@');
    if (at == std::string::npos) return false;
    return have.substr(at + 1) == want.substr(1);
  }
  return want == have;
}

std::string told(const Hook& hook, const Firing& firing) {
  const std::string sender = firing.address ? firing.from + " <" + *firing.address + ">" : firing.from;
  std::string message = "New mail in Tovra from " + sender + ": \"" + firing.subject + "\"\n" + firing.preview +
                        "\n\nConversation " + firing.conversation + ". Read it with Tovra's read_conversation tool.";
  if (const auto* session = std::get_if<run::MorvaneTarget>(&hook.run.v))
    if (session->prompt && !blank(*session->prompt)) return *session->prompt + "\n\n" + message;
  return message;
}

}  // namespace orvel_server::agents::hooks
