#include "orvelctl/service/service_commands.hpp"

#include <algorithm>
#include <vector>

#include "orvel_core/json/source.hpp"
#include "orvel_server/local.hpp"
#include "orvel_server/registration.hpp"
#include "orvelctl/words.hpp"

namespace orvelctl::service {

namespace {

namespace fs = std::filesystem;
namespace json = orvel_core::json;
namespace reg = orvel_server::registration;
using orvel_core::Err;
using orvel_server::local::CallError;

constexpr std::string_view kPasswordUsage =
    "password --show prints it; password --new makes a new one and signs every device out (with "
    "--show, prints that)";

using Answer = orvel_core::Result<json::Value, std::string>;

Answer ask(const fs::path& profile, std::string_view method, std::string_view path,
           std::optional<json::Value> body = std::nullopt) {
  auto got = orvel_server::local::call(profile, method, path, body);
  if (!got) return Err(got.error().text());
  return std::move(*got);
}

using words::in_quotes;

// A non-negative integer member, else 0.
std::uint64_t count(const json::Value& answer, std::string_view key) {
  const json::Value* v = answer.is_object() ? answer.find(key) : nullptr;
  return v != nullptr && v->is_unsigned() ? v->as_unsigned() : 0;
}

// The string elements of an array member, in order.
std::vector<std::string> texts(const json::Value& answer, std::string_view key) {
  std::vector<std::string> out;
  const json::Value* v = answer.is_object() ? answer.find(key) : nullptr;
  if (v == nullptr || !v->is_array()) return out;
  for (const auto& e : v->as_array())
    if (e.is_string()) out.emplace_back(e.as_string());
  return out;
}

void print_list(const std::vector<std::string>& list, std::ostream& out) {
  if (list.empty()) out << "none\n";
  for (const auto& entry : list) out << entry << '\n';
}

json::Value enabled(bool on) { return json::Value(json::Object{{"enabled", json::Value(on)}}); }

Outcome status(const fs::path& profile, std::ostream& out) {
  auto info = orvel_server::local::call(profile, "GET", "/api/info", std::nullopt);
  if (!info) {
    if (info.error().kind != CallError::Kind::NotRunning) return Err(info.error().text());
    const auto why = reg::unanswered(profile);
    if (!why) out << "not running\n";
    else if (why->lock_unknown) out << "unknown pid=" << why->pid << '\n';
    else out << "not answering pid=" << why->pid << '\n';
    return {};
  }
  auto found = reg::read(profile);
  if (!found) return Err(CallError{CallError::Kind::NotRunning, {}}.text());
  out << "running pid=" << found->pid << " url=" << found->url << " version=" << in_quotes(word(*info, "version"))
      << " protocol=" << count(*info, "protocol") << '\n';
  auto remote = ask(profile, "GET", "/api/remote");
  if (!remote) return Err(std::move(remote).error());
  print_remote(*remote, out);
  return {};
}

Outcome stop(const fs::path& profile, std::ostream& out) {
  auto found = reg::read(profile);
  if (!found) {
    if (auto why = reg::unanswered(profile); why && why->lock_unknown)
      return Err(std::string("the service's lock can't be read"));
    out << "not running\n";
    return {};
  }
  if (auto stopped = reg::stop(profile, *found); !stopped) return Err(stopped.error().message());
  out << "stopped pid=" << found->pid << '\n';
  return {};
}

std::string host_name(std::string_view raw) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!raw.empty() && blank(raw.front())) raw.remove_prefix(1);
  while (!raw.empty() && blank(raw.back())) raw.remove_suffix(1);
  std::string name(raw);
  for (char& c : name)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return name;
}

Outcome hosts(const fs::path& profile, Words words, std::ostream& out) {
  auto current = ask(profile, "GET", "/api/hosts");
  if (!current) return Err(std::move(current).error());
  std::vector<std::string> list = texts(*current, "hosts");
  if (words.size() != 4) {
    print_list(list, out);
    return {};
  }
  const std::string name = host_name(words[3]);
  const bool add = words[2] == "add";
  if (add && std::find(list.begin(), list.end(), name) != list.end()) {
    print_list(list, out);
    return {};
  }
  std::erase(list, name);
  if (add) list.push_back(name);
  json::Array sent;
  for (const auto& h : list) sent.emplace_back(h);
  auto changed = ask(profile, "PUT", "/api/hosts", json::Value(json::Object{{"hosts", json::Value(sent)}}));
  if (!changed) return Err(std::move(changed).error());
  print_list(texts(*changed, "hosts"), out);
  return {};
}

Outcome pair(const fs::path& profile, std::ostream& out) {
  auto answer = ask(profile, "POST", "/api/pair", json::Value(json::Object{}));
  if (!answer) return Err(std::move(answer).error());
  const std::string path = word(*answer, "path");
  std::string lines;
  for (const auto& url : texts(*answer, "urls")) {
    if (url.find(path) != std::string::npos) {
      lines += url;
    } else {
      std::string_view bare = url;
      while (bare.ends_with('/')) bare.remove_suffix(1);
      lines.append(bare).append(path);
    }
    lines += '\n';
  }
  out << lines << "works once, for " << count(*answer, "expires_in") << " s\n";
  return {};
}

Outcome pair_setup(const fs::path& profile, std::ostream& out) {
  auto devices = ask(profile, "GET", "/api/devices");
  if (!devices) return Err(std::move(devices).error());
  if (!devices->is_array()) return Err(CallError{CallError::Kind::Malformed, {}}.text());
  if (!devices->as_array().empty()) return {};
  auto answer = ask(profile, "POST", "/api/pair?setup=1", json::Value(json::Object{}));
  if (!answer) return Err(std::move(answer).error());
  const json::Value* path = answer->is_object() ? answer->find("path") : nullptr;
  if (path == nullptr || !path->is_string()) return Err(CallError{CallError::Kind::Malformed, {}}.text());
  out << path->as_string() << '\n';
  return {};
}

Outcome remote(const fs::path& profile, Words words, std::ostream& out) {
  auto answer = words.size() == 1 ? ask(profile, "GET", "/api/remote")
                                  : ask(profile, "PUT", "/api/remote", enabled(words[1] == "on"));
  if (!answer) return Err(std::move(answer).error());
  print_remote(*answer, out);
  return {};
}

Outcome password(const fs::path& profile, Words words, std::ostream& out) {
  if (words.size() < 2) return Err(std::string(kPasswordUsage));
  bool show = false, renew = false;
  for (auto w : words.subspan(1)) {
    if (w == "--show") show = true;
    else if (w == "--new") renew = true;
    else return Err(std::string(kPasswordUsage));
  }
  auto answer = renew ? ask(profile, "POST", "/api/password", json::Value(json::Object{}))
                      : ask(profile, "GET", "/api/password");
  if (!answer) return Err(std::move(answer).error());
  if (show) out << "username=orvel password=" << word(*answer, "password") << '\n';
  else out << "new password made; every device is signed out\n";
  return {};
}

}  // namespace

bool handles(Words w) {
  if (w.empty()) return false;
  const std::string_view first = w[0];
  if (first == "service") {
    if (w.size() == 2) return w[1] == "status" || w[1] == "stop" || w[1] == "hosts";
    return w.size() == 4 && w[1] == "hosts" && (w[2] == "add" || w[2] == "remove");
  }
  if (first == "pair") return w.size() == 1 || (w.size() == 2 && w[1] == "--setup");
  if (first == "remote") return w.size() == 1 || (w.size() == 2 && (w[1] == "on" || w[1] == "off"));
  return first == "password";
}

Outcome run(const fs::path& profile, Words w, std::ostream& out) {
  const bool service = !w.empty() && w[0] == "service";
  if (service && w.size() == 2 && w[1] == "status") return status(profile, out);
  if (service && w.size() == 2 && w[1] == "stop") return stop(profile, out);
  if (service && w.size() >= 2 && w[1] == "hosts") return hosts(profile, w, out);
  if (!w.empty() && w[0] == "pair" && w.size() == 1) return pair(profile, out);
  if (w.size() == 2 && w[0] == "pair" && w[1] == "--setup") return pair_setup(profile, out);
  if (!w.empty() && w[0] == "remote" && w.size() <= 2) return remote(profile, w, out);
  if (!w.empty() && w[0] == "password") return password(profile, w, out);
  return Err(std::string("unknown service command"));
}

std::optional<std::uint32_t> owner(const fs::path& profile) {
  auto found = reg::read(profile);
  if (!found) return std::nullopt;
  if (!orvel_server::local::call(profile, "GET", "/api/info", std::nullopt)) return std::nullopt;
  return found->pid;
}

std::string word(const json::Value& answer, std::string_view key) {
  const json::Value* v = answer.is_object() ? answer.find(key) : nullptr;
  return v != nullptr && v->is_string() ? std::string(v->as_string()) : std::string("none");
}

void print_remote(const json::Value& answer, std::ostream& out) {
  const json::Value* on = answer.is_object() ? answer.find("enabled") : nullptr;
  const json::Value* reason = answer.is_object() ? answer.find("reason") : nullptr;
  out << "remote=" << (on != nullptr && on->is_bool() && on->as_bool() ? "on" : "off")
      << " state=" << word(answer, "state") << " url=" << word(answer, "url");
  if (reason != nullptr && reason->is_string()) out << " reason=" << in_quotes(reason->as_string());
  out << '\n';
}

}  // namespace orvelctl::service
