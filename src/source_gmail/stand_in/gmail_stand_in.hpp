#pragma once

// For tests: a Gmail API of our own on loopback over HTTPS, with the test
// authority's certificate. It keeps messages with their labels, drafts,
// send-as identities and resumable upload sessions, answers the calls the
// write side makes, renews access tokens at /oauth/token, and plays faults
// asked for in advance: a status with headers and body, or a connection cut
// (before the request is carried out, after it, or inside an upload chunk).
// Every connection is answered once and closed.

#include <openssl/ssl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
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
};

struct StoredMessage {
  std::string thread;
  std::set<std::string> labels;
  std::string raw;
};

class GmailStandIn {
 public:
  explicit GmailStandIn(const Authority& ca, std::string address = "me@example.com")
      : address_(std::move(address)) {
    Key key(EVP_EC_gen("P-256"));
    Cert cert = issue_cert(key.get(), "127.0.0.1", ca.cert.get(), ca.key.get(), false);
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
    listener_.emplace([this](int c) { serve(c); });
  }
  ~GmailStandIn() {
    listener_.reset();
    SSL_CTX_free(ctx_);
  }
  GmailStandIn(const GmailStandIn&) = delete;
  GmailStandIn& operator=(const GmailStandIn&) = delete;

  std::string origin() const { return "https://127.0.0.1:" + std::to_string(listener_->port()); }

  // ---- set up and look in; any thread
  void add_message(std::string id, std::string thread, std::set<std::string> labels, std::string raw = {}) {
    std::lock_guard lock(mu_);
    messages_[std::move(id)] = StoredMessage{std::move(thread), std::move(labels), std::move(raw)};
  }
  std::optional<StoredMessage> message(const std::string& id) const {
    std::lock_guard lock(mu_);
    auto it = messages_.find(id);
    if (it == messages_.end()) return std::nullopt;
    return it->second;
  }
  size_t message_count() const {
    std::lock_guard lock(mu_);
    return messages_.size();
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
  void page_size(size_t n) {
    std::lock_guard lock(mu_);
    page_size_ = n;
  }
  // Upload sessions are then placed on this origin instead of ours.
  void session_origin(std::string origin) {
    std::lock_guard lock(mu_);
    session_origin_ = std::move(origin);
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

  void serve(int c) {
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, c);
    Request r;
    if (SSL_accept(ssl) == 1 && read_request(ssl, r)) {
      std::optional<Reply> a = handle(r);
      if (a) {
        write_reply(ssl, *a);
        SSL_shutdown(ssl);
      }
    }
    SSL_free(ssl);
    ::close(c);
  }

  // ---- the API; none: the connection is cut without an answer
  std::optional<Reply> handle(Request& r) {
    std::lock_guard lock(mu_);
    seen_.push_back(r);
    const std::string call = r.method + " " + r.path;
    std::optional<Fault> f;
    for (auto it = faults_.begin(); it != faults_.end(); ++it) {
      if (call.find(it->match) == std::string::npos) continue;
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
  std::string message_json(const std::string& id, const StoredMessage& m) const {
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
    return "{\"id\":\"" + id + "\",\"threadId\":\"" + m.thread + "\",\"historyId\":\"100\",\"internalDate\":\"1700000000000\",\"labelIds\":" +
           texts(m.labels) + ",\"payload\":{\"mimeType\":\"text/plain\",\"headers\":" + headers + "}}";
  }
  static void relabel(StoredMessage& m, const std::vector<std::string>& add, const std::vector<std::string>& remove) {
    for (const auto& l : add) m.labels.insert(l);
    for (const auto& l : remove) m.labels.erase(l);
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
    if (r.path == "/oauth/token") {
      ++tokens_;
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
      return json("{\"emailAddress\":\"" + address_ + "\",\"historyId\":\"100\",\"messagesTotal\":" +
                  std::to_string(messages_.size()) + "}");
    if (r.method == "GET" && rest == "settings/sendAs") return json(send_as_);
    if (r.method == "GET" && rest == "messages") {
      const std::optional<std::string> label = r.param("labelIds");
      const std::string after = r.param("pageToken").value_or("");
      const std::optional<std::string> wanted = searched_mid(r);
      std::string out = "{\"messages\":[";
      size_t n = 0;
      std::string last;
      bool more = false;
      for (const auto& [id, m] : messages_) {
        if ((label && !m.labels.contains(*label)) || (!after.empty() && id <= after)) continue;
        if (wanted && !carries_mid(m, *wanted)) continue;
        if (n == page_size_) {
          more = true;
          break;
        }
        out += (n > 0 ? "," : "") + std::string("{\"id\":\"") + id + "\",\"threadId\":\"" + m.thread + "\"}";
        last = id;
        ++n;
      }
      out += "]";
      if (more) out += ",\"nextPageToken\":\"" + last + "\"";
      return json(out + "}");
    }
    if (r.method == "POST" && rest == "messages/batchModify") {
      for (const auto& id : strings(member("ids"))) {
        auto it = messages_.find(id);
        if (it != messages_.end()) relabel(it->second, strings(member("addLabelIds")), strings(member("removeLabelIds")));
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
      auto l = labels_.find(rest.substr(7));
      if (l == labels_.end()) return not_found();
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
      if (r.method == "GET" && verb.empty()) return json(message_json(id, m));
      if (r.method == "POST" && verb == "modify")
        relabel(m, strings(member("addLabelIds")), strings(member("removeLabelIds")));
      else if (r.method == "POST" && verb == "trash")
        relabel(m, {"TRASH"}, {"INBOX"});
      else if (r.method == "POST" && verb == "untrash")
        relabel(m, {}, {"TRASH"});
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
    if (s.kind == "messages/import")
      for (const auto& l : strings(doc.is_object() ? doc.find("labelIds") : nullptr)) m.labels.insert(l);
    if (s.kind.starts_with("drafts")) m.labels = {"DRAFT"};
    messages_[id] = std::move(m);
    const std::string ids = "{\"id\":\"" + id + "\",\"threadId\":\"" + thread + "\"}";
    if (!s.kind.starts_with("drafts")) return ids;
    std::string draft = s.kind.size() > 7 ? s.kind.substr(7) : "d" + std::to_string(stored_);
    if (auto old = drafts_.find(draft); old != drafts_.end()) messages_.erase(old->second);
    drafts_[draft] = id;
    return "{\"id\":\"" + draft + "\",\"message\":" + ids + "}";
  }

  SSL_CTX* ctx_ = nullptr;
  mutable std::mutex mu_;
  std::string address_;
  std::map<std::string, StoredMessage> messages_;
  std::map<std::string, std::string> drafts_;
  std::map<std::string, std::string> labels_;
  int labels_made_ = 0;
  std::map<int, Session> sessions_;
  std::string send_as_ = "{\"sendAs\":[]}";
  std::string session_origin_;
  std::set<std::string> expired_;
  std::deque<Fault> faults_;
  std::vector<Request> seen_;
  size_t page_size_ = 500;
  int tokens_ = 0;
  int sessions_made_ = 0;
  int stored_ = 0;
  std::optional<http::testing::LoopbackListener> listener_;
};

}  // namespace source_gmail::stand_in
