// The one-click decision on header blocks: whose verdict is believed, which
// results and signatures count.

#include "source_imap/one_click.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace source_imap {
namespace {

const std::string kResults =
    "Authentication-Results: mx.example.com; dkim=pass header.d=news.example.org\r\n";
const std::string kSignature =
    "DKIM-Signature: v=1; a=rsa-sha256; d=news.example.org;\r\n "
    "h=From:Subject:List-Unsubscribe:\r\n "
    "List-Unsubscribe-Post; b=abcdEFGH\r\n";
const std::string kFields =
    "List-Unsubscribe: <https://news.example.org/u>\r\nList-Unsubscribe-Post: "
    "List-Unsubscribe=One-Click\r\n"
    "Subject: news\r\n\r\n";

TEST(OneClick, OnlyATrustedPassingSignatureOfBothFieldsCounts) {
  const OneClickTrust provider{"example.com", false, "imap.example.com"};
  struct Case {
    std::string name;
    std::string header;
    std::optional<std::string> want;
    OneClickTrust trust;
  };
  const std::optional<std::string> none;
  const std::string domain = "news.example.org";
  const std::string big(kOneClickHeaderLimit, 'x');
  const std::vector<Case> cases = {
      {"signed and trusted", kResults + kSignature + kFields, domain, provider},
      {"any host under the provider",
       "Authentication-Results: a.b.mx.example.com; dkim=pass header.d=news.example.org\r\n" +
           kSignature + kFields,
       domain, provider},
      {"a host under another domain",
       "Authentication-Results: mx.example.net; dkim=pass header.d=news.example.org\r\n" +
           kSignature + kFields,
       none, provider},
      {"only the first field counts",
       "Authentication-Results: mx.example.net; dkim=pass header.d=news.example.org\r\n" +
           kResults + kSignature + kFields,
       none, provider},
      {"no verdict", kSignature + kFields, none, provider},
      {"a comment after pass",
       "Authentication-Results: mx.example.com; dkim=pass (good signature) "
       "header.d=news.example.org\r\n" +
           kSignature + kFields,
       domain, provider},
      {"more after pass",
       "Authentication-Results: mx.example.com; dkim=passed header.d=news.example.org\r\n" +
           kSignature + kFields,
       none, provider},
      {"blanks around the equals sign",
       "Authentication-Results: mx.example.com; dkim = pass header.d=news.example.org\r\n" +
           kSignature + kFields,
       none, provider},
      {"a failing result",
       "Authentication-Results: mx.example.com; dkim=fail header.d=news.example.org\r\n" +
           kSignature + kFields,
       none, provider},
      {"List-Unsubscribe-Post not signed",
       kResults + "DKIM-Signature: v=1; d=news.example.org; h=From:List-Unsubscribe; b=abcd\r\n" +
           kFields,
       none, provider},
      {"another signing domain",
       kResults +
           "DKIM-Signature: v=1; d=other.example.org; h=List-Unsubscribe:List-Unsubscribe-Post; "
           "b=abcd\r\n" +
           kFields,
       none, provider},
      {"the second signature counts",
       kResults +
           "DKIM-Signature: v=1; d=other.example.org; h=List-Unsubscribe:List-Unsubscribe-Post; "
           "b=x\r\n" +
           kSignature + kFields,
       domain, provider},
      {"header.b picks the signature",
       "Authentication-Results: mx.example.com; dkim=pass header.d=news.example.org "
       "header.b=abcdEF\r\n"
       "DKIM-Signature: d=news.example.org; h=List-Unsubscribe:List-Unsubscribe-Post; b=zzzz\r\n"
       "DKIM-Signature: d=news.example.org; h=List-Unsubscribe:List-Unsubscribe-Post; b=ab cd\r\n "
       "EFGH\r\n" +
           kFields,
       domain, provider},
      {"header.b matches no signature",
       "Authentication-Results: mx.example.com; dkim=pass header.d=news.example.org "
       "header.b=QQQQ\r\n" +
           kSignature + kFields,
       none, provider},
      {"header.i after its at sign",
       "Authentication-Results: mx.example.com; dkim=pass header.i=@news.example.org\r\n" +
           kSignature + kFields,
       domain, provider},
      {"trailing dots and capitals",
       "Authentication-Results: MX.Example.com; dkim=PASS header.d=News.Example.ORG.\r\n"
       "DKIM-Signature: d=NEWS.example.org..; h=list-unsubscribe : LIST-UNSUBSCRIBE-POST; b=a\r\n" +
           kFields,
       domain, provider},
      {"everything past the limit is unread",
       "X-Pad: " + big + "\r\n" + kResults + kSignature + kFields, none, provider},
      {"a fixture believes its own host",
       "Authentication-Results: 127.0.0.1; dkim=pass header.d=news.example.org\r\n" + kSignature +
           kFields,
       domain, OneClickTrust{std::nullopt, true, "127.0.0.1"}},
      {"a fixture believes localhost",
       "Authentication-Results: LocalHost; dkim=pass header.d=news.example.org\r\n" + kSignature +
           kFields,
       domain, OneClickTrust{std::nullopt, true, "127.0.0.1"}},
      {"a fixture believes no other host", kResults + kSignature + kFields, none,
       OneClickTrust{std::nullopt, true, "127.0.0.1"}},
      {"loopback without a fixture",
       "Authentication-Results: localhost; dkim=pass header.d=news.example.org\r\n" + kSignature +
           kFields,
       none, OneClickTrust{std::nullopt, false, "localhost"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(one_click_domain(c.header, c.trust), c.want);
  }
}

}  // namespace
}  // namespace source_imap
