#include "orvel_server/local.hpp"

#include "orvel_core/json/json.hpp"
#include "orvel_server/loopback.hpp"
#include "orvel_server/registration.hpp"
#include "orvel_text/utf8.hpp"

namespace orvel_server::local {

namespace {

namespace json = orvel_core::json;
using orvel_core::Err;

constexpr std::size_t kMostAnswer = 1 << 20;

CallError not_running() { return {CallError::Kind::NotRunning, {}}; }
CallError malformed() { return {CallError::Kind::Malformed, {}}; }

bool lower_equals(std::string_view a, std::string_view lower) {
  if (a.size() != lower.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

std::string_view trimmed(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// What the head says of the body: whether it is chunked (never accepted),
// and the declared length (none when absent or not a number).
struct Framing {
  bool transfer_encoding = false;
  std::optional<std::uint64_t> length;
};

Framing framing_of(std::string_view head) {
  Framing f;
  std::size_t at = head.find("\r\n");
  while (at != std::string_view::npos) {
    std::string_view rest = head.substr(at + 2);
    const std::size_t end = rest.find("\r\n");
    const std::string_view line = rest.substr(0, end);
    at = end == std::string_view::npos ? end : at + 2 + end;
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view name = line.substr(0, colon);
    if (lower_equals(name, "transfer-encoding")) f.transfer_encoding = true;
    if (!lower_equals(name, "content-length")) continue;
    const std::string_view value = trimmed(line.substr(colon + 1));
    std::uint64_t n = 0;
    bool number = !value.empty();
    for (char c : value) {
      if (c < '0' || c > '9' || n > (UINT64_MAX - 9) / 10) {
        number = false;
        break;
      }
      n = n * 10 + static_cast<std::uint64_t>(c - '0');
    }
    f.length = number ? std::optional<std::uint64_t>(n) : std::nullopt;
  }
  return f;
}

// The refusal text of an answer that is not a success.
std::string refusal_of(const json::Value& value, std::uint16_t status) {
  if (value.is_object())
    for (std::string_view key : {"error", "message", "reason"})
      if (const json::Value* m = value.find(key); m != nullptr && m->is_string()) return std::string(m->as_string());
  return "Tovra's service refused (" + std::to_string(status) + ").";
}

}  // namespace

std::string CallError::text() const {
  switch (kind) {
    case Kind::NotRunning: return "Tovra's service isn't running.";
    case Kind::Refused: return refusal;
    case Kind::Malformed: break;
  }
  return "Tovra's service gave an answer that couldn't be read.";
}

std::string CallError::debug() const {
  switch (kind) {
    case Kind::NotRunning: return "NotRunning";
    case Kind::Refused: {
      std::string out = "Refused(";
      json::append_debug_quoted(out, refusal);
      return out + ")";
    }
    case Kind::Malformed: break;
  }
  return "Malformed";
}

orvel_core::Result<json::Value, CallError> judge(std::string_view got) {
  if (got.empty()) return Err(not_running());
  if (got.size() > kMostAnswer) return Err(malformed());
  const auto end = got.find("\r\n\r\n");
  if (end == std::string::npos) return Err(malformed());
  const std::string_view head = got.substr(0, end);
  if (!orvel_text::valid_utf8(head)) return Err(malformed());
  auto status = loopback::status_of(head.substr(0, head.find("\r\n")));
  if (!status) return Err(malformed());
  const Framing framing = framing_of(head);
  if (framing.transfer_encoding) return Err(malformed());
  std::string_view answer = got.substr(end + 4);
  if (framing.length) {
    if (answer.size() < *framing.length) return Err(not_running());  // cut off
    answer = answer.substr(0, static_cast<std::size_t>(*framing.length));
  }
  json::Value value;
  if (!answer.empty())
    if (auto parsed = json::parse(answer)) value = std::move(*parsed);
  if (*status < 200 || *status > 299) return Err(CallError{CallError::Kind::Refused, refusal_of(value, *status)});
  if (value.is_null() && !answer.empty() && answer != "null") return Err(malformed());
  return value;
}

orvel_core::Result<json::Value, CallError> call(const std::filesystem::path& profile, std::string_view method,
                                                std::string_view path, const std::optional<json::Value>& body,
                                                Limits limits) {
  auto found = registration::read(profile);
  if (!found) return Err(not_running());
  auto port = registration::address(found->url);
  if (!port) return Err(not_running());
  loopback::Socket s;
  if (loopback::dial(*port, limits.connect, s) != loopback::Dial::Connected ||
      !loopback::set_limits(s, limits.read, limits.write))
    return Err(not_running());
  const std::string text = body ? json::render(*body) : std::string();
  std::string request;
  request.append(method).append(" ").append(path).append(" HTTP/1.1\r\n");
  request.append("Host: 127.0.0.1:").append(std::to_string(*port)).append("\r\n");
  request.append("Authorization: Bearer ").append(found->secret).append("\r\n");
  request.append("Accept: application/json\r\n");
  if (body) request.append("Content-Type: application/json\r\n");
  request.append("Content-Length: ").append(std::to_string(text.size())).append("\r\n");
  request.append("Connection: close\r\n\r\n").append(text);
  if (!loopback::write_all(s, request)) return Err(not_running());
  auto got = loopback::read_all(s, kMostAnswer);
  if (!got) return Err(not_running());
  return judge(*got);
}

}  // namespace orvel_server::local
