#include "orvelctl/agents/agent_commands.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <iterator>

#include "orvel_core/json/json.hpp"
#include "orvel_core/json/source.hpp"
#include "orvel_server/local.hpp"
#include "orvel_server/registration.hpp"
#include "orvel_text/utf8.hpp"
#include "orvel_server/agents/catalog.hpp"
#include "orvelctl/agents/agent_stdio.hpp"
#include "orvelctl/words.hpp"

extern char** environ;

namespace orvelctl::agents {

namespace {

namespace fs = std::filesystem;
namespace json = orvel_core::json;
using orvel_core::Err;

constexpr std::string_view kUsageLine =
    "agents | agents allow|stop CLIENT send|manage | agents forget CLIENT --confirm | help [GROUP] | "
    "control NAME [JSON|-] | tool NAME [JSON|-] | mcp";
constexpr std::size_t kMostStdin = 4194304;

using words::in_quotes;

const json::Value* member(const json::Value& v, std::string_view key) {
  return v.is_object() ? v.find(key) : nullptr;
}

std::optional<std::string_view> text_of(const json::Value& v, std::string_view key) {
  const json::Value* m = member(v, key);
  if (m == nullptr || !m->is_string()) return std::nullopt;
  return m->as_string();
}

bool flag_of(const json::Value& v, std::string_view key) {
  const json::Value* m = member(v, key);
  return m != nullptr && m->is_bool() && m->as_bool();
}

std::string yes_no(bool b) { return b ? "true" : "false"; }

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

using Answer = orvel_core::Result<json::Value, std::string>;

Answer ask(const fs::path& profile, std::string_view method, const std::string& path,
           std::optional<json::Value> body = std::nullopt) {
  auto got = orvel_server::local::call(profile, method, path, body);
  if (!got) return Err(got.error().text());
  return std::move(*got);
}

Outcome list(const fs::path& profile, Context& c) {
  auto answer = ask(profile, "GET", "/api/agents");
  if (!answer) return Err(std::move(answer).error());
  const json::Value* clients = member(*answer, "clients");
  if (clients == nullptr || !clients->is_array() || clients->as_array().empty()) {
    *c.out << "none\n";
    return {};
  }
  std::string lines;
  for (const auto& client : clients->as_array()) {
    const json::Value* seen = member(client, "seen_ms");
    std::int64_t seen_ms = 0;
    if (seen != nullptr && seen->is_signed()) seen_ms = seen->as_signed();
    else if (seen != nullptr && seen->is_unsigned() && seen->as_unsigned() <= INT64_MAX)
      seen_ms = static_cast<std::int64_t>(seen->as_unsigned());
    auto name = text_of(client, "name");
    lines.append("client=").append(text_of(client, "id").value_or(""));
    lines.append(" name=").append(name ? in_quotes(*name) : std::string("\"\""));
    lines.append(" send=").append(yes_no(flag_of(client, "send")));
    lines.append(" manage=").append(yes_no(flag_of(client, "manage")));
    lines.append(" seen_ms=").append(std::to_string(seen_ms)).append("\n");
  }
  *c.out << lines;
  return {};
}

Outcome set_right(const fs::path& profile, std::string_view client, std::string_view right, bool on,
                  Context& c) {
  auto answer = ask(profile, "PUT", "/api/agents/clients/" + std::string(client),
                    json::Value(json::Object{{std::string(right), json::Value(on)}}));
  if (!answer) return Err(std::move(answer).error());
  *c.out << "client=" << text_of(*answer, "id").value_or(client) << " send=" << yes_no(flag_of(*answer, "send"))
         << " manage=" << yes_no(flag_of(*answer, "manage")) << '\n';
  return {};
}

Outcome forget(const fs::path& profile, std::string_view client, Context& c) {
  auto answer = ask(profile, "DELETE", "/api/agents/clients/" + std::string(client));
  if (!answer) return Err(std::move(answer).error());
  *c.out << "forgot client=" << client << '\n';
  return {};
}

// The text the pointer "/content/0/text" finds in a tool result.
std::string first_text(const json::Value& result) {
  const json::Value* content = member(result, "content");
  if (content == nullptr || !content->is_array() || content->as_array().empty()) return {};
  return std::string(text_of(content->as_array()[0], "text").value_or(""));
}

bool secret_name(std::string_view name) {
  const std::string l = lower(name);
  for (std::string_view word : {"password", "secret", "credential", "redirect", "token", "oauth"})
    if (l.find(word) != std::string::npos) return true;
  return l == "code" || l.ends_with("_code");
}

// One exchange with the child bridge: the request line in, one line out.
orvel_core::Result<std::string, std::string> exchange(const fs::path& program, const fs::path& profile,
                                                      const std::string& request) {
  int in_pipe[2], out_pipe[2];
  if (::pipe2(in_pipe, O_CLOEXEC) != 0) return Err(std::string("can't start the tool call: no pipe"));
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
    ::close(in_pipe[0]);
    ::close(in_pipe[1]);
    return Err(std::string("can't start the tool call: no pipe"));
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  const std::string program_text = program.string(), profile_text = profile.string();
  std::vector<std::string> args = {program_text, "--profile", profile_text, "mcp", "--client", "orvelctl"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t child = 0;
  int spawned = ::posix_spawn(&child, program_text.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  if (spawned != 0) {
    ::close(in_pipe[1]);
    ::close(out_pipe[0]);
    return Err("can't start " + program_text + ": " + std::string(std::strerror(spawned)));
  }
  std::string_view rest = request;
  bool wrote = true;
  while (!rest.empty()) {
    ssize_t n = ::write(in_pipe[1], rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      wrote = false;
      break;
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  ::close(in_pipe[1]);
  std::string line;
  bool read_ok = true;
  char ch = 0;
  while (true) {
    ssize_t n = ::read(out_pipe[0], &ch, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) read_ok = false;
    if (n <= 0) break;
    line.push_back(ch);
    if (ch == '\n') break;
  }
  ::close(out_pipe[0]);
  int status = 0;
  pid_t waited;
  do waited = ::waitpid(child, &status, 0);
  while (waited < 0 && errno == EINTR);
  if (!wrote) return Err(std::string("the tool call's request could not be written"));
  if (!read_ok) return Err(std::string("the tool call's answer could not be read"));
  if (waited < 0) return Err(std::string("the tool call did not end"));
  return line;
}

}  // namespace

Context standard(std::ostream& out) {
  Context c;
  c.out = &out;
  c.in = &std::cin;
  c.err = &std::cerr;
  c.terminal = ::isatty(0) == 1;
  c.catalog = orvel_server::agents::command_catalog();
  std::error_code ec;
  c.program = fs::read_symlink("/proc/self/exe", ec);
  return c;
}

bool handles(Words w) {
  if (w.empty()) return false;
  const std::string_view a = w[0];
  switch (w.size()) {
    case 1: return a == "agents" || a == "help" || a == "mcp";
    case 2: return a == "help" || a == "tool" || a == "control";
    case 3: return (a == "help" && w[2] == "--json") || a == "tool" || a == "control" ||
                   (a == "agents" && w[1] == "forget");
    case 4:
      return a == "agents" && (((w[1] == "allow" || w[1] == "stop") && (w[3] == "send" || w[3] == "manage")) ||
                               (w[1] == "forget" && w[3] == "--confirm"));
    default: return false;
  }
}

Outcome run(const fs::path& profile, Words words, std::ostream& out) {
  Context c = standard(out);
  return run(profile, words, c);
}

Outcome run(const fs::path& profile, Words w, Context& c) {
  const std::string_view a = w.empty() ? std::string_view() : w[0];
  if (w.size() == 1) {
    if (a == "agents") return list(profile, c);
    if (a == "help") return help(std::nullopt, false, c);
    // The bridge ends the process at once with its own exit status.
    if (a == "mcp") std::exit(orvel_server::agents::stdio::run(profile));
  }
  if (w.size() == 2) {
    if (a == "help") return help(w[1], false, c);
    if (a == "tool") return call_tool(profile, w[1], std::nullopt, c);
  }
  if (w.size() == 3) {
    if (a == "help" && w[2] == "--json") return help(w[1], true, c);
    if (a == "tool") return call_tool(profile, w[1], w[2], c);
    if (a == "agents" && w[1] == "forget") {
      const std::string client(w[2]);
      return Err("forgetting " + client + " removes it and what it was allowed: run \"orvelctl agents forget " +
                 client + " --confirm\" if that is what you mean. Nothing was changed.");
    }
  }
  if ((w.size() == 2 || w.size() == 3) && a == "control") {
    const std::string_view name = w[1];
    auto found = std::find_if(c.catalog.begin(), c.catalog.end(), [&](const json::Value& entry) {
      return text_of(entry, "name") == name && text_of(entry, "x-tovra-group").has_value();
    });
    if (found == c.catalog.end())
      return Err("no control named " + in_quotes(name) + "; run \"orvelctl help\" for the groups");
    return call_tool(profile, name, w.size() == 3 ? std::optional<std::string_view>(w[2]) : std::nullopt, c);
  }
  if (w.size() == 4 && a == "agents") {
    if (w[1] == "allow") {
      if (auto ok = confirm(w[2], w[3], c); !ok) return ok;
      return set_right(profile, w[2], w[3], true, c);
    }
    if (w[1] == "stop") return set_right(profile, w[2], w[3], false, c);
    if (w[1] == "forget" && w[3] == "--confirm") return forget(profile, w[2], c);
  }
  return Err(std::string(kUsageLine));
}

Outcome help(const std::optional<std::string_view>& group, bool as_json, Context& c) {
  std::vector<std::string_view> groups;
  std::vector<std::size_t> counts;
  for (const auto& entry : c.catalog) {
    auto g = text_of(entry, "x-tovra-group");
    if (!g) continue;
    auto at = std::find(groups.begin(), groups.end(), *g);
    if (at == groups.end()) {
      groups.push_back(*g);
      counts.push_back(1);
    } else {
      ++counts[static_cast<std::size_t>(at - groups.begin())];
    }
  }
  std::string lines;
  if (!group) {
    lines = "usage: orvelctl help GROUP | orvelctl control NAME [JSON|-]\n";
    for (std::size_t i = 0; i < groups.size(); ++i)
      lines.append("group=").append(groups[i]).append(" controls=").append(std::to_string(counts[i])).append("\n");
    *c.out << lines;
    return {};
  }
  if (std::find(groups.begin(), groups.end(), *group) == groups.end()) {
    std::string all;
    for (std::size_t i = 0; i < groups.size(); ++i) all.append(i ? ", " : "").append(groups[i]);
    return Err("no group " + in_quotes(*group) + "; groups: " + all);
  }
  if (as_json) {
    json::Array of_group;
    for (const auto& entry : c.catalog)
      if (text_of(entry, "x-tovra-group") == *group) of_group.push_back(entry);
    *c.out << json::render(json::Value(of_group)) << '\n';
    return {};
  }
  lines.append("group=").append(*group).append("\n");
  for (const auto& entry : c.catalog) {
    if (text_of(entry, "x-tovra-group") != *group) continue;
    auto name = text_of(entry, "name");
    if (!name) continue;
    lines.append("name=").append(*name).append(" tier=").append(text_of(entry, "x-tovra-tier").value_or("unknown"));
    lines.append("\n");
    if (auto description = text_of(entry, "description")) lines.append("  ").append(*description).append("\n");
    const json::Value* schema = member(entry, "inputSchema");
    std::vector<std::string> args = schema != nullptr ? arguments(*schema) : std::vector<std::string>();
    std::string joined;
    for (std::size_t i = 0; i < args.size(); ++i) joined.append(i ? ", " : "").append(args[i]);
    lines.append("  args=").append(args.empty() ? std::string("none") : joined).append("\n");
  }
  *c.out << lines;
  return {};
}

Outcome confirm(std::string_view client, std::string_view right, Context& c) {
  if (!c.terminal)
    return Err(std::string(
        "allowing an agent is yours to do: run this yourself in a terminal (it asks you to confirm). Nothing was "
        "changed."));
  const std::string_view action =
      right == "send" ? std::string_view("send mail")
                      : std::string_view("change your setup (accounts, other computers, remote access)");
  *c.err << "Allow " << client << " to " << action << " from this computer? Type " << client << " to confirm: ";
  c.err->flush();
  if (!*c.err) return Err(std::string("the confirmation prompt could not be written"));
  std::string line;
  if (!std::getline(*c.in, line)) {
    if (c.in->bad()) return Err(std::string("the confirmation could not be read"));
    line.clear();  // the end of input reads as an empty line
  }
  std::string_view typed = line;
  while (!typed.empty() && blank(typed.front())) typed.remove_prefix(1);
  while (!typed.empty() && blank(typed.back())) typed.remove_suffix(1);
  if (typed != client) return Err(std::string("not confirmed; nothing was changed"));
  return {};
}

Outcome call_tool(const fs::path& profile, std::string_view name, const std::optional<std::string_view>& input,
                  Context& c) {
  json::Value args = json::Value(json::Object{});
  if (input && *input == "-") {
    std::string text;
    char buf[65536];
    while (text.size() <= kMostStdin && c.in->read(buf, sizeof buf), c.in->gcount() > 0) {
      text.append(buf, static_cast<std::size_t>(c.in->gcount()));
      if (text.size() > kMostStdin) break;
    }
    if (c.in->bad()) return Err(std::string("the arguments on stdin could not be read"));
    if (text.size() > kMostStdin) return Err(std::string("the arguments on stdin are over 4194304 bytes"));
    if (!orvel_text::valid_utf8(text)) return Err(std::string("the arguments on stdin are not UTF-8"));
    auto parsed = json::parse(text);
    if (!parsed) return Err("the arguments on stdin aren't JSON: " + parsed.error().text());
    args = std::move(*parsed);
  } else if (input) {
    bool secret = name == "service" || name == "run_command";
    for (const auto& entry : c.catalog) {
      if (secret) break;
      const json::Value* schema = member(entry, "inputSchema");
      secret = text_of(entry, "name") == name && schema != nullptr && schema_secret(*schema);
    }
    if (secret)
      return Err(std::string(name) +
                 "'s arguments can hold a credential, so they are read only from stdin: pass - and write the JSON "
                 "there. Nothing was changed.");
    auto parsed = json::parse(*input);
    if (!parsed) return Err("the arguments aren't JSON: " + parsed.error().text());
    args = std::move(*parsed);
  }
  json::Value meta(json::Object{
      {"io.modelcontextprotocol/protocolVersion", json::Value("2026-07-28")},
      {"io.modelcontextprotocol/clientInfo",
       json::Value(json::Object{{"name", json::Value("orvelctl")}, {"version", json::Value("0.1.0")}})},
      {"io.modelcontextprotocol/clientCapabilities", json::Value(json::Object{})},
  });
  json::Value request(json::Object{
      {"jsonrpc", json::Value("2.0")},
      {"id", json::Value(1)},
      {"method", json::Value("tools/call")},
      {"params", json::Value(json::Object{{"name", json::Value(std::string(name))},
                                          {"arguments", std::move(args)},
                                          {"_meta", std::move(meta)}})},
  });
  if (c.program.empty()) return Err(std::string("this program's own executable can't be found"));
  auto line = exchange(c.program, profile, json::render(request) + "\n");
  if (!line) return Err(std::move(line).error());
  auto answer = json::parse(*line);
  if (!answer) return Err(std::string("no answer from Tovra's service"));
  if (const json::Value* error = member(*answer, "error")) {
    auto message = text_of(*error, "message");
    return Err(message ? std::string(*message) : std::string("refused"));
  }
  const json::Value* found = member(*answer, "result");
  const json::Value result = found != nullptr ? *found : json::Value();
  const std::string text = first_text(result);
  if (flag_of(result, "isError")) return Err(text);
  if (const json::Value* structured = member(result, "structuredContent"))
    *c.out << json::render(*structured, json::Style::Pretty) << '\n';
  else
    *c.out << text << '\n';
  return {};
}

bool schema_secret(const json::Value& v) {
  if (v.is_array()) {
    for (const auto& e : v.as_array())
      if (schema_secret(e)) return true;
    return false;
  }
  if (!v.is_object()) return false;
  if (flag_of(v, "writeOnly")) return true;
  for (const auto& field : v.as_object()) {
    if (field.key == "properties" && field.value.is_object()) {
      for (const auto& property : field.value.as_object())
        if (secret_name(property.key) || schema_secret(property.value)) return true;
    } else if (field.key != "properties" && schema_secret(field.value)) {
      return true;
    }
  }
  return false;
}

std::vector<std::string> arguments(const json::Value& schema) {
  std::vector<std::string> words;
  const json::Value* properties = member(schema, "properties");
  if (properties == nullptr || !properties->is_object()) return words;
  const json::Value* required = member(schema, "required");
  for (const auto& property : properties->as_object()) {  // ascending byte order of names
    const json::Value& arg = property.value;
    std::string type = "any";
    if (const json::Value* t = member(arg, "type")) {
      if (t->is_string()) {
        type = std::string(t->as_string());
      } else if (t->is_array()) {
        type.clear();
        bool first = true;
        for (const auto& e : t->as_array()) {
          if (!e.is_string()) continue;
          type.append(first ? "" : "|").append(e.as_string());
          first = false;
        }
      }
    }
    if (const json::Value* values = member(arg, "enum"); values != nullptr && values->is_array()) {
      type += "(";
      bool first = true;
      for (const auto& e : values->as_array()) {
        type.append(first ? "" : "|").append(e.is_string() ? std::string(e.as_string()) : json::render(e));
        first = false;
      }
      type += ")";
    }
    bool is_required = false;
    if (required != nullptr && required->is_array())
      for (const auto& r : required->as_array())
        if (r.is_string() && r.as_string() == property.key) is_required = true;
    words.push_back(std::string(property.key) + ":" + type + (is_required ? " required" : ""));
  }
  return words;
}

}  // namespace orvelctl::agents
