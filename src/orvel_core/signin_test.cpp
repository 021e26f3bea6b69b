#include "orvel_core/signin.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace orvel_core::signin {
namespace {

using std::nullopt;

TEST(SignInHas, WholeWords) {
  struct Case {
    const char* name;
    std::string text;
    std::string word;
    bool want;
  };
  std::vector<Case> cases = {
      {"alone", "login", "login", true},
      {"inside a longer word", "logins", "login", false},
      {"inside a word with a prefix", "ordered", "order", false},
      {"followed by a full stop", "please sign in.", "sign in", true},
      {"between spaces", "your one-time code", "one-time", true},
      {"a later whole occurrence", "logins or login", "login", true},
      {"digit next to it", "login2", "login", false},
      {"non-ASCII letters are no letters here", "\u00E9login\u00E9", "login", true},
      {"case is exact", "Login", "login", false},
      {"not present", "hello", "login", false},
      {"empty text", "", "login", false},
      {"empty word", "abc", "", false},
      {"overlapping occurrences are not retried inside", "aaa a", "aa", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(has(c.text, c.word), c.want);
  }
}

TEST(SignInIntent, SubjectAndPreview) {
  struct Case {
    const char* name;
    std::string subject;
    std::string preview;
    bool want;
  };
  std::vector<Case> cases = {
      {"sign-in code", "Sign-in code", "", true},
      {"a negative word wins", "Your receipt: sign in to view", "", false},
      {"negative words only in the subject", "Your code", "Unsubscribe here. Sign in now", true},
      {"from the preview", "Hello", "Use this magic link to continue", true},
      {"verification code", "Your verification code is 123456", "", true},
      {"one-time", "Your one-time password", "", true},
      {"device code", "Device code", "", true},
      {"verify your email", "Please verify your email", "", true},
      {"confirm your account", "", "Confirm your account to finish", true},
      {"log-in", "Log-in attempt", "", true},
      {"passcode", "Passcode", "", true},
      {"nothing", "Lunch on Friday?", "See you there", false},
      {"a phrase inside a word", "Blogin news", "", false},
      {"newsletter", "Weekly newsletter: how to log in faster", "", false},
      {"order", "Your order: log in to track it", "", false},
      {"ordered is no order", "You ordered a sign-in key", "", true},
      {"sale", "Sale ends! Login now", "", false},
      {"statement", "Your statement is ready. Sign in", "", false},
      {"webinar", "Webinar: security code review", "", false},
      {"digest", "Daily digest", "log in", false},
      {"invoice", "Invoice 12", "sign in", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(intent(c.subject, c.preview), c.want);
  }
}

TEST(SignInIntent, Limits) {
  const std::string pad600(597, 'x');
  // "log in" starts inside the first 600 bytes of the preview and ends after.
  EXPECT_FALSE(intent("Hi", pad600 + " log in"));
  EXPECT_TRUE(intent("Hi", std::string(590, 'x') + " log in"));
  // Only the first 512 bytes of the subject count, for both word lists.
  EXPECT_FALSE(intent(std::string(512, 'x') + " sign in", ""));
  EXPECT_TRUE(intent(std::string(512, 'x') + " receipt", "sign in"));
  EXPECT_TRUE(intent(std::string(504, 'x') + " sign in", ""));
}

TEST(SignInDecode, FiveReferencesInOrder) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  std::vector<Case> cases = {
      {"amp", "a&amp;b", "a&b"},
      {"numeric amp", "a&#38;b", "a&b"},
      {"quot and apostrophe", "&quot;x&#39;", "\"x'"},
      {"nbsp", "a&nbsp;b", "a b"},
      {"amp then nbsp becomes a space", "a&amp;nbsp;b", "a b"},
      {"amp then quot becomes a quote", "&amp;quot;", "\""},
      {"an unlisted reference stays", "&lt;b&gt;", "&lt;b&gt;"},
      {"double amp once", "&amp;amp;", "&amp;"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decode(c.in), c.want);
  }
}

TEST(SignInHost, OfHttpsLinks) {
  struct Case {
    const char* name;
    std::string link;
    std::optional<std::string> want;
  };
  std::vector<Case> cases = {
      {"plain", "https://accounts.example.com/login", "accounts.example.com"},
      {"case kept", "https://Accounts.Example.COM?x", "Accounts.Example.COM"},
      {"user information and port", "https://user:pw@login.example.com:8443/x",
       "login.example.com"},
      {"fragment ends the authority", "https://a.example.com#x", "a.example.com"},
      {"an at sign in the path is not user information", "https://a.example.com/@b.com",
       "a.example.com"},
      {"upper-case scheme", "HTTPS://example.com/", nullopt},
      {"http", "http://example.com/", nullopt},
      {"no dot", "https://localhost/", nullopt},
      {"empty host", "https:///x", nullopt},
      {"only a port", "https://:443/", nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(host(c.link), c.want);
  }
}

TEST(SignInRegistrable, RuleOfThumb) {
  struct Case {
    const char* name;
    std::string host;
    std::string want;
  };
  std::vector<Case> cases = {
      {"two labels", "example.com", "example.com"},
      {"three labels", "www.example.com", "example.com"},
      {"country second level", "www.shop.co.uk", "shop.co.uk"},
      {"com under a country", "login.bank.com.au", "bank.com.au"},
      {"four labels with co", "a.b.co.jp", "b.co.jp"},
      {"upper-case CO keeps two", "a.b.CO.jp", "co.jp"},
      {"trailing dots", "www.shop.co.uk..", "shop.co.uk"},
      {"lower-cased", "WWW.Example.COM", "example.com"},
      {"a three-letter top label", "a.co.com", "co.com"},
      {"empty labels dropped", "a..example.com", "example.com"},
      {"two labels under co", "co.uk", "co.uk"},
      {"one label", "localhost", "localhost"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(registrable(c.host), c.want);
  }
}

TEST(SignInOwn, SameSite) {
  struct Case {
    const char* name;
    std::string link;
    std::optional<std::string> sender;
    bool want;
  };
  std::vector<Case> cases = {
      {"same site", "https://login.example.com/x", "no-reply@mail.example.com", true},
      {"case differs", "https://LOGIN.Example.com/x", "a@EXAMPLE.COM", true},
      {"other site", "https://login.example.net/x", "a@example.com", false},
      {"no sender", "https://login.example.com/x", nullopt, false},
      {"sender without at sign", "https://login.example.com/x", "example.com", false},
      {"last at sign counts", "https://example.com/x", "\"a@b\"@example.com", true},
      {"not https", "http://example.com/x", "a@example.com", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<std::string_view> sender;
    if (c.sender) sender = *c.sender;
    EXPECT_EQ(own(c.link, sender), c.want);
  }
}

TEST(SignInTextLink, AsWritten) {
  struct Case {
    const char* name;
    std::string from;
    std::string want;
  };
  std::vector<Case> cases = {
      {"full stop", "https://a.example.com/x.", "https://a.example.com/x"},
      {"parenthesis and comma", "https://a.example.com/x), then", "https://a.example.com/x"},
      {"trailing punctuation run", "https://a.example.com/x.;:,", "https://a.example.com/x"},
      {"opening parenthesis stays", "https://a.example.com/(x", "https://a.example.com/(x"},
      {"quote", "https://a.example.com/x\"y", "https://a.example.com/x"},
      {"apostrophe", "https://a.example.com/x'", "https://a.example.com/x"},
      {"angle bracket", "https://a.example.com/x>", "https://a.example.com/x"},
      {"unicode space", "https://a.example.com/x\u00A0y", "https://a.example.com/x"},
      {"line break", "https://a.example.com/x\ny", "https://a.example.com/x"},
      {"inner punctuation stays", "https://a.example.com/a.b,c?d=e;f", "https://a.example.com/a.b,c?d=e;f"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(text_link(c.from), c.want);
  }
}

std::string anchor(const std::string& href, const std::string& text) {
  return "<a href=\"" + href + "\">" + text + "</a>";
}

TEST(SignInLink, Searches) {
  const std::string sender = "no-reply@accounts.example.com";
  struct Case {
    const char* name;
    std::optional<std::string> html;
    std::string text;
    std::optional<std::string> sender;
    std::optional<std::string> want;
  };
  const std::string long_link = "https://login.example.com/" + std::string(2100, 'a');
  std::vector<Case> cases = {
      {"anchor text begins with sign in",
       "<p>Hi</p>" + anchor("https://login.example.com/s?a=1&amp;b=2", "  <b>Sign</b>\n In ") +
           "<p>x</p>",
       "", sender, "https://login.example.com/s?a=1&b=2"},
      {"case of the link is kept",
       anchor("https://Login.Example.com/T0KEN", "Log in"), "", sender,
       "https://Login.Example.com/T0KEN"},
      {"an anchor to another site is passed over",
       anchor("https://evil.example.net/s", "Sign in") +
           anchor("https://login.example.com/ok", "Sign in"),
       "", sender, "https://login.example.com/ok"},
      {"sign in in the middle of the anchor text; found in the plain text",
       anchor("https://login.example.com/a", "Click to sign in"),
       "Use this link to sign in: https://login.example.com/b.", sender,
       "https://login.example.com/b"},
      {"apostrophe-quoted href", "<a class=x href='https://login.example.com/q'>Verify</a>", "",
       sender, "https://login.example.com/q"},
      {"unquoted href ends at a space",
       "<A HREF=https://login.example.com/u target=_blank>Confirm</A>", "", sender,
       "https://login.example.com/u"},
      {"href white space trimmed", anchor("  https://login.example.com/t\n", "Continue to app"),
       "", sender, "https://login.example.com/t"},
      {"anchor text decoded",
       anchor("https://login.example.com/m", "Open&nbsp;magic&nbsp;link"), "", sender,
       "https://login.example.com/m"},
      {"an anchor without href is passed over",
       "<a name=x>Sign in</a>" + anchor("https://login.example.com/h", "Login"), "", sender,
       "https://login.example.com/h"},
      {"an anchor never closed is passed over", "<a href=\"https://login.example.com/n\">Sign in",
       "", sender, nullopt},
      {"an anchor to http is passed over", anchor("http://login.example.com/p", "Sign in"), "",
       sender, nullopt},
      {"no sender", anchor("https://login.example.com/s", "Sign in"),
       "sign in at https://login.example.com/s", nullopt, nullopt},
      {"plain text: phrase within 160 bytes",
       nullopt, "To log in, open\n" + std::string(100, 'x') + " https://login.example.com/c),",
       sender, "https://login.example.com/c"},
      {"plain text: phrase more than 160 bytes before",
       nullopt, "To log in, open " + std::string(160, 'x') + " https://login.example.com/c",
       sender, nullopt},
      {"plain text: phrase anywhere in the window, even inside words", nullopt,
       "Reconfirmation: https://login.example.com/r", sender, "https://login.example.com/r"},
      {"plain text: phrase after the link does not count", nullopt,
       "https://login.example.com/a to sign in", sender, nullopt},
      {"plain text: the first link of another site is passed over", nullopt,
       "Sign in: https://track.example.net/x or https://login.example.com/y", sender,
       "https://login.example.com/y"},
      {"plain text: an upper-case scheme is found but has no host", nullopt,
       "Sign in: HTTPS://login.example.com/y", sender, nullopt},
      {"the only qualifying link is too long", anchor(long_link, "Sign in"),
       "sign in https://login.example.com/short", sender, nullopt},
      {"a plain-text link that is too long", nullopt, "sign in " + long_link, sender, nullopt},
      {"exactly 2048 bytes", nullopt,
       "sign in https://login.example.com/" + std::string(2048 - 26, 'a'), sender,
       "https://login.example.com/" + std::string(2048 - 26, 'a')},
      {"nothing", "<p>Hello</p>", "Hello", sender, nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<std::string_view> html;
    if (c.html) html = *c.html;
    std::optional<std::string_view> from;
    if (c.sender) from = *c.sender;
    EXPECT_EQ(link(html, c.text, from), c.want);
  }
}

TEST(SignInLink, Limits) {
  const std::string sender = "a@example.com";
  // An anchor beyond the first 512 KiB of HTML is not read.
  std::string html = std::string(512 * 1024 - 10, ' ') + anchor("https://example.com/x", "Login");
  EXPECT_EQ(link(html, "", sender), nullopt);
  // A plain-text link beyond the first 16 KiB is not read.
  std::string text = std::string(16 * 1024 - 10, ' ') + "login https://example.com/x";
  EXPECT_EQ(link(nullopt, text, sender), nullopt);
  // A link cut at the 16 KiB limit is returned as far as it goes.
  std::string cut = std::string(16 * 1024 - 30, ' ') + "login https://example.com/abcdefghij";
  EXPECT_EQ(link(nullopt, cut, sender), "https://example.com/abcd");
}

TEST(SignInLasts, Durations) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::int64_t> want;
  };
  std::vector<Case> cases = {
      {"minutes", "This code will expire in 10 minutes.", 600'000},
      {"an hour", "The link is valid for an hour", 3'600'000},
      {"days are not read", "It will expire in 2 days", nullopt},
      {"above 1440", "Good for 1441 minutes", nullopt},
      {"1440 is the largest", "Good for 1440 min", 86'400'000},
      {"min", "Codes expire after 30 min", 1'800'000},
      {"hr", "expires in 2 hr", 7'200'000},
      {"hrs", "expires in 3 hrs", 10'800'000},
      {"hours", "expires in 24 hours", 86'400'000},
      {"a word that is no unit, then a pair", "expires in a moment, or 5 minutes", 300'000},
      {"a word that is no unit only", "expires in a moment from now on and so", nullopt},
      {"a pair beyond 48 bytes", "expires soon, that is to say, after quite a while, 5 minutes",
       nullopt},
      {"upper case", "EXPIRES IN FIFTEEN MINUTES", 900'000},
      {"a plus sign", "expire in +5 minutes", 300'000},
      {"a minus sign", "expire in -5 minutes", nullopt},
      {"zero", "expire in 0 minutes", nullopt},
      {"seconds", "expire in 30 seconds", nullopt},
      {"mi is no unit", "expire in 5 mi", nullopt},
      {"hou is no unit", "expire in 5 hou", nullopt},
      {"separators are commas and full stops", "valid for 5.minutes", 300'000},
      {"only work for", "It will only work for twenty minutes", 1'200'000},
      {"works for", "It works for one hour", 3'600'000},
      {"expire wins over valid for",
       "Valid for 10 minutes. Your code will expire in 5 minutes.", 300'000},
      {"a later occurrence of the same phrase",
       "expire soon. wait a bit, then look again: it will expire in 2 hours", 7'200'000},
      {"no phrase", "Your code is 123456", nullopt},
      {"the phrase itself counts in the window", "expires10 minutes", nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(lasts(c.text), c.want);
  }
}

TEST(SignInLasts, OnlyTheFirst16KiB) {
  EXPECT_EQ(lasts(std::string(16 * 1024, ' ') + "expire in 5 minutes"), nullopt);
}

TEST(SignInDuration, Pairs) {
  struct Case {
    const char* name;
    std::string window;
    std::optional<std::int64_t> want;
  };
  std::vector<Case> cases = {
      {"number and unit", "10 minutes", 600'000},
      {"a number that is last", "in 10", nullopt},
      {"a number followed by a number then a unit", "1 2 minutes", 120'000},
      {"number words", "two hours", 7'200'000},
      {"leading zeros", "010 min", 600'000},
      {"huge number", "99999999999999999999999 minutes", nullopt},
      {"empty", "", nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(duration(c.window), c.want);
  }
}

}  // namespace
}  // namespace orvel_core::signin
