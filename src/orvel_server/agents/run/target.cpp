#include "orvel_server/agents/run/target.hpp"

#include <openssl/evp.h>

#include <array>

#include "orvel_domain/web.hpp"
#include "orvel_text/space.hpp"
#include "orvel_text/utf8.hpp"

namespace orvel_server::agents::run {

namespace json = orvel_core::json;

namespace {

constexpr std::string_view kFullPath = "A command needs its program's full path first.";
constexpr std::string_view kUrlRule = "A URL must be http on this computer (127.0.0.1).";

std::string_view kind_name(json::ValueKind kind) {
  switch (kind) {
    case json::ValueKind::Null: return "null";
    case json::ValueKind::Bool: return "a boolean";
    case json::ValueKind::Unsigned:
    case json::ValueKind::Signed:
    case json::ValueKind::Double: return "a number";
    case json::ValueKind::String: return "a string";
    case json::ValueKind::Array: return "an array";
    case json::ValueKind::Object: return "an object";
  }
  return "a value";
}

orvel_core::Result<MorvaneTarget, std::string> read_session(const json::Value& body) {
  MorvaneTarget out;
  auto take_prompt = [&out](const json::Value& v) -> std::optional<std::string> {
    if (v.is_null()) return std::nullopt;
    if (!v.is_string()) return "\"prompt\" must be a string or null, not " + std::string(kind_name(v.kind()));
    out.prompt = std::string(v.as_string());
    return std::nullopt;
  };
  auto take_session = [&out](const json::Value& v) -> std::optional<std::string> {
    if (!v.is_string()) return "\"session\" must be a string, not " + std::string(kind_name(v.kind()));
    out.session = std::string(v.as_string());
    return std::nullopt;
  };
  if (body.is_array()) {
    const auto items = body.as_array();
    if (items.empty() || items.size() > 2)
      return orvel_core::Err(std::string("\"morvane\" as a list holds the session and maybe the prompt"));
    if (auto e = take_session(items[0])) return orvel_core::Err(std::move(*e));
    if (items.size() == 2)
      if (auto e = take_prompt(items[1])) return orvel_core::Err(std::move(*e));
    return out;
  }
  if (!body.is_object())
    return orvel_core::Err("\"morvane\" must be an object, not " + std::string(kind_name(body.kind())));
  bool session = false;
  for (const auto& field : body.as_object()) {
    if (field.key == "session") {
      if (auto e = take_session(field.value)) return orvel_core::Err(std::move(*e));
      session = true;
    } else if (field.key == "prompt") {
      if (auto e = take_prompt(field.value)) return orvel_core::Err(std::move(*e));
    } else {
      return orvel_core::Err("\"morvane\" has no field \"" + std::string(field.key) + "\"");
    }
  }
  if (!session) return orvel_core::Err(std::string("\"morvane\" needs \"session\""));
  return out;
}

std::optional<std::string> check_command(const std::vector<std::string>& parts) {
  if (parts.empty()) return std::string(kFullPath);
  if (parts.size() > 64) return std::string("A command has at most 64 parts.");
  for (const auto& part : parts)
    if (orvel_text::count_chars(part) > 4096) return std::string("A command's parts are at most 4096 characters.");
  if (parts.front().empty() || parts.front().front() != '/') return std::string(kFullPath);
  return std::nullopt;
}


std::optional<std::string> check_url(std::string_view text) {
  if (orvel_text::count_chars(text) > 2000) return std::string(kUrlRule);
  auto parsed = orvel_domain::parse_url(text);
  if (!parsed || parsed->scheme != "http" || names_a_user(text)) return std::string(kUrlRule);
  if (parsed->host != "127.0.0.1" && parsed->host != "[::1]") return std::string(kUrlRule);
  return std::nullopt;
}

bool session_id_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

std::optional<std::string> check_session(const MorvaneTarget& target) {
  const std::string& s = target.session;
  bool good = s == "new";
  if (!good && s.size() >= 4 && s.size() <= 128 && s.starts_with("ses")) {
    good = true;
    for (char c : s) good = good && session_id_char(c);
  }
  if (!good) return std::string("An Morvane session is its id (ses_\u2026) or \"new\".");
  if (target.prompt && orvel_text::count_chars(*target.prompt) > 4000)
    return std::string("An Morvane prompt is at most 4000 characters.");
  return std::nullopt;
}

}  // namespace

bool names_a_user(std::string_view text) {
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) return false;
  std::size_t start = colon + 1;
  while (start < text.size() && (text[start] == '/' || text[start] == '\\')) ++start;
  const std::size_t end = text.find_first_of("/\\?#", start);
  const std::string_view authority = text.substr(start, end == std::string_view::npos ? text.size() - start : end - start);
  const auto at = authority.rfind('@');
  if (at == std::string_view::npos) return false;
  const std::string_view user = authority.substr(0, at);
  return !user.empty() && user != ":";
}

json::Value to_value(const Target& target) {
  if (const auto* c = std::get_if<Target::Command>(&target.v)) {
    json::Array parts(c->parts.begin(), c->parts.end());
    return json::Value(json::Object{{"command", json::Value(parts)}});
  }
  if (const auto* u = std::get_if<Target::Url>(&target.v)) return json::Value(json::Object{{"url", json::Value(u->url)}});
  const auto& m = std::get<MorvaneTarget>(target.v);
  json::Value prompt = m.prompt ? json::Value(*m.prompt) : json::Value(nullptr);
  return json::Value(
      json::Object{{"morvane", json::Value(json::Object{{"session", json::Value(m.session)}, {"prompt", prompt}})}});
}

orvel_core::Result<Target, std::string> read_target(const json::Value& value) {
  if (!value.is_object())
    return orvel_core::Err("a target is an object with \"command\", \"url\" or \"morvane\", not " +
                           std::string(kind_name(value.kind())));
  const auto fields = value.as_object();
  if (fields.size() != 1)
    return orvel_core::Err(std::string("a target has exactly one of \"command\", \"url\" and \"morvane\""));
  const auto& field = fields.front();
  if (field.key == "command") {
    if (!field.value.is_array())
      return orvel_core::Err("\"command\" must be an array of strings, not " + std::string(kind_name(field.value.kind())));
    Target::Command command;
    for (const auto& part : field.value.as_array()) {
      if (!part.is_string()) return orvel_core::Err(std::string("\"command\" must be an array of strings"));
      command.parts.emplace_back(part.as_string());
    }
    return Target{std::move(command)};
  }
  if (field.key == "url") {
    if (!field.value.is_string())
      return orvel_core::Err("\"url\" must be a string, not " + std::string(kind_name(field.value.kind())));
    return Target{Target::Url{std::string(field.value.as_string())}};
  }
  if (field.key == "morvane") {
    auto session = read_session(field.value);
    if (!session) return orvel_core::Err(std::move(session.error()));
    return Target{std::move(*session)};
  }
  return orvel_core::Err("a target has no \"" + std::string(field.key) + "\"; it takes \"command\", \"url\" or \"morvane\"");
}

std::optional<std::string> check(const Target& target) {
  if (const auto* c = std::get_if<Target::Command>(&target.v)) return check_command(c->parts);
  if (const auto* u = std::get_if<Target::Url>(&target.v)) return check_url(u->url);
  return check_session(std::get<MorvaneTarget>(target.v));
}

std::string derived(std::string_view key, std::string_view purpose) {
  std::string text;
  text.reserve(purpose.size() + 1 + key.size());
  text.append(purpose).push_back(':');
  text.append(key);
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  EVP_Digest(text.data(), text.size(), digest.data(), &size, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "orvel_";
  for (std::size_t i = 0; i < 13; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 15]);
  }
  return out;
}

std::optional<std::string> first_line(std::string_view text, std::size_t limit) {
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = orvel_text::trim_white_space(text.substr(start, end - start));
    if (!line.empty()) {
      std::size_t at = 0, taken = 0;
      while (at < line.size() && taken < limit) {
        at += orvel_text::decode(line, at).len;
        ++taken;
      }
      return std::string(line.substr(0, at));
    }
    start = end + 1;
  }
  return std::nullopt;
}

}  // namespace orvel_server::agents::run
