#include "source_gmail/http/curl_client.hpp"

#include <curl/curl.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <atomic>
#include <boost/url/parse.hpp>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "orvel_core/task/blocking.hpp"
#include "orvel_core/task/oneshot.hpp"
#include "source_gmail/http/curl_library.hpp"
#include "source_gmail/http/public_only.hpp"

namespace source_gmail::http {

namespace curl_transport {

using Outcome = orvel_core::Result<HttpAnswer, TransportFailure>;
using orvel_source::SourceError;

// A CA file larger than this is no certificate.
constexpr std::size_t kCaFileLimit = 1 << 20;

// libcurl's functions; only called once a client exists, which needs them
// loaded.
const curl_library::Functions& lib() { return *curl_library::functions(); }

void wipe(std::string& s) {
  if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
  s.clear();
}

void wipe_list(curl_slist* list) {
  for (curl_slist* n = list; n; n = n->next)
    if (n->data) OPENSSL_cleanse(n->data, std::strlen(n->data));
  lib().slist_free_all(list);
}

// The one trusted root of a client, handed to each new TLS context in place
// of every other; made and freed by libcurl's OpenSSL, as the contexts are.
struct Trust {
  X509* ca = nullptr;
  Trust() = default;
  Trust(const Trust&) = delete;
  Trust& operator=(const Trust&) = delete;
  ~Trust() {
    if (ca) lib().x509_free(ca);
  }
};

CURLcode install_trust(CURL*, void* ssl_ctx, void* data) {
  const auto* trust = static_cast<const Trust*>(data);
  const curl_library::Functions& f = lib();
  X509_STORE* store = f.x509_store_new();
  if (!store) return CURLE_OUT_OF_MEMORY;
  if (f.x509_store_add_cert(store, trust->ca) != 1) {
    f.x509_store_free(store);
    return CURLE_SSL_CACERT_BADFILE;
  }
  f.ssl_ctx_set_cert_store(static_cast<SSL_CTX*>(ssl_ctx), store);
  return CURLE_OK;
}

CURLcode install_default_paths(CURL*, void* ssl_ctx, void*) {
  return lib().ssl_ctx_set_default_verify_paths(static_cast<SSL_CTX*>(ssl_ctx)) == 1 ? CURLE_OK
                                                                                    : CURLE_SSL_CACERT_BADFILE;
}

// One request on its way: the easy handle and everything it points into.
struct Transfer {
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  curl_slist* resolve = nullptr;
  std::string url;
  std::string method;
  std::optional<std::string> body;
  HttpAnswer answer;
  std::uint64_t limit = 0;
  std::shared_ptr<std::atomic<bool>> abandoned = std::make_shared<std::atomic<bool>>(false);
  std::optional<orvel_core::task::OneshotSender<Outcome>> reply;
  char error[CURL_ERROR_SIZE] = {};

  Transfer() = default;
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
  ~Transfer() {
    if (easy) lib().easy_cleanup(easy);
    wipe_list(headers);
    lib().slist_free_all(resolve);
    if (body) wipe(*body);  // a token exchange sends secrets in its body
  }
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  const std::uint64_t have = t->answer.body.size();
  const std::uint64_t room = t->limit > have ? t->limit - have : 0;
  if (n > room) {
    t->answer.body.append(data, static_cast<std::size_t>(room));
    t->answer.over_limit = true;
    return 0;  // ends the transfer: the rest is not read
  }
  t->answer.body.append(data, n);
  return n;
}

std::string_view trim_header_space(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    t->answer.headers.clear();  // a new answer (after an interim one)
    return n;
  }
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  std::string name(trim_header_space(line.substr(0, colon)));
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
  t->answer.headers.emplace_back(std::move(name), std::string(trim_header_space(line.substr(colon + 1))));
  return n;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(user)->abandoned->load() ? 1 : 0;
}

TransportFailure::Kind kind_of(CURLcode rc) {
  switch (rc) {
    case CURLE_OPERATION_TIMEDOUT:
      return TransportFailure::Kind::Timeout;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
      return TransportFailure::Kind::Connect;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_USE_SSL_FAILED:
      return TransportFailure::Kind::Tls;
    default:
      return TransportFailure::Kind::Other;
  }
}

Outcome outcome_of(Transfer& t, CURLcode rc) {
  long status = 0;
  curl_library::getinfo(lib(), t.easy, CURLINFO_RESPONSE_CODE, &status);
  if (rc == CURLE_OK || (rc == CURLE_WRITE_ERROR && t.answer.over_limit)) {
    t.answer.status = static_cast<std::uint16_t>(status);
    return std::move(t.answer);
  }
  TransportFailure f;
  f.kind = kind_of(rc);
  long request_bytes = 0;
  curl_library::getinfo(lib(), t.easy, CURLINFO_REQUEST_SIZE, &request_bytes);
  // Without a connection (or without its TLS) nothing was sent.
  f.sent = f.kind != TransportFailure::Kind::Connect && f.kind != TransportFailure::Kind::Tls && request_bytes > 0;
  f.detail = t.error[0] ? std::string(t.error) : std::string(lib().easy_strerror(rc));
  return orvel_core::Err(std::move(f));
}

// The multi handle and the transfers handed to its thread.
struct Core {
  CURLM* multi = nullptr;
  std::mutex m;
  std::vector<std::unique_ptr<Transfer>> incoming;
  bool stop = false;

  Core() = default;
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;
  ~Core() {
    if (multi) lib().multi_cleanup(multi);
  }
  void poke() const { lib().multi_wakeup(multi); }
};

void finish(Transfer& t, CURLcode rc) {
  if (t.reply) t.reply->send(outcome_of(t, rc));
  t.reply.reset();
}

void run_transfers(std::shared_ptr<Core> core) {
  orvel_core::task::set_thread_name("orvel-gmail-http");
  std::map<CURL*, std::unique_ptr<Transfer>> running;
  for (;;) {
    std::vector<std::unique_ptr<Transfer>> fresh;
    {
      std::lock_guard lk(core->m);
      if (core->stop) break;
      fresh.swap(core->incoming);
    }
    for (auto& t : fresh) {
      if (lib().multi_add_handle(core->multi, t->easy) != CURLM_OK) {
        finish(*t, CURLE_FAILED_INIT);
        continue;
      }
      CURL* easy = t->easy;
      running.emplace(easy, std::move(t));
    }
    int still = 0;
    lib().multi_perform(core->multi, &still);
    int left = 0;
    while (CURLMsg* msg = lib().multi_info_read(core->multi, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      auto it = running.find(msg->easy_handle);
      const CURLcode rc = msg->data.result;
      lib().multi_remove_handle(core->multi, msg->easy_handle);
      if (it == running.end()) continue;
      finish(*it->second, rc);
      running.erase(it);
    }
    lib().multi_poll(core->multi, nullptr, 0, 1000, nullptr);
  }
  // The client is gone: what still runs is dropped, and its callers see the
  // reply channel closed.
  for (auto& [easy, t] : running) lib().multi_remove_handle(core->multi, easy);
}

class CurlClient final : public HttpClient {
 public:
  CurlClient(CurlSettings settings, std::unique_ptr<Trust> trust, std::shared_ptr<Core> core)
      : settings_(std::move(settings)), trust_(std::move(trust)), core_(std::move(core)) {}
  ~CurlClient() override {
    {
      std::lock_guard lk(core_->m);
      core_->stop = true;
    }
    core_->poke();
    if (worker_.joinable()) {
      if (worker_.get_id() == std::this_thread::get_id())
        worker_.detach();
      else
        worker_.join();
    }
  }
  void start() { worker_ = std::thread(run_transfers, core_); }

  boost::asio::awaitable<Outcome> send(HttpRequest request) override;

 private:
  // The easy handle of a request, or why none could be made.
  orvel_core::Result<std::unique_ptr<Transfer>, TransportFailure> prepare(HttpRequest& request,
                                                                       const std::optional<std::string>& pin);

  CurlSettings settings_;
  std::unique_ptr<Trust> trust_;
  std::shared_ptr<Core> core_;
  std::thread worker_;
};

// Stops the transfer when the caller stops waiting for it.
struct AbandonOnLeave {
  std::shared_ptr<Core> core;
  std::shared_ptr<std::atomic<bool>> flag;
  bool done = false;
  AbandonOnLeave(std::shared_ptr<Core> c, std::shared_ptr<std::atomic<bool>> f)
      : core(std::move(c)), flag(std::move(f)) {}
  AbandonOnLeave(const AbandonOnLeave&) = delete;
  AbandonOnLeave& operator=(const AbandonOnLeave&) = delete;
  ~AbandonOnLeave() {
    if (done) return;
    flag->store(true);
    core->poke();
  }
};

TransportFailure not_made(TransportFailure::Kind kind, std::string detail) {
  return TransportFailure{kind, false, std::move(detail)};
}

std::string bracketed(const boost::asio::ip::address& a) {
  return a.is_v6() ? "[" + a.to_string() + "]" : a.to_string();
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](unsigned char x, unsigned char y) {
    return (x >= 'A' && x <= 'Z' ? x + 32 : x) == (y >= 'A' && y <= 'Z' ? y + 32 : y);
  });
}

orvel_core::Result<std::unique_ptr<Transfer>, TransportFailure> CurlClient::prepare(
    HttpRequest& request, const std::optional<std::string>& pin) {
  auto t = std::make_unique<Transfer>();
  t->easy = lib().easy_init();
  if (!t->easy) return orvel_core::Err(not_made(TransportFailure::Kind::Other, "no transfer handle"));
  CURL* e = t->easy;
  t->url = std::move(request.url);
  t->method = std::move(request.method);
  t->body = std::move(request.body);
  t->limit = request.answer_limit;

  bool ok = true;
  auto set = [&](CURLoption option, auto value) { ok = ok && curl_library::setopt(lib(), e, option, value) == CURLE_OK; };
  set(CURLOPT_URL, t->url.c_str());
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_FOLLOWLOCATION, 0L);
  if (!settings_.environment_proxy) {
    // No proxy, whatever the environment says.
    set(CURLOPT_PROXY, "");
    set(CURLOPT_NOPROXY, "*");
  }
  set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  set(CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2) | static_cast<long>(CURL_SSLVERSION_MAX_TLSv1_3));
  set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings_.connect_timeout.count()));
  set(CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.value_or(settings_.request_timeout).count()));
  set(CURLOPT_WRITEFUNCTION, &on_body);
  set(CURLOPT_WRITEDATA, static_cast<void*>(t.get()));
  set(CURLOPT_HEADERFUNCTION, &on_header);
  set(CURLOPT_HEADERDATA, static_cast<void*>(t.get()));
  set(CURLOPT_XFERINFOFUNCTION, &on_progress);
  set(CURLOPT_XFERINFODATA, static_cast<void*>(t.get()));
  set(CURLOPT_NOPROGRESS, 0L);
  set(CURLOPT_ERRORBUFFER, t->error);
  if (trust_) {
    set(CURLOPT_CAINFO, static_cast<const char*>(nullptr));
    set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
    set(CURLOPT_SSL_CTX_FUNCTION, &install_trust);
    set(CURLOPT_SSL_CTX_DATA, static_cast<void*>(trust_.get()));
  } else if (settings_.default_verify_paths) {
    set(CURLOPT_CAINFO, static_cast<const char*>(nullptr));
    set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
    set(CURLOPT_SSL_CTX_FUNCTION, &install_default_paths);
  }

  if (t->method == "GET") {
    set(CURLOPT_HTTPGET, 1L);
  } else if (t->method == "POST") {
    set(CURLOPT_POST, 1L);
  } else {
    set(CURLOPT_CUSTOMREQUEST, t->method.c_str());
  }
  bool content_type = false;
  for (auto& [name, value] : request.headers) {
    content_type = content_type || equals_ignoring_case(name, "content-type");
    std::string line = name + ": " + value;
    t->headers = lib().slist_append(t->headers, line.c_str());
    wipe(line);
  }
  if (t->body || t->method == "POST") {
    static const char kEmpty[] = "";
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->body ? t->body->size() : 0));
    set(CURLOPT_POSTFIELDS, t->body ? t->body->data() : kEmpty);
    // No form type of curl's own: the caller names the body's type.
    if (!content_type) t->headers = lib().slist_append(t->headers, "Content-Type:");
  }
  if (request.bearer) {
    std::string line = "Authorization: Bearer ";
    line.append(request.bearer->expose());
    t->headers = lib().slist_append(t->headers, line.c_str());
    wipe(line);
  } else if (request.authorization) {
    std::string line = "Authorization: ";
    line.append(request.authorization->expose());
    t->headers = lib().slist_append(t->headers, line.c_str());
    wipe(line);
  }
  t->headers = lib().slist_append(t->headers, "Expect:");
  if (!t->headers) ok = false;
  set(CURLOPT_HTTPHEADER, t->headers);
  if (pin) {
    t->resolve = lib().slist_append(nullptr, pin->c_str());
    if (!t->resolve) ok = false;
    set(CURLOPT_RESOLVE, t->resolve);
  }
  if (!ok) return orvel_core::Err(not_made(TransportFailure::Kind::Other, "the request could not be set up"));
  return t;
}

boost::asio::awaitable<Outcome> CurlClient::send(HttpRequest request) {
  boost::system::result<boost::urls::url_view> parsed = boost::urls::parse_uri(request.url);
  if (!parsed || !parsed->has_authority())
    co_return orvel_core::Err(not_made(TransportFailure::Kind::Other, "not an absolute URL"));
  const boost::urls::url_view& url = *parsed;
  const bool tls = url.scheme_id() == boost::urls::scheme::https;
  const unsigned port = url.has_port() ? url.port_number() : (tls ? 443u : 80u);
  const std::string host = url.host_address();
  const bool named = url.host_type() == boost::urls::host_type::name;

  // Which addresses the connection may go to, when that is decided here.
  std::optional<std::string> pin;
  if (settings_.resolver) {
    auto admitted = co_await settings_.resolver->resolve(host);
    if (!admitted) co_return orvel_core::Err(not_made(TransportFailure::Kind::Refused, admitted.error().text));
    if (named) {
      std::string entry = host + ":" + std::to_string(port) + ":";
      for (std::size_t i = 0; i < admitted->size(); ++i) entry += (i ? "," : "") + bracketed((*admitted)[i]);
      pin = std::move(entry);
    }
  } else if (settings_.pin_localhost && named && equals_ignoring_case(host, "localhost")) {
    pin = host + ":" + std::to_string(port) + ":127.0.0.1";
  }

  auto prepared = prepare(request, pin);
  if (!prepared) co_return orvel_core::Err(std::move(prepared).error());
  std::unique_ptr<Transfer> t = std::move(*prepared);
  auto [tx, rx] = orvel_core::task::oneshot<Outcome>();
  t->reply.emplace(std::move(tx));
  AbandonOnLeave leave{core_, t->abandoned};
  {
    std::lock_guard lk(core_->m);
    if (core_->stop) {
      leave.done = true;
      co_return orvel_core::Err(not_made(TransportFailure::Kind::Other, "the HTTP client is closed"));
    }
    core_->incoming.push_back(std::move(t));
  }
  core_->poke();
  auto got = co_await rx.async_wait();
  leave.done = true;
  if (!got) co_return orvel_core::Err(TransportFailure{TransportFailure::Kind::Other, true, "the HTTP client closed"});
  co_return std::move(*got);
}

}  // namespace curl_transport

orvel_core::Result<std::shared_ptr<HttpClient>, orvel_source::SourceError> curl_client(CurlSettings settings) {
  using orvel_source::SourceError;
  if (const auto& loaded = curl_library::functions(); !loaded) return orvel_core::Err(loaded.error());
  std::unique_ptr<curl_transport::Trust> trust;
  if (settings.ca_der) {
    trust = std::make_unique<curl_transport::Trust>();
    const auto* p = reinterpret_cast<const unsigned char*>(settings.ca_der->data());
    trust->ca = curl_transport::lib().d2i_x509(nullptr, &p, static_cast<long>(settings.ca_der->size()));
    if (!trust->ca) return orvel_core::Err(SourceError::Tls{});
  }
  auto core = std::make_shared<curl_transport::Core>();
  core->multi = curl_transport::lib().multi_init();
  if (!core->multi) return orvel_core::Err(SourceError::Protocol{});
  auto client = std::make_shared<curl_transport::CurlClient>(std::move(settings), std::move(trust), core);
  try {
    client->start();
  } catch (const std::system_error&) {
    return orvel_core::Err(SourceError::Protocol{});
  }
  return std::shared_ptr<HttpClient>(std::move(client));
}

std::filesystem::path ca_path(const std::filesystem::path& registration) {
  std::filesystem::path out = registration;
  out.replace_extension("ca.der");
  return out;
}

orvel_core::Result<std::shared_ptr<HttpClient>, orvel_source::SourceError> client(
    const oauth::Endpoints& endpoints, const oauth::ClientConfig& config) {
  using orvel_source::SourceError;
  CurlSettings settings;
  settings.pin_localhost = true;
  if (endpoints.api.scheme_id() == boost::urls::scheme::https && oauth::local(endpoints.api)) {
    // A local test server over TLS: trusted through the CA beside the
    // registration file, and nothing else.
    const auto* file = std::get_if<oauth::ClientConfig::File>(&config.v);
    if (!file) return orvel_core::Err(SourceError::Tls{});
    std::ifstream in(ca_path(file->path), std::ios::binary);
    if (!in) return orvel_core::Err(SourceError::Tls{});
    std::string der;
    char buf[8192];
    while (in.read(buf, sizeof buf) || in.gcount() > 0) {
      der.append(buf, static_cast<std::size_t>(in.gcount()));
      if (der.size() > curl_transport::kCaFileLimit) return orvel_core::Err(SourceError::Tls{});
    }
    if (in.bad()) return orvel_core::Err(SourceError::Tls{});
    settings.ca_der = std::move(der);
  } else {
    // Google's own origin: the platform's verifier and trust store, as
    // every other HTTPS client of this program uses (SSL_CERT_FILE may
    // name it).
    settings.default_verify_paths = true;
  }
  return curl_client(std::move(settings));
}

}  // namespace source_gmail::http
