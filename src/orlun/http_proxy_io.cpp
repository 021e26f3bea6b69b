#include "orlun/http_proxy_io.hpp"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <iterator>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "orlun/diag.hpp"
#include "orvel_text/utf8.hpp"

namespace orlun::http_proxy {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using orvel_core::Err;

namespace {

constexpr auto tok = asio::as_tuple(asio::use_awaitable);

struct ReadStatusCategory final : std::error_category {
  const char* name() const noexcept override { return "proxy answer"; }
  std::string message(int e) const override {
    switch (static_cast<ReadStatusError>(e)) {
      case ReadStatusError::UnexpectedEof: return "unexpected end of file";
      case ReadStatusError::HeadTooLong: return "response head too long";
      case ReadStatusError::InvalidResponse: return "invalid response";
    }
    return "proxy answer error";
  }
};

// A TCP connection, or TLS over an Io.
template <class Stream>
class StreamIo final : public Io {
 public:
  template <class... A>
  explicit StreamIo(A&&... a) : stream_(std::forward<A>(a)...) {}

  asio::any_io_executor executor() override { return stream_.get_executor(); }
  void read_some(asio::mutable_buffer into, IoHandler done) override { stream_.async_read_some(into, std::move(done)); }
  void write_some(asio::const_buffer from, IoHandler done) override {
    stream_.async_write_some(from, std::move(done));
  }
  void shutdown(DoneHandler done) override {
    if constexpr (std::is_same_v<Stream, tcp::socket>) {
      ErrorCode ec;
      stream_.shutdown(tcp::socket::shutdown_send, ec);
      asio::post(stream_.get_executor(), [h = std::move(done), ec]() mutable { std::move(h)(ec); });
    } else {
      // A peer that closes without its own close notification has still
      // ended the connection.
      stream_.async_shutdown([h = std::move(done)](ErrorCode ec) mutable {
        if (ec == asio::ssl::error::stream_truncated || ec == asio::error::eof) ec = {};
        std::move(h)(ec);
      });
    }
  }
  void close() override {
    if constexpr (std::is_same_v<Stream, tcp::socket>) {
      ErrorCode ec;
      stream_.close(ec);
    } else {
      stream_.next_layer().io().close();
    }
  }
  Stream& stream() { return stream_; }

 private:
  Stream stream_;
};

using TcpIo = StreamIo<tcp::socket>;
using TlsIo = StreamIo<asio::ssl::stream<BoxedIo>>;

std::string trim_brackets(std::string host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return host;
}

// A DNS name or an IP address, as a TLS server name must be.
bool server_name(const std::string& host) {
  unsigned char buf[16];
  if (::inet_pton(AF_INET, host.c_str(), buf) == 1 || ::inet_pton(AF_INET6, host.c_str(), buf) == 1) return true;
  std::string_view name(host);
  if (name.ends_with('.')) name.remove_suffix(1);
  if (name.empty() || name.size() > 253) return false;
  std::size_t start = 0;
  while (start <= name.size()) {
    const std::size_t dot = std::min(name.find('.', start), name.size());
    const std::string_view label = name.substr(start, dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    if (!std::all_of(label.begin(), label.end(), [](char c) {
          return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_';
        }))
      return false;
    start = dot + 1;
  }
  return true;
}

// A TCP connection to host and port, the resolver's addresses tried in its
// order; the text of the last failure.
asio::awaitable<orvel_core::Result<tcp::socket, std::string>> connect_tcp(const std::string& host, std::uint16_t port) {
  const auto ex = co_await asio::this_coro::executor;
  tcp::resolver resolver(ex);
  auto [rec, found] = co_await resolver.async_resolve(host, std::to_string(port), tok);
  if (rec) co_return Err(rec.message());
  std::string last = "could not resolve to any address";
  for (const auto& entry : found) {
    tcp::socket socket(ex);
    auto [cec] = co_await socket.async_connect(entry.endpoint(), tok);
    if (!cec) co_return std::move(socket);
    last = cec.message();
  }
  co_return Err(std::move(last));
}

// The bytes of the UTF-8 sequence a lead byte begins (valid text assumed).
std::size_t utf8_width(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead & 0xe0) == 0xc0) return 2;
  if ((lead & 0xf0) == 0xe0) return 3;
  return 4;
}

// Whether one UTF-8 character is white space by Unicode's property.
bool unicode_space(std::string_view c) {
  if (c.size() == 1) return c[0] == ' ' || (c[0] >= '\t' && c[0] <= '\r');
  static constexpr std::string_view kWide[] = {
      "\u0085", "\u00a0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003", "\u2004", "\u2005",
      "\u2006", "\u2007", "\u2008", "\u2009", "\u200a", "\u2028", "\u2029", "\u202f", "\u205f", "\u3000"};
  return std::find(std::begin(kWide), std::end(kWide), c) != std::end(kWide);
}

bool printable_header_value(std::string_view v) {
  return std::all_of(v.begin(), v.end(), [](char c) { return (c >= ' ' && c <= '~') || c == '\t'; });
}

}  // namespace

std::error_code make_error_code(ReadStatusError e) {
  static const ReadStatusCategory category;
  return {static_cast<int>(e), category};
}

void teardown(boost::beast::role_type, BoxedIo& stream, ErrorCode& ec) {
  ec = {};
  stream.io().close();
}

asio::awaitable<orvel_core::Result<std::unique_ptr<Io>, std::string>> tls_client(std::unique_ptr<Io> inner,
                                                                                 const tls::ClientConfig& config,
                                                                                 std::string host) {
  // The context only lends its configuration: the connection's own TLS
  // state holds a reference of its own to it.
  SSL_CTX* native = config.native();
  SSL_CTX_up_ref(native);
  asio::ssl::context context(native);
  auto io = std::make_unique<TlsIo>(BoxedIo(std::move(inner)), context);
  SSL* ssl = io->stream().native_handle();
  if (!config.prepare(ssl, host)) co_return Err("a host the TLS library refuses: " + host);
  auto [ec] = co_await io->stream().async_handshake(asio::ssl::stream_base::client, tok);
  if (ec) {
    const long verify = SSL_get_verify_result(ssl);
    std::string reason = verify != X509_V_OK ? std::string("certificate verify failed: ") +
                                                   X509_verify_cert_error_string(verify)
                                             : ec.message();
    ERR_clear_error();
    co_return Err(std::move(reason));
  }
  co_return std::unique_ptr<Io>(std::move(io));
}

std::optional<std::uint16_t> head_status(std::string_view head) {
  if (!head.starts_with("HTTP/1.")) return std::nullopt;
  const std::string_view raw = head.substr(0, head.find('\n'));
  if (raw.size() < 7) return std::nullopt;
  std::string line;
  orvel_text::append_lossy_utf8(line, raw);
  // The pieces of the line between runs of white space, Unicode's included.
  std::vector<std::string_view> pieces;
  std::size_t start = std::string::npos;
  for (std::size_t i = 0; i < line.size();) {
    const std::size_t width = utf8_width(static_cast<unsigned char>(line[i]));
    const bool space = unicode_space(std::string_view(line).substr(i, width));
    if (space && start != std::string::npos) {
      pieces.push_back(std::string_view(line).substr(start, i - start));
      start = std::string::npos;
    } else if (!space && start == std::string::npos) {
      start = i;
    }
    i += width;
  }
  if (start != std::string::npos) pieces.push_back(std::string_view(line).substr(start));
  if (pieces.size() < 2) return std::nullopt;
  std::string_view code = pieces[1];
  if (code.starts_with('+')) code.remove_prefix(1);
  if (code.empty() || !std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  std::uint16_t status = 0;
  const auto [end, ec] = std::from_chars(code.data(), code.data() + code.size(), status);
  if (ec != std::errc() || end != code.data() + code.size()) return std::nullopt;
  return status;
}

asio::awaitable<orvel_core::Result<std::uint16_t, std::error_code>> read_status(Io& stream) {
  std::string head;
  for (;;) {
    char byte = 0;
    auto [ec, n] = co_await asio::async_initiate<decltype(tok), void(ErrorCode, std::size_t)>(
        [&stream, &byte](auto handler) { stream.read_some(asio::buffer(&byte, 1), erased<IoHandler>(std::move(handler))); },
        tok);
    if (ec == asio::error::eof || (!ec && n == 0)) co_return Err(make_error_code(ReadStatusError::UnexpectedEof));
    if (ec) co_return Err(std::error_code(ec));
    head.push_back(byte);
    if (head.size() >= 4 && head.ends_with("\r\n\r\n")) break;
    if (head.size() >= kLongestProxyHead) co_return Err(make_error_code(ReadStatusError::HeadTooLong));
  }
  const auto status = head_status(head);
  if (!status) co_return Err(make_error_code(ReadStatusError::InvalidResponse));
  co_return *status;
}

asio::awaitable<orvel_core::Result<std::unique_ptr<Io>, error::Error>> tunnel(Proxy proxy, std::string host,
                                                                              std::uint16_t port,
                                                                              const tls::Trust& trust) {
  using Other = error::Error::Other;
  using Bridge = error::Error::Bridge;
  if (proxy.scheme != "http" && proxy.scheme != "https")
    co_return Err(error::Error(Other{"unsupported proxy scheme '" + proxy.scheme +
                                     "' for the bridge: Orlun connects through http:// and https:// proxies"}));
  const std::string proxy_host = trim_brackets(proxy.host);
  if (proxy_host.empty()) co_return Err(error::Error(Other{"the proxy URL has no host"}));
  const bool https = proxy.scheme == "https";
  const std::uint16_t proxy_port = proxy.port.value_or(https ? 443 : 80);
  const std::string named = authority(proxy_host, proxy_port);
  diag::event(diag::Level::Debug, "connecting the bridge through a proxy", {{"proxy", named}});

  auto tcp = co_await connect_tcp(proxy_host, proxy_port);
  if (!tcp) co_return Err(error::Error(Bridge{"proxy " + named + ": " + tcp.error()}));
  std::unique_ptr<Io> io = std::make_unique<TcpIo>(std::move(*tcp));
  if (https) {
    if (!server_name(proxy_host)) co_return Err(error::Error(Other{"invalid proxy host " + proxy_host}));
    auto secured = co_await tls_client(std::move(io), *trust.bridge, proxy_host);
    if (!secured) co_return Err(error::Error(Bridge{"proxy " + named + ": " + secured.error()}));
    io = std::move(*secured);
  }

  const std::string target = authority(host, port);
  std::string request = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n";
  if (const auto* basic = std::get_if<Proxy::Basic>(&proxy.authorization); basic && printable_header_value(basic->value))
    request += "Proxy-Authorization: " + basic->value + "\r\n";
  request += "\r\n";
  BoxedIo boxed(std::move(io));
  auto [wec, written] = co_await asio::async_write(boxed, asio::buffer(request), tok);
  (void)written;
  if (wec) co_return Err(error::Error(Bridge{"proxy " + named + ": " + wec.message()}));
  auto status = co_await read_status(boxed.io());
  if (!status) co_return Err(error::Error(Bridge{"proxy " + named + ": " + status.error().message()}));
  if (*status == 407) co_return Err(error::Error(Bridge{"proxy " + named + " requires authentication (HTTP 407)"}));
  if (*status < 200 || *status > 299)
    co_return Err(error::Error(Bridge{"proxy " + named + " refused to connect to " + target + " (HTTP " +
                                      std::to_string(*status) + ")"}));
  co_return std::move(boxed).release();
}

asio::awaitable<orvel_core::Result<std::unique_ptr<Io>, error::Error>> open(std::string host, std::uint16_t port,
                                                                            bool secure, const tls::Trust& trust,
                                                                            const Proxies& proxies) {
  std::optional<Proxy> proxy = proxies.intercept(host, port, secure);
  if (proxy) {
    Proxy chosen = std::move(*proxy);
    co_return co_await tunnel(std::move(chosen), std::move(host), port, trust);
  }
  auto tcp = co_await connect_tcp(host, port);
  if (!tcp)
    co_return Err(error::Error(error::Error::Bridge{"connecting to " + host + ":" + std::to_string(port) + ": " +
                                                    tcp.error()}));
  co_return std::unique_ptr<Io>(std::make_unique<TcpIo>(std::move(*tcp)));
}

}  // namespace orlun::http_proxy
