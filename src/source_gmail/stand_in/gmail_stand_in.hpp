#pragma once

// For tests: a Gmail API of our own on loopback over HTTPS, with the test
// authority's certificate. It keeps messages with their labels, drafts,
// send-as identities and resumable upload sessions, answers the calls the
// write side makes and the reads of a sync (profile, labels, the message
// list, messages in the minimal, metadata and raw forms, threads and the
// change history), signs the person in at /oauth/authorize and exchanges
// the code, or renews access tokens, at /oauth/token (or at Google's own
// paths of the two, /o/oauth2/v2/auth and /token), and plays faults
// asked for in advance: a status with headers and body, or a connection cut
// (before the request is carried out, after it, or inside an upload chunk).
// Every change to a message is a record of the history, numbered as Gmail
// numbers them; the history before a chosen point can be forgotten, as Gmail
// forgets old history. Every connection is answered once and closed.

#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orvel_core/json/json.hpp"
#include "source_gmail/http/loopback_testing.hpp"
#include "source_gmail/stand_in/http_wire.hpp"
#include "source_gmail/stand_in/tls_authority.hpp"

namespace source_gmail::stand_in {

// A fault for the first request whose "METHOD path" contains `match`.
struct Fault {
  enum class Kind { Answer, CutBefore, CutAfter, CutInside };
  std::string match;
  Kind kind = Kind::Answer;
  Reply reply;       // for Answer
  size_t keep = 0;   // for CutInside: the chunk bytes the server keeps
  size_t pass = 0;   // matching requests let through before the fault plays
};

struct StoredMessage {
  std::string thread;
  std::set<std::string> labels;
  std::string raw;
  uint64_t history = 0;  // the history id of its last change
  uint64_t date = 0;     // internalDate, milliseconds since 1970
};

// One record of the change history, about one message.
struct HistoryRecord {
  enum class Kind { Added, LabelsAdded, LabelsRemoved, Deleted };
  uint64_t id = 0;
  Kind kind = Kind::Added;
  std::string message;
  std::string thread;
  std::set<std::string> labels;   // the message's labels after the change
  std::set<std::string> changed;  // for a label change: the labels added or removed
};

// Where a stand-in listens and the names its certificate carries: any free
// port of 127.0.0.1 under its own address, unless a test that points Google's
// own host names at loopback asks for Google's port and names.
struct Place {
  std::uint16_t port = 0;
  std::string names = "IP:127.0.0.1,DNS:localhost";
};

class GmailStandIn {
 public:
  explicit GmailStandIn(const Authority& ca, std::string address = "me@example.com", Place place = {})
      : address_(std::move(address)) {
    // OpenSSL writes with plain write(): an answer to a client that went
    // away (an aborted request) must not end the test program.
    ::signal(SIGPIPE, SIG_IGN);
    Key key(EVP_EC_gen("P-256"));
    Cert cert = issue_cert(key.get(), "127.0.0.1", ca.cert.get(), ca.key.get(), false, place.names.c_str());
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(ctx_, cert.get());
    SSL_CTX_use_PrivateKey(ctx_, key.get());
    SSL_CTX_set_alpn_select_cb(
        ctx_,
        [](SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
           void*) {
          static const unsigned char kHttp11[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
          unsigned char* chosen = nullptr;
          if (SSL_select_next_proto(&chosen, outlen, kHttp11, sizeof kHttp11, in, inlen) != OPENSSL_NPN_NEGOTIATED)
            return SSL_TLSEXT_ERR_NOACK;
          *out = chosen;
          return SSL_TLSEXT_ERR_OK;
        },
        nullptr);
    listener_.emplace([this](int c) { serve(c); }, place.port);
  }
  ~GmailStandIn() {
    listener_.reset();
    SSL_CTX_free(ctx_);
  }
  GmailStandIn(const GmailStandIn&) = delete;
  GmailStandIn& operator=(const GmailStandIn&) = delete;

  std::string origin() const { return "https://127.0.0.1:" + std::to_string(listener_->port()); }

  // ---- set up and look in; any thread
  void add_message(std::string id, std::string thread, std::set<std::string> labels, std::string raw = {},
                   uint64_t date = 1700000000000) {
    std::lock_guard lock(mu_);
    StoredMessage& m = messages_[id] = StoredMessage{std::move(thread), std::move(labels), std::move(raw), 0, date};
    record(HistoryRecord::Kind::Added, id, m, {});
  }
  // Changes behind the client's back, each a record of the history.
  void relabel_message(const std::string& id, const std::vector<std::string>& add,
                       const std::vector<std::string>& remove) {
    std::lock_guard lock(mu_);
    auto it = messages_.find(id);
    if (it != messages_.end()) relabel(id, it->second, add, remove);
  }
  void delete_message(const std::string& id) {
    std::lock_guard lock(mu_);
    auto it = messages_.find(id);
    if (it == messages_.end()) return;
    StoredMessage m = std::move(it->second);
    messages_.erase(it);
    record(HistoryRecord::Kind::Deleted, id, m, {});
  }
  // The history at or before the present history id is no longer kept: a
  // walk from there is answered 404, as Gmail answers one from too far back.
  void forget_history() {
    std::lock_guard lock(mu_);
    forgotten_ = history_;
    std::erase_if(history_records_, [&](const HistoryRecord& h) { return h.id <= forgotten_; });
  }
  uint64_t history_id() const {
    std::lock_guard lock(mu_);
    return history_;
  }
  std::optional<StoredMessage> message(const std::string& id) const {
    std::lock_guard lock(mu_);
    auto it = messages_.find(id);
    if (it == messages_.end()) return std::nullopt;
    return it->second;
  }
  // The change history still kept, oldest first.
  std::vector<HistoryRecord> history() const {
    std::lock_guard lock(mu_);
    return history_records_;
  }
  size_t message_count() const {
    std::lock_guard lock(mu_);
    return messages_.size();
  }
  std::map<std::string, StoredMessage> messages() const {
    std::lock_guard lock(mu_);
    return messages_;
  }
  std::map<std::string, std::string> labels() const {
    std::lock_guard lock(mu_);
    return labels_;
  }
  void add_label(std::string id, std::string name) {
    std::lock_guard lock(mu_);
    labels_[std::move(id)] = std::move(name);
  }
  std::map<std::string, std::string> drafts() const {
    std::lock_guard lock(mu_);
    return drafts_;
  }
  void add_draft(std::string draft, std::string message) {
    std::lock_guard lock(mu_);
    drafts_[std::move(draft)] = std::move(message);
  }
  void set_send_as(std::string json) {
    std::lock_guard lock(mu_);
    send_as_ = std::move(json);
  }
  // A message sent to one of these addresses (lower case) also lands in the
  // Inbox, as Gmail files mail sent to the account's own addresses.
  void deliver_to(std::set<std::string> addresses) {
    std::lock_guard lock(mu_);
    own_addresses_ = std::move(addresses);
  }
  // Another person at the same place: `other` (a stand-in of its own, whose
  // own place nobody needs to reach) keeps that person's mailbox. A sign-in
  // after sign_in_as(&other) is theirs, and every request that carries one
  // of their tokens is answered from their mailbox. A message any of the
  // people sends lands, as Gmail delivers it, in the Inbox of every other
  // one whose deliver_to addresses its To or Cc names.
  void add_person(GmailStandIn& other) {
    {
      std::lock_guard lock(mu_);
      people_.push_back(&other);
    }
    std::lock_guard lock(other.mu_);
    other.front_ = this;
  }
  // Whose the next sign-ins are; none: this stand-in's own person.
  void sign_in_as(GmailStandIn* person) {
    std::lock_guard lock(mu_);
    signing_in_ = person;
  }
  void page_size(size_t n) {
    std::lock_guard lock(mu_);
    page_size_ = n;
  }
  // Upload sessions are then placed on this origin instead of ours.
  void session_origin(std::string origin) {
    std::lock_guard lock(mu_);
    session_origin_ = std::move(origin);
  }
  // ---- the OAuth side: the authorization page at /oauth/authorize, which
  // signs the person in at once and sends the browser back with a code (or
  // with the refusal asked for), and the code exchange at /oauth/token,
  // which checks the client, the redirect address and the PKCE verifier.
  // The scope the person grants; "" leaves the scope out of the answer.
  void grant_scope(std::string scope) {
    std::lock_guard lock(mu_);
    grant_scope_ = std::move(scope);
  }
  // The browser comes back with this "error" instead of a code.
  void refuse_sign_in(std::string error) {
    std::lock_guard lock(mu_);
    refusal_ = std::move(error);
  }
  // The code exchange answers without a refresh token.
  void withhold_refresh_token() {
    std::lock_guard lock(mu_);
    withhold_refresh_ = true;
  }
  // The decoded query of every authorization request, in order.
  std::vector<std::map<std::string, std::string>> authorizations() const {
    std::lock_guard lock(mu_);
    return authorizations_;
  }
  // The refresh tokens the code exchanges handed out, in order.
  std::vector<std::string> refresh_tokens() const {
    std::lock_guard lock(mu_);
    return refresh_tokens_;
  }

  // The access token stops being accepted; a fresh one comes from /oauth/token.
  void expire(std::string token) {
    std::lock_guard lock(mu_);
    expired_.insert(std::move(token));
  }
  void fault(Fault f) {
    std::lock_guard lock(mu_);
    faults_.push_back(std::move(f));
  }
  // Every request seen, in order (a cut one too).
  std::vector<Request> seen() const {
    std::lock_guard lock(mu_);
    return seen_;
  }
  // When each request seen arrived, in the order of seen().
  std::vector<std::chrono::steady_clock::time_point> arrivals() const {
    std::lock_guard lock(mu_);
    return arrivals_;
  }
  // How many requests arrived in each whole second counted from the first.
  std::vector<size_t> per_second() const {
    std::lock_guard lock(mu_);
    std::vector<size_t> out;
    for (const auto& at : arrivals_) {
      const auto second = size_t(std::chrono::duration_cast<std::chrono::seconds>(at - arrivals_.front()).count());
      if (out.size() <= second) out.resize(second + 1);
      ++out[second];
    }
    return out;
  }
  // The stand-in's own share of the work so far: the wall time of its
  // connections from accept to close, and the processor time they took.
  struct Serving {
    std::chrono::nanoseconds wall{};
    std::chrono::nanoseconds cpu{};
  };
  Serving serving() const {
    std::lock_guard lock(mu_);
    return serving_;
  }
  // The "METHOD path" of every request seen whose path contains `part`.
  std::vector<std::string> calls(std::string_view part) const {
    std::vector<std::string> out;
    for (const auto& r : seen())
      if (r.path.find(part) != std::string::npos) out.push_back(r.method + " " + r.path);
    return out;
  }

  static std::string error_body(int code, std::string_view reason, std::string_view status) {
    return "{\"error\":{\"code\":" + std::to_string(code) + ",\"message\":\"stand-in\",\"errors\":[{\"reason\":\"" +
           std::string(reason) + "\",\"domain\":\"global\"}],\"status\":\"" + std::string(status) + "\"}}";
  }

 private:
  static constexpr std::string_view kApi = "/gmail/v1/users/me/";
  static constexpr std::string_view kUpload = "/upload/gmail/v1/users/me/";
  static constexpr std::string_view kSession = "/upload/session/";

  struct Session {
    std::string kind;  // "messages/send", "messages/import", "drafts" or "drafts/<id>"
    std::string metadata;
    uint64_t total = 0;
    std::string bytes;
    std::optional<std::string> answer;  // once complete
  };

  static std::chrono::nanoseconds thread_cpu() {
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
  }

  void serve(int c) {
    const auto wall_from = std::chrono::steady_clock::now();
    const auto cpu_from = thread_cpu();
    serve_one(c);
    const auto cpu = thread_cpu() - cpu_from;
    const auto wall = std::chrono::steady_clock::now() - wall_from;
    std::lock_guard lock(mu_);
    serving_.wall += wall;
    serving_.cpu += cpu;
  }

  void serve_one(int c) {
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, c);
    Request r;
    if (SSL_accept(ssl) == 1 && read_request(ssl, r)) {
      GmailStandIn* who = owner(r);
      std::optional<Reply> a = who->handle(r);
      who->deliver_sent();
      if (a) {
        write_reply(ssl, *a);
        SSL_shutdown(ssl);
      }
    }
    SSL_free(ssl);
    ::close(c);
  }

  // The person whose token the request carries.
  GmailStandIn* owner(const Request& r) {
    auto a = r.header("authorization");
    if (!a || !a->starts_with("Bearer ")) return this;
    std::lock_guard lock(mu_);
    auto it = token_owner_.find(a->substr(7));
    return it == token_owner_.end() ? this : it->second;
  }

  // Whether the To or Cc field of the raw message names one of own_addresses_.
  bool addressed(const std::string& raw) const {
    std::lock_guard lock(mu_);
    if (own_addresses_.empty()) return false;
    std::string lower = raw.substr(0, raw.find("\r\n\r\n"));
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (std::string_view name : {"to:", "cc:"}) {
      const size_t at = lower.starts_with(name) ? 0 : lower.find("\n" + std::string(name));
      if (at == std::string::npos) continue;
      const size_t end = lower.find("\r\n", at + 1);
      const std::string field = lower.substr(at, end == std::string::npos ? std::string::npos : end - at);
      for (const auto& own : own_addresses_)
        if (field.find(own) != std::string::npos) return true;
    }
    return false;
  }

  // A message from `sender` arrives: in the Inbox, with the Return-Path Gmail
  // writes, in the conversation of a message it answers (In-Reply-To or
  // References naming one kept here), else in a conversation of its own.
  void receive(const std::string& raw, const std::string& sender) {
    std::lock_guard lock(mu_);
    std::string thread;
    for (const char* field : {"In-Reply-To", "References"}) {
      auto named = raw_header(raw, field);
      if (!named) continue;
      for (const auto& [id, m] : messages_) {
        auto mid = raw_header(m.raw, "Message-ID");
        if (mid && !mid->empty() && named->find(*mid) != std::string::npos) {
          thread = m.thread;
          break;
        }
      }
      if (!thread.empty()) break;
    }
    const std::string id = "r" + std::to_string(++stored_);
    if (thread.empty()) thread = "t" + id;
    StoredMessage& m = messages_[id] = StoredMessage{thread, {"INBOX"}, "Return-Path: <" + sender + ">\r\n" + raw};
    record(HistoryRecord::Kind::Added, id, m, {});
  }

  // Hands what this person sent to the other people it is addressed to.
  void deliver_sent() {
    std::vector<std::string> sent;
    GmailStandIn* front = nullptr;
    {
      std::lock_guard lock(mu_);
      sent.swap(outbox_);
      front = front_;
    }
    if (sent.empty()) return;
    std::vector<GmailStandIn*> group;
    {
      std::lock_guard lock(front->mu_);
      group = front->people_;
    }
    group.insert(group.begin(), front);
    for (const auto& raw : sent)
      for (GmailStandIn* p : group)
        if (p != this && p->addressed(raw)) p->receive(raw, address_);
  }

  // ---- the API; none: the connection is cut without an answer
  std::optional<Reply> handle(Request& r) {
    std::lock_guard lock(mu_);
    seen_.push_back(r);
    arrivals_.push_back(std::chrono::steady_clock::now());
    const std::string call = r.method + " " + r.path;
    std::optional<Fault> f;
    for (auto it = faults_.begin(); it != faults_.end(); ++it) {
      if (call.find(it->match) == std::string::npos) continue;
      if (it->pass > 0) {
        --it->pass;
        continue;
      }
      f = std::move(*it);
      faults_.erase(it);
      break;
    }
    if (f && f->kind == Fault::Kind::Answer) return f->reply;
    if (f && f->kind == Fault::Kind::CutBefore) return std::nullopt;
    if (f && f->kind == Fault::Kind::CutInside) {
      r.body.resize(std::min(r.body.size(), f->keep));
      (void)route(r);
      return std::nullopt;
    }
    Reply a = route(r);
    if (f && f->kind == Fault::Kind::CutAfter) return std::nullopt;
    return a;
  }

  static Reply json(std::string body, int status = 200) { return Reply{status, {}, std::move(body)}; }
  static Reply not_found() { return json(error_body(404, "notFound", "NOT_FOUND"), 404); }

  static std::string texts(const std::set<std::string>& list) {
    std::string out = "[";
    for (const auto& t : list) out += (out.size() > 1 ? ",\"" : "\"") + t + "\"";
    return out + "]";
  }
  static std::vector<std::string> strings(const orvel_core::json::Value* v) {
    std::vector<std::string> out;
    if (v == nullptr || !v->is_array()) return out;
    for (const auto& e : v->as_array())
      if (e.is_string()) out.emplace_back(e.as_string());
    return out;
  }
  static std::string quoted(std::string_view v) {
    std::string out = "\"";
    for (char ch : v) {
      if (ch == '"' || ch == '\\') out += '\\';
      out += ch;
    }
    return out + "\"";
  }
  static std::string base64url(std::string_view bytes) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
      const uint32_t n = uint32_t(uint8_t(bytes[i])) << 16 | uint32_t(uint8_t(bytes[i + 1])) << 8 | uint8_t(bytes[i + 2]);
      for (int k = 18; k >= 0; k -= 6) out += kAlphabet[(n >> k) & 63];
    }
    if (bytes.size() - i == 1) {
      const uint32_t n = uint32_t(uint8_t(bytes[i])) << 16;
      out += kAlphabet[(n >> 18) & 63];
      out += kAlphabet[(n >> 12) & 63];
      out += "==";
    } else if (bytes.size() - i == 2) {
      const uint32_t n = uint32_t(uint8_t(bytes[i])) << 16 | uint32_t(uint8_t(bytes[i + 1])) << 8;
      for (int k = 18; k >= 6; k -= 6) out += kAlphabet[(n >> k) & 63];
      out += '=';
    }
    return out;
  }
  // A message in the form asked for: "minimal" (ids, labels, history id and
  // size), "raw" (that and the message's bytes) or "metadata"/"full" (that,
  // the date, the snippet and the top part with its header fields).
  std::string message_json(const std::string& id, const StoredMessage& m, std::string_view format = "full") const {
    std::string out = "{\"id\":\"" + id + "\",\"threadId\":\"" + m.thread + "\",\"labelIds\":" + texts(m.labels) +
                      ",\"historyId\":\"" + std::to_string(m.history) + "\",\"sizeEstimate\":" +
                      std::to_string(std::max<size_t>(m.raw.size(), 1));
    if (format == "minimal") return out + "}";
    out += ",\"internalDate\":\"" + std::to_string(m.date) + "\"";
    if (format == "raw") return out + ",\"raw\":\"" + base64url(m.raw) + "\"}";
    std::string_view body = m.raw;
    if (auto end = body.find("\r\n\r\n"); end != std::string_view::npos)
      body.remove_prefix(end + 4);
    else
      body = {};
    std::string snippet;
    for (char ch : body.substr(0, 100)) snippet += (ch == '\r' || ch == '\n') ? ' ' : ch;
    return out + ",\"snippet\":" + quoted(snippet) + ",\"payload\":" + payload_json(m) + "}";
  }
  static std::string payload_json(const StoredMessage& m) {
    std::string headers = "[";
    std::string_view raw = m.raw;
    auto end = raw.find("\r\n\r\n");
    std::string_view head = raw.substr(0, end);
    while (!head.empty()) {
      auto next = head.find("\r\n");
      std::string_view h = head.substr(0, next);
      auto colon = h.find(':');
      if (colon != std::string_view::npos) {
        std::string_view v = h.substr(colon + 1);
        while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
        std::string value;
        for (char ch : v) {
          if (ch == '"' || ch == '\\') value += '\\';
          value += ch;
        }
        if (headers.size() > 1) headers += ',';
        headers += "{\"name\":\"" + std::string(h.substr(0, colon)) + "\",\"value\":\"" + value + "\"}";
      }
      if (next == std::string_view::npos) break;
      head.remove_prefix(next + 2);
    }
    headers += "]";
    return "{\"partId\":\"\",\"mimeType\":\"text/plain\",\"filename\":\"\",\"headers\":" + headers + "}";
  }
  // Each label really added, and each really removed, is one record.
  void relabel(const std::string& id, StoredMessage& m, const std::vector<std::string>& add,
               const std::vector<std::string>& remove) {
    std::set<std::string> added, removed;
    for (const auto& l : add)
      if (m.labels.insert(l).second) added.insert(l);
    for (const auto& l : remove)
      if (m.labels.erase(l) > 0) removed.insert(l);
    if (!added.empty()) record(HistoryRecord::Kind::LabelsAdded, id, m, std::move(added));
    if (!removed.empty()) record(HistoryRecord::Kind::LabelsRemoved, id, m, std::move(removed));
  }
  void record(HistoryRecord::Kind kind, const std::string& id, StoredMessage& m, std::set<std::string> changed) {
    m.history = ++history_;
    history_records_.push_back(HistoryRecord{history_, kind, id, m.thread, m.labels, std::move(changed)});
  }
  static std::string history_json(const HistoryRecord& h) {
    const std::string ids = "{\"id\":\"" + h.message + "\",\"threadId\":\"" + h.thread + "\"";
    const std::string with_labels = ids + ",\"labelIds\":" + texts(h.labels) + "}";
    std::string out = "{\"id\":\"" + std::to_string(h.id) + "\",\"messages\":[" + ids + "}],";
    switch (h.kind) {
      case HistoryRecord::Kind::Added:
        return out + "\"messagesAdded\":[{\"message\":" + with_labels + "}]}";
      case HistoryRecord::Kind::Deleted:
        return out + "\"messagesDeleted\":[{\"message\":" + ids + "}}]}";
      case HistoryRecord::Kind::LabelsAdded:
        return out + "\"labelsAdded\":[{\"message\":" + with_labels + ",\"labelIds\":" + texts(h.changed) + "}]}";
      case HistoryRecord::Kind::LabelsRemoved:
        return out + "\"labelsRemoved\":[{\"message\":" + with_labels + ",\"labelIds\":" + texts(h.changed) + "}]}";
    }
    return out + "}";
  }
  static bool of_type(const Request& r, HistoryRecord::Kind kind) {
    static constexpr std::string_view kNames[] = {"messageAdded", "labelAdded", "labelRemoved", "messageDeleted"};
    bool any = false;
    std::string_view q = r.query;
    while (!q.empty()) {
      auto amp = q.find('&');
      std::string_view pair = q.substr(0, amp);
      if (pair.starts_with("historyTypes=")) {
        any = true;
        if (pair.substr(13) == kNames[static_cast<int>(kind)]) return true;
      }
      if (amp == std::string_view::npos) break;
      q.remove_prefix(amp + 1);
    }
    return !any;
  }
  // users.history.list: the records after startHistoryId, a page at a time.
  Reply history_page(const Request& r) const {
    const std::string start_text = r.param("startHistoryId").value_or("");
    if (start_text.empty() || start_text.find_first_not_of("0123456789") != std::string::npos)
      return json(error_body(400, "invalidArgument", "INVALID_ARGUMENT"), 400);
    const uint64_t start = std::stoull(start_text);
    if (start < forgotten_) return not_found();
    const std::optional<std::string> label = r.param("labelId");
    const size_t size = std::min<size_t>(std::stoull(r.param("maxResults").value_or("100")), 500);
    size_t from = std::stoull(r.param("pageToken").value_or("0"));
    std::string out;
    size_t n = 0;
    bool more = false;
    for (size_t i = from; i < history_records_.size(); ++i) {
      const HistoryRecord& h = history_records_[i];
      if (h.id <= start || !of_type(r, h.kind)) continue;
      if (label && !h.labels.contains(*label) && !h.changed.contains(*label)) continue;
      if (n == size) {
        more = true;
        from = i;
        break;
      }
      out += (n > 0 ? "," : "") + history_json(h);
      ++n;
    }
    std::string answer = "{";
    if (n > 0) answer += "\"history\":[" + out + "],";
    if (more) answer += "\"nextPageToken\":\"" + std::to_string(from) + "\",";
    return json(answer + "\"historyId\":\"" + std::to_string(history_) + "\"}");
  }
  std::string labels_json() const {
    static constexpr std::string_view kSystem[] = {"CHAT", "SENT", "INBOX", "IMPORTANT", "TRASH", "DRAFT",
                                                   "SPAM", "CATEGORY_PERSONAL", "STARRED", "UNREAD"};
    std::string out = "{\"labels\":[";
    bool first = true;
    for (auto id : kSystem) {
      out += (first ? "" : ",") + std::string("{\"id\":\"") + std::string(id) + "\",\"name\":\"" +
             std::string(id) + "\",\"type\":\"system\"}";
      first = false;
    }
    for (const auto& [id, name] : labels_)
      out += ",{\"id\":\"" + id + "\",\"name\":" + quoted(name) + ",\"type\":\"user\"}";
    return out + "]}";
  }
  // labels.get: the label with its counts of messages and threads.
  std::string label_json(const std::string& id, const std::string& name, bool system) const {
    uint64_t total = 0, unread = 0;
    std::set<std::string> threads, unread_threads;
    for (const auto& [mid, m] : messages_) {
      if (!m.labels.contains(id)) continue;
      ++total;
      threads.insert(m.thread);
      if (m.labels.contains("UNREAD")) {
        ++unread;
        unread_threads.insert(m.thread);
      }
    }
    return "{\"id\":\"" + id + "\",\"name\":" + quoted(name) + ",\"type\":\"" + (system ? "system" : "user") +
           "\",\"messagesTotal\":" + std::to_string(total) + ",\"messagesUnread\":" + std::to_string(unread) +
           ",\"threadsTotal\":" + std::to_string(threads.size()) + ",\"threadsUnread\":" +
           std::to_string(unread_threads.size()) + "}";
  }

  // The Message-ID a search asks for ("rfc822msgid:<id>").
  static std::optional<std::string> searched_mid(const Request& r) {
    auto q = r.param("q");
    if (!q) return std::nullopt;
    std::string text = form_decoded(*q);
    constexpr std::string_view kLead = "rfc822msgid:";
    if (!text.starts_with(kLead)) return std::nullopt;
    return text.substr(kLead.size());
  }
  // The terms of a message search the stand-in knows: rfc822msgid:, a
  // quoted subject: and to:, after:YYYY/MM/DD (UTC). Every term must hold.
  static bool found_by(const StoredMessage& m, std::string_view q) {
    while (!q.empty()) {
      while (!q.empty() && q.front() == ' ') q.remove_prefix(1);
      if (q.empty()) break;
      const auto colon = q.find(':');
      if (colon == std::string_view::npos) return false;
      const std::string_view key = q.substr(0, colon);
      q.remove_prefix(colon + 1);
      std::string value;
      if (!q.empty() && q.front() == '"') {
        const auto close = q.find('"', 1);
        value = std::string(q.substr(1, close - 1));
        q.remove_prefix(close == std::string_view::npos ? q.size() : close + 1);
      } else {
        const auto space = q.find(' ');
        value = std::string(q.substr(0, space));
        q.remove_prefix(space == std::string_view::npos ? q.size() : space);
      }
      if (key == "rfc822msgid") {
        if (!carries_mid(m, value)) return false;
      } else if (key == "subject") {
        if (raw_header(m.raw, "Subject").value_or("").find(value) == std::string::npos) return false;
      } else if (key == "to") {
        if (raw_header(m.raw, "To").value_or("").find(value) == std::string::npos) return false;
      } else if (key == "after") {
        int y = 0;
        unsigned mo = 0, d = 0;
        if (std::sscanf(value.c_str(), "%d/%u/%u", &y, &mo, &d) != 3) return false;
        const auto day = std::chrono::sys_days(std::chrono::year{y} / std::chrono::month{mo} / std::chrono::day{d});
        if (int64_t(m.date) < int64_t(day.time_since_epoch().count()) * 86'400'000) return false;
      } else {
        return false;
      }
    }
    return true;
  }
  static bool carries_mid(const StoredMessage& m, const std::string& bare) {
    auto h = raw_header(m.raw, "Message-ID");
    return h && (*h == bare || *h == "<" + bare + ">");
  }

  bool authorized(const Request& r) const {
    auto a = r.header("authorization");
    if (!a || !a->starts_with("Bearer ")) return false;
    return !expired_.contains(a->substr(7));
  }

  Reply route(Request& r) {
    // Google's own addresses of the two OAuth steps lead to the same place.
    if (r.path == "/o/oauth2/v2/auth") r.path = "/oauth/authorize";
    if (r.path == "/token") r.path = "/oauth/token";
    if (r.method == "GET" && r.path == "/oauth/authorize") return authorize(r);
    if (r.path == "/oauth/token" && form_of(r.body)["grant_type"] == "authorization_code") return exchange(r);
    if (r.path == "/oauth/token") {
      ++tokens_;
      if (auto o = refresh_owner_.find(form_of(r.body)["refresh_token"]); o != refresh_owner_.end())
        token_owner_["fresh-" + std::to_string(tokens_)] = o->second;
      return json("{\"access_token\":\"fresh-" + std::to_string(tokens_) +
                  "\",\"expires_in\":3599,\"token_type\":\"Bearer\",\"scope\":\"https://www.googleapis.com/auth/"
                  "gmail.modify\"}");
    }
    if (!authorized(r)) return json(error_body(401, "authError", "UNAUTHENTICATED"), 401);
    if (r.path.starts_with(kSession)) return chunk(r);
    if (r.path.starts_with(kUpload)) return start(r, r.path.substr(kUpload.size()));
    if (!r.path.starts_with(kApi)) return not_found();
    const std::string rest = r.path.substr(kApi.size());
    auto body = orvel_core::json::parse(r.body.empty() ? "{}" : r.body);
    const orvel_core::json::Value doc = body ? std::move(*body) : orvel_core::json::Value();
    auto member = [&](std::string_view k) { return doc.is_object() ? doc.find(k) : nullptr; };

    if (r.method == "GET" && rest == "profile")
      return json("{\"emailAddress\":\"" + address_ + "\",\"historyId\":\"" + std::to_string(history_) +
                  "\",\"messagesTotal\":" + std::to_string(messages_.size()) + "}");
    if (r.method == "GET" && rest == "history") return history_page(r);
    if (r.method == "GET" && rest == "labels") return json(labels_json());
    if (r.method == "GET" && rest.starts_with("threads/")) {
      const std::string thread = rest.substr(8);
      std::string out;
      uint64_t latest = 0;
      for (const auto& [id, m] : messages_) {
        if (m.thread != thread) continue;
        out += (out.empty() ? "" : ",") + message_json(id, m, "metadata");
        latest = std::max(latest, m.history);
      }
      if (out.empty()) return not_found();
      return json("{\"id\":\"" + thread + "\",\"historyId\":\"" + std::to_string(latest) + "\",\"messages\":[" +
                  out + "]}");
    }
    if (r.method == "GET" && rest == "settings/sendAs") return json(send_as_);
    if (r.method == "GET" && rest == "messages") {
      // Newest first, as Gmail lists; a page token is the place in that order.
      const std::optional<std::string> label = r.param("labelIds");
      const std::optional<std::string> wanted = r.param("q");
      size_t size = page_size_;
      if (auto asked = r.param("maxResults")) size = std::min<size_t>(size, std::stoull(*asked));
      std::vector<std::pair<uint64_t, const std::string*>> order;
      for (const auto& [id, m] : messages_) {
        if (label && !m.labels.contains(*label)) continue;
        if (wanted && !found_by(m, form_decoded(*wanted))) continue;
        order.emplace_back(m.date, &id);
      }
      std::sort(order.begin(), order.end(), [](const auto& x, const auto& y) {
        return x.first != y.first ? x.first > y.first : *x.second > *y.second;
      });
      const size_t from = std::min<size_t>(std::stoull(r.param("pageToken").value_or("0")), order.size());
      const size_t to = std::min(order.size(), from + size);
      std::string out = "{\"messages\":[";
      for (size_t i = from; i < to; ++i)
        out += (i > from ? "," : "") + std::string("{\"id\":\"") + *order[i].second + "\",\"threadId\":\"" +
               messages_.at(*order[i].second).thread + "\"}";
      out += "]";
      if (to < order.size()) out += ",\"nextPageToken\":\"" + std::to_string(to) + "\"";
      return json(out + "}");
    }
    if (r.method == "POST" && rest == "messages/batchModify") {
      for (const auto& id : strings(member("ids"))) {
        auto it = messages_.find(id);
        if (it != messages_.end()) relabel(id, it->second, strings(member("addLabelIds")), strings(member("removeLabelIds")));
      }
      return Reply{204, {}, {}};
    }
    if (r.method == "GET" && rest == "drafts") {
      const std::optional<std::string> wanted = searched_mid(r);
      std::string out = "{\"drafts\":[";
      bool first = true;
      for (const auto& [d, id] : drafts_) {
        auto m = messages_.find(id);
        if (m == messages_.end() || (wanted && !carries_mid(m->second, *wanted))) continue;
        out += (first ? "" : ",") + std::string("{\"id\":\"") + d + "\",\"message\":{\"id\":\"" + id +
               "\",\"threadId\":\"" + m->second.thread + "\"}}";
        first = false;
      }
      return json(out + "]}");
    }
    if (r.method == "GET" && rest.starts_with("drafts/")) {
      auto d = drafts_.find(rest.substr(7));
      if (d == drafts_.end() || !messages_.contains(d->second)) return not_found();
      return json("{\"id\":\"" + d->first + "\",\"message\":" + message_json(d->second, messages_.at(d->second)) + "}");
    }
    if (r.method == "POST" && rest == "labels") {
      const auto* name = member("name");
      if (name == nullptr || !name->is_string()) return json(error_body(400, "invalidArgument", "INVALID_ARGUMENT"), 400);
      const std::string id = "Label_" + std::to_string(++labels_made_);
      labels_[id] = std::string(name->as_string());
      return json("{\"id\":\"" + id + "\",\"name\":\"" + labels_[id] + "\"}");
    }
    if (rest.starts_with("labels/")) {
      const std::string label = rest.substr(7);
      if (r.method == "GET" && !labels_.contains(label)) {
        static const std::set<std::string> kSystem = {"CHAT", "SENT", "INBOX", "IMPORTANT", "TRASH", "DRAFT",
                                                      "SPAM", "CATEGORY_PERSONAL", "STARRED", "UNREAD"};
        if (!kSystem.contains(label)) return not_found();
        return json(label_json(label, label, true));
      }
      auto l = labels_.find(label);
      if (l == labels_.end()) return not_found();
      if (r.method == "GET") return json(label_json(l->first, l->second, false));
      if (r.method == "PATCH") {
        const auto* name = member("name");
        if (name && name->is_string()) l->second = std::string(name->as_string());
        return json("{\"id\":\"" + l->first + "\",\"name\":\"" + l->second + "\"}");
      }
      if (r.method == "DELETE") {
        for (auto& [id, m] : messages_) m.labels.erase(l->first);
        labels_.erase(l);
        return Reply{204, {}, {}};
      }
      return not_found();
    }
    if (r.method == "POST" && rest == "drafts/send") {
      const auto* id = member("id");
      auto d = id && id->is_string() ? drafts_.find(std::string(id->as_string())) : drafts_.end();
      if (d == drafts_.end()) return not_found();
      StoredMessage& m = messages_[d->second];
      m.labels = {"SENT"};
      if (to_own_address(m.raw)) m.labels.insert("INBOX");
      std::string answer = "{\"id\":\"" + d->second + "\",\"threadId\":\"" + m.thread + "\"}";
      drafts_.erase(d);
      return json(answer);
    }
    if (r.method == "DELETE" && rest.starts_with("drafts/")) {
      auto d = drafts_.find(rest.substr(7));
      if (d == drafts_.end()) return not_found();
      messages_.erase(d->second);
      drafts_.erase(d);
      return Reply{204, {}, {}};
    }
    if (rest.starts_with("messages/")) {
      std::string id = rest.substr(9);
      std::string verb;
      if (auto slash = id.find('/'); slash != std::string::npos) {
        verb = id.substr(slash + 1);
        id.resize(slash);
      }
      auto it = messages_.find(id);
      if (it == messages_.end()) return not_found();
      StoredMessage& m = it->second;
      if (r.method == "GET" && verb.empty()) return json(message_json(id, m, r.param("format").value_or("full")));
      if (r.method == "POST" && verb == "modify")
        relabel(id, m, strings(member("addLabelIds")), strings(member("removeLabelIds")));
      else if (r.method == "POST" && verb == "trash")
        relabel(id, m, {"TRASH"}, {"INBOX"});
      else if (r.method == "POST" && verb == "untrash")
        relabel(id, m, {}, {"TRASH"});
      else
        return not_found();
      return json("{\"id\":\"" + id + "\"}");
    }
    return not_found();
  }

  Reply start(const Request& r, const std::string& kind) {
    if (r.param("uploadType") != "resumable") return json(error_body(400, "badRequest", "INVALID_ARGUMENT"), 400);
    if (kind.starts_with("drafts/") && !drafts_.contains(kind.substr(7))) return not_found();
    Session s;
    s.kind = kind;
    s.metadata = r.body;
    s.total = std::stoull(r.header("x-upload-content-length").value_or("0"));
    const int n = ++sessions_made_;
    sessions_[n] = std::move(s);
    const std::string where = session_origin_.empty() ? origin() : session_origin_;
    return Reply{200, {{"Location", where + std::string(kSession) + std::to_string(n)}}, {}};
  }

  static Reply held(const Session& s) {
    Reply a{308, {}, {}};
    if (!s.bytes.empty()) a.headers.emplace_back("Range", "bytes=0-" + std::to_string(s.bytes.size() - 1));
    return a;
  }

  Reply chunk(const Request& r) {
    auto it = sessions_.find(std::stoi(r.path.substr(kSession.size())));
    if (it == sessions_.end()) return not_found();
    Session& s = it->second;
    if (r.method == "DELETE") {
      sessions_.erase(it);
      return Reply{499, {}, {}};
    }
    if (s.answer) return json(*s.answer);
    const std::string range = r.header("content-range").value_or("");
    if (!range.starts_with("bytes */")) {
      // "bytes A-B/T": bytes the server already holds are not taken twice.
      const uint64_t from = std::stoull(range.substr(6));
      if (from > s.bytes.size()) return held(s);
      const uint64_t skip = s.bytes.size() - from;
      if (skip < r.body.size()) s.bytes += r.body.substr(skip);
    }
    if (s.bytes.size() < s.total) return held(s);
    s.answer = finish(s);
    return json(*s.answer);
  }

  // Whether the To field of the raw message names one of own_addresses_.
  bool to_own_address(const std::string& raw) const {
    if (own_addresses_.empty()) return false;
    std::string lower = raw.substr(0, raw.find("\r\n\r\n"));
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const size_t at = lower.starts_with("to:") ? 0 : lower.find("\nto:");
    if (at == std::string::npos) return false;
    const size_t end = lower.find("\r\n", at + 1);
    const std::string field = lower.substr(at, end == std::string::npos ? std::string::npos : end - at);
    for (const auto& a : own_addresses_)
      if (field.find(a) != std::string::npos) return true;
    return false;
  }

  // Stores the uploaded message; the answer of the upload.
  std::string finish(const Session& s) {
    auto meta = orvel_core::json::parse(s.metadata.empty() ? "{}" : s.metadata);
    const orvel_core::json::Value doc = meta ? std::move(*meta) : orvel_core::json::Value();
    const orvel_core::json::Value* inner = s.kind.starts_with("drafts") && doc.is_object() ? doc.find("message") : &doc;
    std::string thread;
    if (inner && inner->is_object())
      if (const auto* t = inner->find("threadId"); t && t->is_string()) thread = std::string(t->as_string());
    const std::string id = "u" + std::to_string(++stored_);
    if (thread.empty()) thread = "t" + id;
    StoredMessage m{thread, {}, s.bytes};
    if (s.kind == "messages/send") m.labels = {"SENT"};
    if (s.kind == "messages/send" && to_own_address(m.raw)) m.labels.insert("INBOX");
    if (s.kind == "messages/send" && (!people_.empty() || front_ != this)) outbox_.push_back(m.raw);
    if (s.kind == "messages/import")
      for (const auto& l : strings(doc.is_object() ? doc.find("labelIds") : nullptr)) m.labels.insert(l);
    if (s.kind.starts_with("drafts")) m.labels = {"DRAFT"};
    record(HistoryRecord::Kind::Added, id, messages_[id] = std::move(m), {});
    const std::string ids = "{\"id\":\"" + id + "\",\"threadId\":\"" + thread + "\"}";
    if (!s.kind.starts_with("drafts")) return ids;
    std::string draft = s.kind.size() > 7 ? s.kind.substr(7) : "d" + std::to_string(stored_);
    if (auto old = drafts_.find(draft); old != drafts_.end()) messages_.erase(old->second);
    drafts_[draft] = id;
    return "{\"id\":\"" + draft + "\",\"message\":" + ids + "}";
  }

  // One authorization waiting for its code exchange.
  struct Issued {
    std::string client_id;
    std::string redirect_uri;
    std::string challenge;
  };

  static std::map<std::string, std::string> form_of(std::string_view text) {
    std::map<std::string, std::string> out;
    while (!text.empty()) {
      const auto amp = text.find('&');
      const std::string_view pair = text.substr(0, amp);
      const auto eq = pair.find('=');
      out[form_decoded(pair.substr(0, eq))] = eq == std::string_view::npos ? "" : form_decoded(pair.substr(eq + 1));
      if (amp == std::string_view::npos) break;
      text.remove_prefix(amp + 1);
    }
    return out;
  }
  static std::string form_encoded(std::string_view v) {
    static const char* kHex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : v) {
      if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
        out += static_cast<char>(c);
      } else {
        out += '%';
        out += kHex[c >> 4];
        out += kHex[c & 15];
      }
    }
    return out;
  }
  // base64url without padding of the SHA-256 of `text`: the S256 challenge.
  static std::string s256(std::string_view text) {
    unsigned char digest[32];
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
    static const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    unsigned bits = 0;
    int count = 0;
    for (unsigned char c : digest) {
      bits = (bits << 8) | c;
      count += 8;
      while (count >= 6) {
        out += kAlphabet[(bits >> (count - 6)) & 63];
        count -= 6;
      }
    }
    if (count > 0) out += kAlphabet[(bits << (6 - count)) & 63];
    return out;
  }
  static Reply oauth_error(std::string_view error, int status = 400) {
    return json("{\"error\":\"" + std::string(error) + "\"}", status);
  }

  Reply authorize(const Request& r) {
    auto asked = form_of(r.query);
    authorizations_.push_back(asked);
    if (asked["response_type"] != "code" || asked["code_challenge_method"] != "S256" ||
        asked["code_challenge"].empty() || asked["client_id"].empty() || asked["redirect_uri"].empty())
      return oauth_error("invalid_request");
    std::string back = asked["redirect_uri"] + "?";
    if (refusal_) {
      back += "error=" + form_encoded(*refusal_);
    } else {
      const std::string code = "4/c0de-" + std::to_string(authorizations_.size());
      issued_[code] = Issued{asked["client_id"], asked["redirect_uri"], asked["code_challenge"]};
      back += "code=" + form_encoded(code);
    }
    back += "&state=" + form_encoded(asked["state"]) + "&scope=" + form_encoded(asked["scope"]);
    return Reply{302, {{"Location", back}}, {}};
  }

  Reply exchange(const Request& r) {
    auto form = form_of(r.body);
    auto it = issued_.find(form["code"]);
    if (it == issued_.end()) return oauth_error("invalid_grant");
    const Issued issued = std::move(it->second);
    issued_.erase(it);  // a code is good for one exchange
    if (form["client_id"] != issued.client_id || form["redirect_uri"] != issued.redirect_uri ||
        form["client_secret"].empty() || s256(form["code_verifier"]) != issued.challenge)
      return oauth_error("invalid_grant");
    ++tokens_;
    std::string out = "{\"access_token\":\"fresh-" + std::to_string(tokens_) +
                      "\",\"expires_in\":3599,\"token_type\":\"Bearer\"";
    if (!grant_scope_.empty()) out += ",\"scope\":\"" + grant_scope_ + "\"";
    if (signing_in_) token_owner_["fresh-" + std::to_string(tokens_)] = signing_in_;
    if (!withhold_refresh_) {
      refresh_tokens_.push_back("1//r3fresh-" + std::to_string(tokens_));
      out += ",\"refresh_token\":\"" + refresh_tokens_.back() + "\"";
      if (signing_in_) refresh_owner_[refresh_tokens_.back()] = signing_in_;
    }
    return json(out + "}");
  }

  SSL_CTX* ctx_ = nullptr;
  mutable std::mutex mu_;
  std::string grant_scope_ = "https://www.googleapis.com/auth/gmail.modify";
  std::optional<std::string> refusal_;
  bool withhold_refresh_ = false;
  std::map<std::string, Issued> issued_;
  std::vector<std::map<std::string, std::string>> authorizations_;
  std::vector<std::string> refresh_tokens_;
  std::string address_;
  std::map<std::string, StoredMessage> messages_;
  std::map<std::string, std::string> drafts_;
  std::map<std::string, std::string> labels_;
  int labels_made_ = 0;
  std::map<int, Session> sessions_;
  std::string send_as_ = "{\"sendAs\":[]}";
  std::set<std::string> own_addresses_;
  std::string session_origin_;
  std::set<std::string> expired_;
  std::deque<Fault> faults_;
  std::vector<Request> seen_;
  std::vector<std::chrono::steady_clock::time_point> arrivals_;
  Serving serving_;
  uint64_t history_ = 100;
  uint64_t forgotten_ = 0;
  std::vector<HistoryRecord> history_records_;
  size_t page_size_ = 500;
  int tokens_ = 0;
  int sessions_made_ = 0;
  int stored_ = 0;
  // The other people at this place (add_person), the one who signs in next
  // (none: this one), and whose each token is.
  std::vector<GmailStandIn*> people_;
  GmailStandIn* front_ = this;
  GmailStandIn* signing_in_ = nullptr;
  std::map<std::string, GmailStandIn*> token_owner_;
  std::map<std::string, GmailStandIn*> refresh_owner_;
  std::vector<std::string> outbox_;  // sent, not yet handed to the other people
  std::optional<http::testing::LoopbackListener> listener_;
};

}  // namespace source_gmail::stand_in
