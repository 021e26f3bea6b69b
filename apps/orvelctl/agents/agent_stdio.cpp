#include "orvelctl/agents/agent_stdio.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <mutex>
#include <thread>

#include "orvel_api/bytes.hpp"
#include "orvel_core/json/json.hpp"
#include "orvel_server/local.hpp"
#include "orvel_server/registration.hpp"
#include "orvel_text/utf8.hpp"

namespace orvel_server::agents {

namespace stdio {

namespace {

namespace fs = std::filesystem;
namespace json = orvel_core::json;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr std::size_t kMostAnswer = 16777216;
constexpr int kMostInFlight = 16;

struct Carried {
  fs::path profile;
  std::optional<std::string> client;
  std::ostream* out = nullptr;
  Limits limits;
  std::mutex out_lock;
  std::mutex session_lock;
  Session session;
  std::mutex reinit;
  std::atomic<int> in_flight{0};
};

struct Answer {
  std::uint16_t status = 0;
  std::string body;
  std::optional<std::string> session_id;
};

enum class Failure : std::uint8_t { Unreachable, Refused, Disconnected };
struct Failed {
  Failure kind;
  std::uint16_t status = 0;  // Refused only
};

template <class T>
struct Or {
  std::optional<T> value;
  Failed failure{Failure::Disconnected};
};

// A socket closed when it goes out of scope.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

bool open_loopback(std::uint16_t port, int limit_ms, Fd& s) {
  s.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (s.fd < 0) return false;
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(port);
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(s.fd, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0) {
    if (errno != EINPROGRESS) return false;
    pollfd p{s.fd, POLLOUT, 0};
    if (::poll(&p, 1, limit_ms) <= 0) return false;
    int error = 0;
    socklen_t len = sizeof error;
    if (::getsockopt(s.fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0 || error != 0) return false;
  }
  const int flags = ::fcntl(s.fd, F_GETFL);
  return flags >= 0 && ::fcntl(s.fd, F_SETFL, flags & ~O_NONBLOCK) == 0;
}

bool limit(int fd, int option, int ms) {
  timeval t{};
  t.tv_sec = ms / 1000;
  t.tv_usec = (ms % 1000) * 1000;
  return ::setsockopt(fd, SOL_SOCKET, option, &t, sizeof t) == 0;
}

char lower_ascii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool same_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower_ascii(a[i]) != lower_ascii(b[i])) return false;
  return true;
}

bool blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// A decimal or hexadecimal number with an optional leading "+".
std::optional<std::uint64_t> number(std::string_view s, unsigned base, std::uint64_t most) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    unsigned d;
    if (c >= '0' && c <= '9') d = static_cast<unsigned>(c - '0');
    else if (base == 16 && lower_ascii(c) >= 'a' && lower_ascii(c) <= 'f') d = static_cast<unsigned>(lower_ascii(c) - 'a' + 10);
    else return std::nullopt;
    if (v > (most - d) / base) return std::nullopt;
    v = v * base + d;
  }
  return v;
}

Or<Answer> read_answer(int fd) {
  std::string got;
  char buf[16384];
  while (got.size() <= kMostAnswer) {
    const std::size_t room = std::min(sizeof buf, kMostAnswer + 1 - got.size());
    ssize_t n = ::recv(fd, buf, room, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // closed, failed or timed out: use what arrived
    got.append(buf, static_cast<std::size_t>(n));
  }
  const auto end = got.find("\r\n\r\n");
  if (end == std::string::npos) return {};
  const std::string_view head(got.data(), end);
  if (!orvel_text::valid_utf8(head)) return {};
  std::string_view first = head.substr(0, head.find("\r\n"));
  const auto sp = first.find(' ');
  if (sp == std::string_view::npos) return {};
  std::string_view rest = first.substr(sp + 1);
  auto status = number(rest.substr(0, rest.find(' ')), 10, 65535);
  if (!status) return {};
  Answer a;
  a.status = static_cast<std::uint16_t>(*status);
  bool chunked = false;
  std::optional<std::uint64_t> length;
  std::string_view lines = first.size() < head.size() ? head.substr(first.size() + 2) : std::string_view();
  while (!lines.empty()) {
    const auto eol = lines.find("\r\n");
    std::string_view line = lines.substr(0, eol);
    lines = eol == std::string_view::npos ? std::string_view() : lines.substr(eol + 2);
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view name = line.substr(0, colon), value = trimmed(line.substr(colon + 1));
    if (same_ignoring_case(name, "transfer-encoding")) {
      chunked = false;
      std::string_view parts = value;
      while (true) {
        const auto comma = parts.find(',');
        if (same_ignoring_case(trimmed(parts.substr(0, comma)), "chunked")) chunked = true;
        if (comma == std::string_view::npos) break;
        parts.remove_prefix(comma + 1);
      }
    } else if (same_ignoring_case(name, "content-length")) {
      length = number(value, 10, UINT64_MAX);
    } else if (same_ignoring_case(name, "mcp-session-id")) {
      a.session_id = std::string(value);
    }
  }
  if (got.size() > kMostAnswer) return {std::nullopt, {Failure::Refused, a.status}};
  std::string_view body = std::string_view(got).substr(end + 4);
  if (chunked) {
    auto plain = unchunk(body);
    if (!plain) return {std::nullopt, {Failure::Refused, a.status}};
    a.body = std::move(*plain);
  } else if (length) {
    if (body.size() < *length) return {};
    a.body = std::string(body.substr(0, *length));
  } else {
    a.body = std::string(body);
  }
  return {std::move(a), {}};
}

Or<Answer> post(Carried& c, std::string_view body, const Headers& headers) {
  const auto deadline = Clock::now() + c.limits.deadline;
  milliseconds pause(50);
  while (true) {
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return {std::nullopt, {Failure::Unreachable}};
    Fd s;
    std::optional<registration::Registration> found = registration::read(c.profile);
    std::optional<std::uint16_t> port = found ? registration::address(found->url) : std::nullopt;
    if (port && open_loopback(*port, static_cast<int>(std::min<long long>(left.count(), 500)), s)) {
      if (!limit(s.fd, SO_RCVTIMEO, 150000) || !limit(s.fd, SO_SNDTIMEO, 5000)) return {};
      std::string request = "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(*port) +
                            "\r\nAuthorization: Bearer " + found->secret +
                            "\r\nContent-Type: application/json\r\nAccept: application/json, text/event-stream"
                            "\r\nContent-Length: " +
                            std::to_string(body.size()) + "\r\nConnection: close\r\n";
      if (c.client) request.append("X-Tovra-Bridge-Client: ").append(*c.client).append("\r\n");
      for (const auto& [name, value] : headers.pairs) request.append(name).append(": ").append(value).append("\r\n");
      request.append("\r\n").append(body);
      std::string_view rest = request;
      while (!rest.empty()) {
        ssize_t n = ::send(s.fd, rest.data(), rest.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return {};
        rest.remove_prefix(static_cast<std::size_t>(n));
      }
      return read_answer(s.fd);
    }
    const auto now_left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
    std::this_thread::sleep_for(std::min(pause, std::max(now_left, milliseconds(0))));
    pause = std::min(pause * 2, milliseconds(500));
  }
}

const json::Value* at(const json::Value& v, std::string_view key) {
  return v.is_object() ? v.find(key) : nullptr;
}

bool is_method(const json::Value& message, std::string_view method) {
  const json::Value* m = at(message, "method");
  return m != nullptr && m->is_string() && m->as_string() == method;
}

void write(Carried& c, const json::Value& value) {
  const std::string line = json::render(value) + "\n";
  std::lock_guard lock(c.out_lock);
  c.out->write(line.data(), static_cast<std::streamsize>(line.size()));
  c.out->flush();
  if (!*c.out) std::_Exit(0);
}

json::Value parse_error() {
  return json::Value(json::Object{
      {"error", json::Value(json::Object{{"code", json::Value(-32700)}, {"message", json::Value("Parse error")}})},
      {"id", json::Value()},
      {"jsonrpc", json::Value("2.0")}});
}

json::Value failed(const json::Value& id, json::Value error) {
  return json::Value(json::Object{{"error", std::move(error)}, {"id", id}, {"jsonrpc", json::Value("2.0")}});
}

json::Value failure_line(const json::Value& id, const Failed& f) {
  switch (f.kind) {
    case Failure::Unreachable:
      return failed(id, json::Value(json::Object{
                            {"code", json::Value(-31000)},
                            {"data", json::Value(json::Object{{"reason", json::Value("service_unavailable")},
                                                              {"retry_after_seconds", json::Value(3)}})},
                            {"message", json::Value("Tovra is restarting or unavailable. Retry in 3 seconds.")}}));
    case Failure::Refused:
      return failed(id, json::Value(json::Object{
                            {"code", json::Value(-31001)},
                            {"message", json::Value("Tovra's service refused this (" + std::to_string(f.status) +
                                                    ").")}}));
    case Failure::Disconnected: break;
  }
  return failed(id, json::Value(json::Object{
                        {"code", json::Value(-31002)},
                        {"message", json::Value("Tovra disconnected before answering. Check the result before "
                                                "repeating a change.")}}));
}

Headers headers_now(Carried& c, const json::Value& message) {
  std::lock_guard lock(c.session_lock);
  return message_headers(message, c.session);
}

// Forwards one message with the session bookkeeping; an absent value with
// no failure set means there is nothing to write (202).
struct Carry {
  std::optional<json::Value> answer;
  std::optional<Failed> failure;
};

Carry carry(Carried& c, std::string_view line, const json::Value& message) {
  Headers headers = headers_now(c, message);
  Or<Answer> got = post(c, line, headers);
  if (!got.value) return {std::nullopt, got.failure};
  if (got.value->status == 404 && headers.session_id) {
    {
      std::lock_guard reinit(c.reinit);
      std::unique_lock session(c.session_lock);
      if (c.session.id == headers.session_id && c.session.saved_initialize) {
        const std::string saved = *c.session.saved_initialize;
        session.unlock();
        if (auto init = json::parse(saved)) {
          Or<Answer> fresh = post(c, saved, message_headers(*init, Session{}));
          if (!fresh.value) return {std::nullopt, fresh.failure};
          std::lock_guard again(c.session_lock);
          c.session.id = fresh.value->session_id;
          c.session.version = negotiated(fresh.value->body);
        }
      }
    }
    got = post(c, line, headers_now(c, message));
    if (!got.value) return {std::nullopt, got.failure};
  }
  if (got.value->status == 202) return {};
  if (is_method(message, "initialize")) {
    std::lock_guard lock(c.session_lock);
    c.session.saved_initialize = std::string(line);
    c.session.id = got.value->session_id;
    c.session.version = negotiated(got.value->body);
  }
  auto body = json::parse(got.value->body);
  if (body && body->is_object()) return {std::move(*body), std::nullopt};
  return {std::nullopt, Failed{Failure::Refused, got.value->status}};
}

void answered(Carried& c, std::string_view line, const json::Value& message, const json::Value& id) {
  Carry done = carry(c, line, message);
  if (done.answer) write(c, *done.answer);
  else if (done.failure) write(c, failure_line(id, *done.failure));
}

bool fits(std::string_view v) {
  for (char ch : v)
    if (static_cast<unsigned char>(ch) < 0x20 || static_cast<unsigned char>(ch) > 0x7e) return false;
  return v.empty() || (v.front() != ' ' && v.back() != ' ');
}

}  // namespace

Headers message_headers(const json::Value& message, const Session& session) {
  Headers h;
  const json::Value* params = at(message, "params");
  const json::Value* meta = params != nullptr ? at(*params, "_meta") : nullptr;
  const json::Value* version = meta != nullptr ? at(*meta, "io.modelcontextprotocol/protocolVersion") : nullptr;
  if (version != nullptr && version->is_string()) {
    if (fits(version->as_string())) h.pairs.emplace_back("MCP-Protocol-Version", std::string(version->as_string()));
    const json::Value* method = at(message, "method");
    if (method != nullptr && method->is_string() && fits(method->as_string())) {
      const std::string_view m = method->as_string();
      h.pairs.emplace_back("Mcp-Method", std::string(m));
      const json::Value* named = m == "tools/call" || m == "prompts/get" ? at(*params, "name")
                                 : m == "resources/read"                  ? at(*params, "uri")
                                                                          : nullptr;
      if (named != nullptr && named->is_string()) {
        const std::string_view n = named->as_string();
        h.pairs.emplace_back("Mcp-Name",
                             fits(n) ? std::string(n)
                                     : "=?base64?" +
                                           orvel_api::bytes::encode(std::span(
                                               reinterpret_cast<const std::uint8_t*>(n.data()), n.size())) +
                                           "?=");
      }
    }
    return h;
  }
  if (session.version && fits(*session.version)) h.pairs.emplace_back("MCP-Protocol-Version", *session.version);
  if (session.id && fits(*session.id)) {
    h.pairs.emplace_back("Mcp-Session-Id", *session.id);
    h.session_id = session.id;
  }
  return h;
}

std::optional<std::string> unchunk(std::string_view bytes) {
  std::string out;
  while (true) {
    const auto eol = bytes.find("\r\n");
    if (eol == std::string_view::npos) return std::nullopt;
    std::string_view size_text = bytes.substr(0, eol);
    size_text = trimmed(size_text.substr(0, size_text.find(';')));
    auto size = number(size_text, 16, UINT64_MAX);
    if (!size) return std::nullopt;
    bytes.remove_prefix(eol + 2);
    if (*size == 0) return out;
    if (*size > bytes.size() || bytes.size() - *size < 2 || bytes.substr(*size, 2) != "\r\n") return std::nullopt;
    out.append(bytes.substr(0, *size));
    bytes.remove_prefix(*size + 2);
  }
}

std::optional<std::string> negotiated(std::string_view body) {
  auto v = json::parse(body);
  if (!v) return std::nullopt;
  const json::Value* result = at(*v, "result");
  const json::Value* version = result != nullptr ? at(*result, "protocolVersion") : nullptr;
  if (version == nullptr || !version->is_string()) return std::nullopt;
  return std::string(version->as_string());
}

int bridge(const fs::path& profile, const std::optional<std::string>& client, std::istream& in, std::ostream& out,
           std::ostream& err, Limits limits) {
  if (client && (*client == "unbound" || clients::id_of(*client) != *client)) {
    err << "orvelctl: invalid client id\n";
    err.flush();
    return 2;
  }
  auto c = std::make_shared<Carried>();
  c->profile = profile;
  c->client = client;
  c->out = &out;
  c->limits = limits;
  std::string line;
  while (std::getline(in, line)) {
    if (!orvel_text::valid_utf8(line)) {
      write(*c, parse_error());
      continue;
    }
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
    if (trimmed(line).empty()) continue;
    auto message = json::parse(line);
    if (!message) {
      write(*c, parse_error());
      continue;
    }
    const json::Value* id = at(*message, "id");
    if (id == nullptr) {
      (void)carry(*c, line, *message);
      continue;
    }
    if (is_method(*message, "initialize")) {
      answered(*c, line, *message, *id);
      continue;
    }
    while (c->in_flight.load() >= kMostInFlight) std::this_thread::sleep_for(milliseconds(5));
    c->in_flight.fetch_add(1);
    try {
      std::thread([c, line, message = std::move(*message)] {
        answered(*c, line, message, *at(message, "id"));
        c->in_flight.fetch_sub(1);
      }).detach();
    } catch (const std::system_error&) {
      c->in_flight.fetch_sub(1);
      err << "failed to spawn thread\n";
      err.flush();
      return 1;
    }
  }
  while (c->in_flight.load() > 0) std::this_thread::sleep_for(milliseconds(20));
  return 0;
}

int run(const fs::path& profile) { return bridge(profile, std::nullopt, std::cin, std::cout, std::cerr); }

int run_as(const fs::path& profile, std::string_view client) {
  return bridge(profile, std::string(client), std::cin, std::cout, std::cerr);
}

}  // namespace stdio

}  // namespace orvel_server::agents
