#include "source_gmail/oauth/listener.hpp"

#include <gtest/gtest.h>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <string>

#include "orvel_testing/result.hpp"
#include "source_gmail/oauth/testing.hpp"

namespace source_gmail::oauth {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using orvel_source::SourceError;

using testing::Browser;

boost::urls::url listener_uri(std::string_view text) {
  return boost::urls::url(boost::urls::parse_absolute_uri(text).value());
}

const std::string kTarget = "/v1/oauth/google/callback?code=4%2F0Ab+x&state=abc_-DEF";

TEST(CallbackHead, ReadsTheUrlTheBrowserAskedFor) {
  struct Case {
    const char* name;
    std::string head;
    std::optional<std::string> url;  // none: Protocol
  };
  const Case cases[] = {
      {"capital host", "GET " + kTarget + " HTTP/1.1\r\nHOST: 127.0.0.1:38921\r\n\r\n",
       "http://127.0.0.1:38921" + kTarget},
      {"host trimmed, other headers",
       "GET / HTTP/1.1\r\nAccept: */*\r\nhost:   [::1]:9 \t\r\nX: y\r\n\r\n", "http://[::1]:9/"},
      {"bare line feeds", "GET /a HTTP/1.1\nHost: localhost:1\n\n", "http://localhost:1/a"},
      {"lower-case method", "get / HTTP/1.1\r\nHost: a\r\n\r\n", std::nullopt},
      {"post", "POST / HTTP/1.1\r\nHost: a\r\n\r\n", std::nullopt},
      {"second host in the target", "GET //other/path HTTP/1.1\r\nHost: a\r\n\r\n", std::nullopt},
      {"asterisk", "GET * HTTP/1.1\r\nHost: a\r\n\r\n", std::nullopt},
      {"no target", "GET\r\nHost: a\r\n\r\n", std::nullopt},
      {"two hosts", "GET / HTTP/1.1\r\nHost: a\r\nhost: a\r\n\r\n", std::nullopt},
      {"a pipelined request", "GET / HTTP/1.1\r\nHost: a\r\n\r\nGET / HTTP/1.1\r\nHost: b\r\n\r\n",
       std::nullopt},
      {"user information", "GET / HTTP/1.1\r\nHost: evil@127.0.0.1:1\r\n\r\n", std::nullopt},
      {"path in host", "GET / HTTP/1.1\r\nHost: a/b\r\n\r\n", std::nullopt},
      {"indented host is no host", "GET / HTTP/1.1\r\n Host: a\r\n\r\n", std::nullopt},
      {"space before colon", "GET / HTTP/1.1\r\nHost : a\r\n\r\n", std::nullopt},
      {"no host", "GET / HTTP/1.1\r\n\r\n", std::nullopt},
      {"not utf-8", "GET /\xff HTTP/1.1\r\nHost: a\r\n\r\n", std::nullopt},
      {"not utf-8 after the head", "GET / HTTP/1.1\r\nHost: a\r\n\r\n\xc3", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = callback_of_head(c.head);
    if (c.url) {
      ORVEL_ASSERT_OK(got);
      EXPECT_EQ(got->expose(), *c.url);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), SourceError(SourceError::Protocol{}));
    }
  }
}

struct Served {
  orvel_core::Result<orvel_core::SecretText, SourceError> url;
};

// Accepts one connection on a listener for 127.0.0.1 on any port, reads the
// callback, answers with `page`.
class OneRequest : public ::testing::Test {
 protected:
  Served serve(const std::string& request, std::size_t chunk = 0, bool stall = false,
               std::string_view page = kNotWaitingPage) {
    return serve_one({request, chunk, stall, false}, page);
  }
  Served serve_one(testing::BrowserRequest request, std::string_view page = kNotWaitingPage) {
    auto bound = listen(ctx.get_executor(), listener_uri("http://127.0.0.1:0/cb"));
    if (!bound.has_value() || !*bound) ADD_FAILURE() << "no listener";
    Listener& l = **bound;
    browser.emplace(l.endpoints().front(),
                    std::vector<testing::BrowserRequest>{std::move(request)});
    return testing::run_op(ctx, [](Listener& l, std::string_view page) -> asio::awaitable<Served> {
      auto accepted = co_await l.accept();
      if (!accepted) co_return Served{orvel_core::Err(SourceError(SourceError::Offline{}))};
      auto url = co_await read_callback(accepted->connection);
      co_await respond(accepted->connection, page);
      co_return Served{std::move(url)};
    }(l, page));
  }
  asio::io_context ctx;
  std::optional<Browser> browser;
};

TEST_F(OneRequest, ReadsAHeadSentOneByteAtATime) {
  const std::string head =
      "GET " + kTarget + " HTTP/1.1\r\nHost: 127.0.0.1:38921\r\nUser-Agent: t\r\n\r\n";
  auto served = serve(head, 1, false, "Fine.");
  ORVEL_ASSERT_OK(served.url);
  EXPECT_EQ(served.url->expose(), "http://127.0.0.1:38921" + kTarget);
  EXPECT_EQ(browser->answer(),
            "HTTP/1.1 200 OK\r\nCache-Control: no-store\r\nConnection: close\r\n"
            "Content-Type: text/plain; charset=utf-8\r\nContent-Length: 5\r\n\r\nFine.");
}

TEST_F(OneRequest, TheHeadLimitIsEightKibibytes) {
  for (std::size_t size : {kCallbackHeadLimit, kCallbackHeadLimit + 1}) {
    SCOPED_TRACE(size);
    std::string head = "GET / HTTP/1.1\r\nHost: a\r\nX-Pad: ";
    head.append(size - head.size() - 4, 'p').append("\r\n\r\n");
    ASSERT_EQ(head.size(), size);
    auto served = serve(head, 700);
    EXPECT_EQ(served.url.has_value(), size == kCallbackHeadLimit);
    browser.reset();
  }
}

TEST_F(OneRequest, AStalledOrClosedRequestIsRefusedAndStillAnswered) {
  auto stalled = serve("GET / HTTP/1.1\r\nHost: a\r\n", 0, true);
  ASSERT_FALSE(stalled.url.has_value());
  EXPECT_EQ(stalled.url.error(), SourceError(SourceError::Protocol{}));
  const std::string& answer = browser->answer();
  EXPECT_EQ(answer.rfind("HTTP/1.1 404 Not Found\r\n", 0), 0u) << answer;
  EXPECT_NE(answer.find("\r\nContent-Length: 52\r\n\r\n" + std::string(kNotWaitingPage)),
            std::string::npos);
  browser.reset();

  // The browser gives up half-way and is gone before the answer: the answer
  // goes nowhere and the caller goes on.
  auto closed = serve_one({"GET / HT", 0, false, true});
  ASSERT_FALSE(closed.url.has_value());
  EXPECT_EQ(closed.url.error(), SourceError(SourceError::Protocol{}));
}

TEST(Listen, BindsTheLoopbackOfTheRedirect) {
  asio::io_context ctx;
  struct Case {
    const char* name;
    const char* uri;
    std::optional<SourceError> error;
  };
  const Case cases[] = {
      {"ipv4", "http://127.0.0.1:0/cb", std::nullopt},
      {"other host name", "http://example.com:0/cb", SourceError::Protocol{}},
      {"no port", "http://127.0.0.1/cb", SourceError::Protocol{}},
      {"empty port", "http://127.0.0.1:/cb", SourceError::Protocol{}},
      {"address of no interface here", "http://192.0.2.1:0/cb", SourceError::Offline{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = listen(ctx.get_executor(), listener_uri(c.uri));
    if (c.error) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), *c.error);
    } else {
      ORVEL_ASSERT_OK(got);
      ASSERT_TRUE(got->has_value());
      EXPECT_EQ((*got)->endpoints().size(), 1u);
    }
  }
}

bool machine_has_ipv6() {
  asio::io_context ctx;
  tcp::acceptor a(ctx);
  boost::system::error_code ec;
  a.open(tcp::v6(), ec);
  if (!ec) a.bind(tcp::endpoint(asio::ip::address_v6::loopback(), 0), ec);
  return !ec;
}

TEST(Listen, LocalhostListensOnBothLoopbacksAndATakenPortMeansNoListener) {
  asio::io_context ctx;
  auto both = listen(ctx.get_executor(), listener_uri("http://LocalHost:0/cb"));
  ORVEL_ASSERT_OK(both);
  ASSERT_TRUE(both->has_value());
  const auto at = (*both)->endpoints();
  const std::string port = std::to_string(at.front().port());
  EXPECT_EQ(at.front().address(), asio::ip::address_v4::loopback());
  if (machine_has_ipv6()) {
    ASSERT_EQ(at.size(), 2u);
    EXPECT_EQ(at[1].address(), asio::ip::address_v6::loopback());
    EXPECT_EQ(at[1].port(), at.front().port());
    // Either socket's connection is served.
    for (const auto& where : at) {
      SCOPED_TRACE(where.address().to_string());
      Browser b(where, "GET /cb HTTP/1.1\r\nHost: localhost:" + port + "\r\n\r\n");
      auto url = testing::run_op(ctx, [](Listener& l) -> asio::awaitable<std::string> {
        auto accepted = co_await l.accept();
        if (!accepted) co_return "";
        auto u = co_await read_callback(accepted->connection);
        co_await respond(accepted->connection, "ok");
        co_return u ? std::string(u->expose()) : "";
      }(**both));
      EXPECT_EQ(url, "http://localhost:" + port + "/cb");
    }
  } else {
    EXPECT_EQ(at.size(), 1u);
  }

  for (const char* uri : {"http://127.0.0.1:", "http://localhost:", "http://[::1]:"}) {
    if (std::string_view(uri).find("::1") != std::string_view::npos && !machine_has_ipv6())
      continue;
    SCOPED_TRACE(uri);
    auto taken = listen(ctx.get_executor(), listener_uri(std::string(uri) + port + "/cb"));
    ORVEL_ASSERT_OK(taken);
    EXPECT_FALSE(taken->has_value());
  }
}

}  // namespace
}  // namespace source_gmail::oauth
