#include "orvel_api/feedback.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orvel_api/accounts_directory.hpp"

namespace orvel_api::feedback {
namespace {

using Pairs = std::vector<AccountPair>;

TEST(Feedback, Warning) {
  struct Case {
    std::string line;
    bool want;
  };
  const std::vector<Case> cases = {
      {"sync failed", true},
      {"Connection REFUSED by peer", true},
      {"caught on thread orvel-owner", true},
      {"request timed out", true},
      {"Message Too Large", true},
      {"Can't open the file", true},
      {"WARNING: low disk", true},
      {"sync finished", false},
      {"opened 3 mailboxes", false},
      {"", false},
      // The Kelvin sign lower-cases to an ASCII k.
      {"bro\u212Aen pipe", true},
      // U+0130 lower-cases to "i" and a combining dot, so no "invalid" stands in it.
      {"\u0130NVALID", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(warning(c.line), c.want);
  }
}

TEST(Feedback, LogSummary) {
  struct Case {
    std::string name;
    std::vector<std::string> log;
    std::vector<std::string> want;
  };
  std::vector<std::string> many;
  std::vector<std::string> last20;
  for (int i = 1; i <= 25; ++i) {
    many.push_back("step " + std::to_string(i) + " failed");
    if (i > 5) last20.push_back("step " + std::to_string(i) + " failed");
  }
  const std::vector<Case> cases = {
      {"engine prefix", {"orvel-engine: sync failed"}, {"engine: sync failed"}},
      {"service prefix", {"orvel: sync failed"}, {"sync failed"}},
      {"other prefix stays", {"orvel-server: sync failed"}, {"orvel-server: sync failed"}},
      {"trimmed first", {"  \torvel-engine: sync failed \u00A0"}, {"engine: sync failed"}},
      {"no warning, empty and blank lines",
       {"all good", "", "   ", "sync failed"},
       {"sync failed"}},
      {"redacted", {"send to ann@example.com failed"}, {"send to [address] failed"}},
      {"neighbouring repeats merge", {"x failed", "x failed", "x failed"}, {"x failed (\u00D73)"}},
      {"repeats merge after redaction",
       {"a@example.com failed", "b@example.org failed"},
       {"[address] failed (\u00D72)"}},
      {"repeats merge across quiet lines",
       {"x failed", "fine", "x failed"},
       {"x failed (\u00D72)"}},
      {"separated repeats stay apart",
       {"x failed", "y failed", "x failed"},
       {"x failed", "y failed", "x failed"}},
      {"only the last 20", many, last20},
      {"nothing", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(log_summary(c.log), c.want);
  }
}

TEST(Feedback, KindWord) {
  struct Case {
    std::string kind, want;
  };
  const std::vector<Case> cases = {
      {"imap", "IMAP"},           {"gmail", "Gmail"},
      {"microsoft", "Microsoft"}, {"synthetic", "Demo"},
      {"Fastmail", "Fastmail"},   {"my-mail_2", "my-mail_2"},
      {"fast mail", "Other"},     {"", "Other"},
      {"caf\u00E9", "Other"},     {"IMAP", "IMAP"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    EXPECT_EQ(kind_word(c.kind), c.want);
  }
}

accounts::Account account(std::string kind, accounts::SyncState sync,
                          std::optional<accounts::TroubleKind> trouble = std::nullopt,
                          std::optional<orvel_domain::statics::Kept> reason = std::nullopt) {
  accounts::Account a;
  a.info.kind = std::move(kind);
  a.sync = std::move(sync);
  if (trouble) {
    accounts::Trouble t;
    t.kind = *trouble;
    t.reason = reason;
    a.trouble = t;
  }
  return a;
}

TEST(Feedback, Accounts) {
  using S = accounts::SyncState;
  using T = accounts::TroubleKind;
  struct Case {
    std::string name;
    accounts::Account account;
    std::string want;  // empty: left out
  };
  const std::vector<Case> cases = {
      {"idle", account("imap", S::Idle{}), "up to date"},
      {"sign-in needed", account("gmail", S::SignInNeeded{}), "needs sign-in"},
      {"syncing", account("imap", S::Syncing{4}), "syncing"},
      {"retry", account("imap", S::Retry{fault::Fault::Offline{}, {}}), "retrying"},
      {"removed", account("imap", S::Removed{}), ""},
      {"removed with trouble", account("imap", S::Removed{}, T::Offline), ""},
      {"offline", account("imap", S::Idle{}, T::Offline), "offline"},
      {"sign-in trouble", account("imap", S::Idle{}, T::SignIn), "needs sign-in"},
      {"certificate", account("imap", S::Syncing{}, T::Certificate), "certificate not trusted"},
      {"refusing", account("imap", S::Idle{}, T::ServerRefusing), "server refusing"},
      {"rate limited", account("imap", S::Idle{}, T::RateLimited), "rate limited"},
      {"unavailable", account("imap", S::Idle{}, T::Unavailable), "server unavailable"},
      {"storage", account("imap", S::Idle{}, T::Storage), "can't save mail"},
      {"other", account("imap", S::Idle{}, T::Other), "not syncing"},
      {"unreachable reason wins",
       account("imap", S::Idle{}, T::Offline, orvel_domain::statics::Kept("serverUnreachable")),
       "can't reach the server"},
      {"another reason",
       account("imap", S::Idle{}, T::Offline, orvel_domain::statics::Kept("serverGone")),
       "offline"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Pairs got = accounts({c.account});
    if (c.want.empty()) {
      EXPECT_TRUE(got.empty());
    } else {
      ASSERT_EQ(got.size(), 1u);
      EXPECT_EQ(got[0].first, kind_word(c.account.info.kind));
      EXPECT_EQ(got[0].second, c.want);
    }
  }
  // Order is kept; removed accounts drop out.
  EXPECT_EQ(accounts({account("gmail", S::Syncing{}), account("imap", S::Removed{}),
                      account("synthetic", S::Idle{}), account("fast mail", S::Idle{})}),
            (Pairs{{"Gmail", "syncing"}, {"Demo", "up to date"}, {"Other", "up to date"}}));
  EXPECT_TRUE(accounts({}).empty());
}

Facts facts() {
  Facts f;
  f.version = "1.4.2 \u00B7 build 77";
  f.system = "Debian 12";
  f.chip = "x86-64";
  f.theme = "dark";
  return f;
}

TEST(Feedback, Block) {
  struct Case {
    std::string name;
    Facts facts;
    std::vector<std::string> warnings;
    uint64_t left_out;
    std::string want;
  };
  Facts bare;
  bare.version = "1.0";
  Facts chip_only = bare;
  chip_only.chip = "arm64";
  Facts system_only = bare;
  system_only.system = "Fedora";
  Facts none = facts();
  none.accounts = Pairs{};
  Facts some = facts();
  some.accounts = Pairs{{"Gmail", "syncing"}, {"IMAP", "up to date"}, {"IMAP", "offline"}};
  Facts repeated = bare;
  repeated.accounts =
      Pairs{{"IMAP", "offline"}, {"Gmail", "syncing"}, {"IMAP", "up to date"}, {"IMAP", "offline"}};
  const std::vector<Case> cases = {
      {"bare", bare, {}, 0, "Tovra 1.0\nRecent warnings and errors: none\n"},
      {"chip alone", chip_only, {}, 0, "Tovra 1.0\narm64\nRecent warnings and errors: none\n"},
      {"system alone", system_only, {}, 0, "Tovra 1.0\nFedora\nRecent warnings and errors: none\n"},
      {"full facts",
       facts(),
       {},
       0,
       "Tovra 1.4.2 \u00B7 build 77\nDebian 12 \u00B7 x86-64\nTheme: dark\nRecent warnings and "
       "errors: none\n"},
      {"no accounts",
       none,
       {},
       0,
       "Tovra 1.4.2 \u00B7 build 77\nDebian 12 \u00B7 x86-64\nTheme: dark\nAccounts: none\n"
       "Recent warnings and errors: none\n"},
      {"accounts",
       some,
       {},
       0,
       "Tovra 1.4.2 \u00B7 build 77\nDebian 12 \u00B7 x86-64\nTheme: dark\nAccounts: 3 (Gmail 1, "
       "IMAP 2)\n"
       "Sync: Gmail 1 syncing \u00B7 IMAP 1 up to date, 1 offline\nRecent warnings and errors: "
       "none\n"},
      {"groups and states by first appearance",
       repeated,
       {},
       0,
       "Tovra 1.0\nAccounts: 4 (IMAP 3, Gmail 1)\nSync: IMAP 2 offline, 1 up to date \u00B7 Gmail "
       "1 syncing\n"
       "Recent warnings and errors: none\n"},
      {"warnings",
       bare,
       {"a failed", "b failed (\u00D72)"},
       0,
       "Tovra 1.0\nRecent warnings and errors (addresses, names, subjects and tokens hidden):\n"
       "  a failed\n  b failed (\u00D72)\n"},
      {"one left out",
       bare,
       {"b failed"},
       1,
       "Tovra 1.0\nRecent warnings and errors (addresses, names, subjects and tokens hidden):\n"
       "  b failed\n  (1 older line left out to fit the link)\n"},
      {"all left out",
       bare,
       {},
       3,
       "Tovra 1.0\nRecent warnings and errors (addresses, names, subjects and tokens hidden):\n"
       "  (3 older lines left out to fit the link)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(block(c.facts, c.warnings, c.left_out), c.want);
  }
}

const std::string kTemplateHead =
    "### What happened\n\n\n### What you expected\n\n\n### Steps to reproduce\n1. \n2. \n\n"
    "Before you submit, open **Tovra diagnostics** below and check it for anything private. Tovra "
    "hides "
    "addresses, names, subjects and tokens, but read it once.\n\n<details>\n<summary>Tovra "
    "diagnostics</summary>\n\n"
    "```text\n";
const std::string kTemplateTail = "```\n\n</details>\n";

TEST(Feedback, IssueBody) {
  struct Case {
    std::string name, version;
    std::vector<std::string> warnings;
    std::string want_block;
  };
  const std::vector<Case> cases = {
      {"plain", "1.0", {}, "Tovra 1.0\nRecent warnings and errors: none\n"},
      {"fences in the block are broken",
       "1.0 ```",
       {"x ```` failed"},
       "Tovra 1.0 '''\nRecent warnings and errors (addresses, names, subjects and tokens "
       "hidden):\n  x '''` failed\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Facts f;
    f.version = c.version;
    EXPECT_EQ(issue_body(f, c.warnings, 0), kTemplateHead + c.want_block + kTemplateTail);
  }
}

TEST(Feedback, Encode) {
  struct Case {
    std::string in, want;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"AZaz09-._~", "AZaz09-._~"},
      {"a b", "a%20b"},
      {"[beta] ", "%5Bbeta%5D%20"},
      {"line\n", "line%0A"},
      {"?&=#%+/", "%3F%26%3D%23%25%2B%2F"},
      {"\u00D7", "%C3%97"},
      {std::string("\x00\x7F", 2), "%00%7F"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(encode(c.in), c.want);
  }
}

// The body carried by an issue address, decoded.
std::string body_of(const std::string& url) {
  const std::size_t at = url.find("&body=");
  if (at == std::string::npos) return "(no body)";
  std::string out;
  for (std::size_t i = at + 6; i < url.size(); ++i) {
    if (url[i] == '%' && i + 2 < url.size()) {
      out += static_cast<char>(std::stoi(url.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += url[i];
    }
  }
  return out;
}

TEST(Feedback, IssueUrlShort) {
  Facts f = facts();
  f.log = {"orvel-engine: sync failed", "all fine"};
  const std::string url = issue_url(f, "https://issues.example/new");
  const std::string prefix = "https://issues.example/new?title=%5Bbeta%5D%20&labels=beta&body=";
  ASSERT_TRUE(url.starts_with(prefix)) << url;
  EXPECT_EQ(url, prefix + encode(issue_body(f, {"engine: sync failed"}, 0)));
  EXPECT_TRUE(
      issue_url(f).starts_with(std::string(kIssuePage) + "?title=%5Bbeta%5D%20&labels=beta&body="));
}

// A warning line that redacts to itself and encodes to many bytes.
std::string long_warning(int i) {
  std::string line = "step " + std::to_string(i) + " failed:";
  while (line.size() < 190) line += " x";
  return line;
}

TEST(Feedback, IssueUrlLeavesOutOldestWarnings) {
  Facts f = facts();
  for (int i = 1; i <= 20; ++i) f.log.push_back(long_warning(i));
  const std::vector<std::string> all = log_summary(f.log);
  ASSERT_EQ(all.size(), 20u);
  ASSERT_EQ(all[0], long_warning(1));
  const std::string page = "https://issues.example/new";

  // The expected result, found by the same rule: the fewest dropped that fit.
  std::size_t dropped = 0;
  auto url_with = [&](std::size_t n) {
    return page + "?title=%5Bbeta%5D%20&labels=beta&body=" +
           encode(issue_body(
               f, std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(n), all.end()),
               n));
  };
  while (url_with(dropped).size() > kMaxIssueUrl) ++dropped;
  ASSERT_GT(dropped, 1u);
  ASSERT_LT(dropped, 20u);

  const std::string url = issue_url(f, page);
  EXPECT_EQ(url, url_with(dropped));
  EXPECT_LE(url.size(), kMaxIssueUrl);
  EXPECT_GT(url_with(dropped - 1).size(), kMaxIssueUrl);
  const std::string body = body_of(url);
  EXPECT_NE(body.find("  (" + std::to_string(dropped) + " older lines left out to fit the link)\n"),
            std::string::npos);
  EXPECT_EQ(body.find(long_warning(static_cast<int>(dropped)) + "\n"), std::string::npos);
  EXPECT_NE(body.find(long_warning(static_cast<int>(dropped) + 1) + "\n"), std::string::npos);
}

TEST(Feedback, IssueUrlExactLimit) {
  // A page address padded so that the address with all warnings is exactly the limit.
  Facts f;
  f.version = "1.0";
  f.log = {long_warning(1), long_warning(2)};
  const std::string tail =
      "?title=%5Bbeta%5D%20&labels=beta&body=" + encode(issue_body(f, log_summary(f.log), 0));
  ASSERT_LT(tail.size(), kMaxIssueUrl);
  const std::string page =
      "https://issues.example/" + std::string(kMaxIssueUrl - tail.size() - 23, 'p');
  ASSERT_EQ(page.size() + tail.size(), kMaxIssueUrl);
  EXPECT_EQ(issue_url(f, page), page + tail);
  // One byte more and the oldest warning goes.
  const std::string longer = issue_url(f, page + "p");
  EXPECT_EQ(body_of(longer), issue_body(f, {long_warning(2)}, 1));
}

TEST(Feedback, IssueUrlWithNoWarningsLeftMayBeLonger) {
  Facts f;
  f.version = "1.0";
  f.log = {long_warning(1), long_warning(2)};
  const std::string page = "https://issues.example/" + std::string(kMaxIssueUrl, 'p');
  const std::string url = issue_url(f, page);
  EXPECT_GT(url.size(), kMaxIssueUrl);
  EXPECT_EQ(body_of(url), issue_body(f, {}, 2));
  EXPECT_NE(body_of(url).find("  (2 older lines left out to fit the link)\n"), std::string::npos);

  // Without warnings there is nothing to leave out.
  f.log.clear();
  EXPECT_EQ(body_of(issue_url(f, page)), issue_body(f, {}, 0));
}

TEST(Feedback, Subject) {
  struct Case {
    std::string version, want;
  };
  const std::vector<Case> cases = {
      {"1.4.2 \u00B7 build 77", "Tovra feedback \u00B7 1.4.2"},
      {"1.4.2", "Tovra feedback \u00B7 1.4.2"},
      {"  1.4.2  \u00B7 a \u00B7 b", "Tovra feedback \u00B7 1.4.2"},
      {"", "Tovra feedback"},
      {" \u00B7 build 77", "Tovra feedback"},
      {"1.4.2\u00B7build", "Tovra feedback \u00B7 1.4.2\u00B7build"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    EXPECT_EQ(subject(c.version), c.want);
  }
}

TEST(Feedback, Prefill) {
  Facts f = facts();
  for (int i = 1; i <= 25; ++i) f.log.push_back(long_warning(i));
  const Prefill p = prefill(f);
  EXPECT_EQ(p.to, kFeedbackAddress);
  EXPECT_EQ(p.subject, "Tovra feedback \u00B7 1.4.2");
  // The e-mail keeps the 20 newest lines, never leaves any out, and ends with an empty line.
  EXPECT_EQ(p.body, block(f, log_summary(f.log), 0) + "\n");
  EXPECT_EQ(p.body.find("left out"), std::string::npos);
  EXPECT_TRUE(p.body.ends_with("\n\n"));
  EXPECT_EQ(prefill(f, "help@support.example").to, "help@support.example");
}

}  // namespace
}  // namespace orvel_api::feedback
