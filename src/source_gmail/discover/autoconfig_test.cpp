// The autoconfiguration document reader on documents of the shapes mail
// domains serve, and on the ways they go wrong.

#include "source_gmail/discover/autoconfig.hpp"

#include <gtest/gtest.h>

#include <string>

namespace source_gmail::discover {
namespace {

using orvel_api::provider::Security;
using orvel_api::provider::UsernameForm;

std::string server(std::string_view element, std::string_view type, std::string_view host, std::string_view port,
                   std::string_view socket, std::optional<std::string_view> user = std::nullopt) {
  std::string out = "<" + std::string(element) + " type=\"" + std::string(type) + "\">\n";
  out += "  <hostname>" + std::string(host) + "</hostname>\n";
  out += "  <port>" + std::string(port) + "</port>\n";
  out += "  <socketType>" + std::string(socket) + "</socketType>\n";
  if (user) out += "  <username>" + std::string(*user) + "</username>\n";
  out += "  <authentication>password-cleartext</authentication>\n";
  out += "</" + std::string(element) + ">\n";
  return out;
}

std::string document(const std::string& body, std::string_view name = "Example Mail") {
  return "<?xml version=\"1.0\"?>\n<clientConfig version=\"1.1\">\n<emailProvider id=\"example.com\">\n"
         "<displayName>" +
         std::string(name) + "</displayName>\n" + body + "</emailProvider>\n</clientConfig>\n";
}

TEST(Autoconfig, ReadsServersInDocumentOrder) {
  const std::string doc =
      document(server("incomingServer", "pop3", "pop.example.com", "995", "SSL") +
               server("incomingServer", "imap", "IMAP.Example.com", "993", "SSL", "%EMAILLOCALPART%") +
               server("incomingServer", "imap", "imap2.example.com", "143", "STARTTLS") +
               server("outgoingServer", "smtp", "smtp.example.com", "465", "TLS", "%EMAILADDRESS%"));
  auto got = parse_autoconfig(doc);
  ASSERT_TRUE(got.has_value());
  const AutoconfigSettings want{
      {{"imap.example.com", 993, Security::Implicit, UsernameForm::LocalPart{}},
       {"imap2.example.com", 143, Security::Starttls, UsernameForm::Address{}}},
      std::string("Example Mail"),
      {{"smtp.example.com", 465, Security::Implicit, UsernameForm::Address{}}}};
  EXPECT_EQ(*got, want);
}

TEST(Autoconfig, DocumentsThatGiveNothing) {
  const std::string imap = server("incomingServer", "imap", "imap.example.com", "993", "SSL");
  struct Case {
    const char* name;
    std::string doc;
  } cases[] = {
      {"no clientConfig", "<config>" + imap + "</config>"},
      {"only outgoing servers", document(server("outgoingServer", "smtp", "smtp.example.com", "465", "SSL"))},
      {"only pop3", document(server("incomingServer", "pop3", "pop.example.com", "995", "SSL"))},
      {"type in single quotes",
       document("<incomingServer type='imap'><hostname>h.example</hostname><port>993</port>"
                "<socketType>SSL</socketType></incomingServer>")},
      {"spaces around =",
       document("<incomingServer type = \"imap\"><hostname>h.example</hostname><port>993</port>"
                "<socketType>SSL</socketType></incomingServer>")},
      {"empty", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_autoconfig(c.doc), std::nullopt);
  }
}

TEST(Autoconfig, ServerElementValues) {
  using S = std::optional<orvel_api::provider::ServerSetting>;
  auto block = [](std::string_view host, std::string_view port, std::string_view socket,
                  std::optional<std::string_view> user = std::nullopt) {
    std::string b = "<hostname>" + std::string(host) + "</hostname><port>" + std::string(port) +
                    "</port><socketType>" + std::string(socket) + "</socketType>";
    if (user) b += "<username>" + std::string(*user) + "</username>";
    return b;
  };
  struct Case {
    const char* name;
    std::string block;
    S want;
  } cases[] = {
      {"placeholder host", block("%EMAILDOMAIN%.example", "993", "SSL"), std::nullopt},
      {"host with a space", block("a b.example", "993", "SSL"), std::nullopt},
      {"host with a slash", block("a/b.example", "993", "SSL"), std::nullopt},
      {"capital host, white space", block("  MAIL.Example.COM \n", " 993 ", " SSL "),
       S{{"mail.example.com", 993, Security::Implicit, UsernameForm::Address{}}}},
      {"port +993", block("h.example", "+993", "SSL"), S{{"h.example", 993, Security::Implicit, UsernameForm::Address{}}}},
      {"port 0993", block("h.example", "0993", "SSL"), S{{"h.example", 993, Security::Implicit, UsernameForm::Address{}}}},
      {"port 0", block("h.example", "0", "SSL"), S{{"h.example", 0, Security::Implicit, UsernameForm::Address{}}}},
      {"port 65535", block("h.example", "65535", "SSL"),
       S{{"h.example", 65535, Security::Implicit, UsernameForm::Address{}}}},
      {"port 65536", block("h.example", "65536", "SSL"), std::nullopt},
      {"port -1", block("h.example", "-1", "SSL"), std::nullopt},
      {"port +", block("h.example", "+", "SSL"), std::nullopt},
      {"port 99x", block("h.example", "99x", "SSL"), std::nullopt},
      {"empty port", block("h.example", "", "SSL"), std::nullopt},
      {"starttls in lower case", block("h.example", "143", "starttls"),
       S{{"h.example", 143, Security::Starttls, UsernameForm::Address{}}}},
      {"plain", block("h.example", "143", "plain"), std::nullopt},
      {"no socketType", "<hostname>h.example</hostname><port>993</port>", std::nullopt},
      {"no hostname", "<port>993</port><socketType>SSL</socketType>", std::nullopt},
      {"placeholder in lower case", block("h.example", "993", "SSL", "%emailaddress%"),
       S{{"h.example", 993, Security::Implicit, UsernameForm::Literal{"%emailaddress%"}}}},
      {"placeholder with a suffix", block("h.example", "993", "SSL", "%EMAILLOCALPART%@corp"),
       S{{"h.example", 993, Security::Implicit, UsernameForm::Literal{"%EMAILLOCALPART%@corp"}}}},
      {"entity kept", block("h.example", "993", "SSL", "a&amp;b"),
       S{{"h.example", 993, Security::Implicit, UsernameForm::Literal{"a&amp;b"}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(autoconfig::setting(c.block), c.want);
  }
}

TEST(Autoconfig, PlainTextSearchQuirks) {
  // A server inside a comment is read like any other.
  const std::string commented =
      document("<!-- " + server("incomingServer", "imap", "old.example.com", "993", "SSL") + " -->");
  auto got = parse_autoconfig(commented);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->imap.at(0).host, "old.example.com");

  // A longer element name that begins with the name is found too.
  EXPECT_EQ(autoconfig::tag("<portable>x</port>", "port"), "x");
  EXPECT_EQ(autoconfig::tag("<port>1</port><port>2</port>", "port"), "1");
  EXPECT_EQ(autoconfig::tag("<port>1", "port"), std::nullopt);
  // Blocks are not trimmed.
  EXPECT_EQ(autoconfig::blocks("<s type=\"a\"> x </s><s type=\"b\">y</s><s type=\"a\">z</s>", "s", "a"),
            (std::vector<std::string_view>{" x ", "z"}));
}

TEST(Autoconfig, DisplayName) {
  const std::string imap = server("incomingServer", "imap", "imap.example.com", "993", "SSL");
  const std::string hundred(100, 'n');
  EXPECT_EQ(parse_autoconfig(document(imap, hundred))->display_name, std::string(80, 'n'));
  EXPECT_EQ(parse_autoconfig(document(imap, "A\tB\nC\xC2\x85" "D\xC3\xA9"))->display_name, "ABCD\xC3\xA9");
  EXPECT_EQ(parse_autoconfig(document(imap, ""))->display_name, "");
  const std::string without = "<clientConfig>" + imap + "</clientConfig>";
  EXPECT_EQ(parse_autoconfig(without)->display_name, std::nullopt);
}

}  // namespace
}  // namespace source_gmail::discover
