#pragma once

// For tests: the HTTP/1.1 of the Gmail stand-in over an OpenSSL connection:
// one request read whole (answering "Expect: 100-continue"), one answer
// written with "Connection: close".

#include <openssl/ssl.h>

#include <algorithm>
#include <cctype>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace source_gmail::stand_in {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method;
  std::string path;   // without the query
  std::string query;  // after "?", as sent
  Headers headers;    // names in lower case
  std::string body;
  std::optional<std::string> header(std::string_view name) const {
    for (const auto& [k, v] : headers)
      if (k == name) return v;
    return std::nullopt;
  }
  // The value of one query pair (not decoded), when present.
  std::optional<std::string> param(std::string_view name) const {
    std::string_view q = query;
    while (!q.empty()) {
      auto amp = q.find('&');
      std::string_view pair = q.substr(0, amp);
      auto eq = pair.find('=');
      if (pair.substr(0, eq) == name) return std::string(eq == std::string_view::npos ? "" : pair.substr(eq + 1));
      if (amp == std::string_view::npos) break;
      q.remove_prefix(amp + 1);
    }
    return std::nullopt;
  }
};

// A form value decoded ("+" a space, "%XX" a byte).
inline std::string form_decoded(std::string_view v) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (v[i] == '+') {
      out += ' ';
    } else if (v[i] == '%' && i + 2 < v.size()) {
      out += static_cast<char>(std::stoi(std::string(v.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += v[i];
    }
  }
  return out;
}

// The first header `name` (any letter case) of a raw message, unfolded no further.
inline std::optional<std::string> raw_header(std::string_view raw, std::string_view name) {
  std::string_view head = raw.substr(0, raw.find("\r\n\r\n"));
  while (!head.empty()) {
    auto next = head.find("\r\n");
    std::string_view h = head.substr(0, next);
    auto colon = h.find(':');
    if (colon == name.size() && std::equal(name.begin(), name.end(), h.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
        })) {
      std::string_view v = h.substr(colon + 1);
      while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
      return std::string(v);
    }
    if (next == std::string_view::npos) break;
    head.remove_prefix(next + 2);
  }
  return std::nullopt;
}

struct Reply {
  int status = 200;
  Headers headers;
  std::string body;
};


inline bool read_request(SSL* ssl, Request& r) {
  std::string got;
  char buf[65536];
  size_t end;
  while ((end = got.find("\r\n\r\n")) == std::string::npos) {
    int n = SSL_read(ssl, buf, sizeof buf);
    if (n <= 0) return false;
    got.append(buf, static_cast<size_t>(n));
  }
  std::string_view head(got.data(), end);
  auto line_end = head.find("\r\n");
  std::string_view line = head.substr(0, line_end);
  auto sp1 = line.find(' ');
  auto sp2 = line.find(' ', sp1 + 1);
  r.method = std::string(line.substr(0, sp1));
  std::string target(line.substr(sp1 + 1, sp2 - sp1 - 1));
  auto qm = target.find('?');
  r.path = target.substr(0, qm);
  if (qm != std::string::npos) r.query = target.substr(qm + 1);
  size_t at = line_end == std::string_view::npos ? head.size() : line_end + 2;
  while (at < head.size()) {
    auto next = head.find("\r\n", at);
    std::string_view h = head.substr(at, next == std::string_view::npos ? std::string_view::npos : next - at);
    auto colon = h.find(':');
    if (colon != std::string_view::npos) {
      std::string name(h.substr(0, colon));
      for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      std::string_view v = h.substr(colon + 1);
      while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
      r.headers.emplace_back(std::move(name), std::string(v));
    }
    if (next == std::string_view::npos) break;
    at = next + 2;
  }
  size_t length = 0;
  if (auto cl = r.header("content-length")) length = std::stoul(*cl);
  if (auto ex = r.header("expect"); ex && ex->find("100") != std::string::npos) {
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    SSL_write(ssl, kContinue.data(), static_cast<int>(kContinue.size()));
  }
  r.body = got.substr(end + 4);
  while (r.body.size() < length) {
    int n = SSL_read(ssl, buf, sizeof buf);
    if (n <= 0) return false;
    r.body.append(buf, static_cast<size_t>(n));
  }
  return true;
}

inline void write_reply(SSL* ssl, const Reply& a) {
  std::string out = "HTTP/1.1 " + std::to_string(a.status) + " X\r\n";
  bool typed = false;
  for (const auto& [k, v] : a.headers) {
    out += k + ": " + v + "\r\n";
    if (k == "Content-Type") typed = true;
  }
  if (!typed && !a.body.empty()) out += "Content-Type: application/json; charset=UTF-8\r\n";
  out += "Content-Length: " + std::to_string(a.body.size()) + "\r\nConnection: close\r\n\r\n" + a.body;
  SSL_write(ssl, out.data(), static_cast<int>(out.size()));
}

}  // namespace source_gmail::stand_in
