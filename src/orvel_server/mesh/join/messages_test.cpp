// The joining and pairing messages: their exact written form, which bodies
// read and which do not, and the limits the joining and pairing computers
// check beyond the JSON form.

#include "orvel_server/mesh/join/messages.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace orvel_server::mesh::join {
namespace {

using orvel_api::mesh::PairingState;
using orvel_mesh::list::Kind;

template <class T>
std::string written(const T& record) {
  std::string out;
  write_body(out, record);
  return out;
}

// "(read)", or the reading error without its position.
template <class T>
std::string outcome(std::string_view body) {
  auto r = read_body<T>(body);
  return r ? std::string("(read)") : r.error().message;
}

TEST(JoinMessages, WrittenCompactInOrder) {
  EXPECT_EQ(written(PreviewAsked{"AAAAAAAAAAAAAAAAAAAAAA"}), R"({"code":"AAAAAAAAAAAAAAAAAAAAAA"})");
  EXPECT_EQ(written(JoinAsked{"c", "s_0123456789abcdef", "Studio \"2\"", Kind::Portable}),
            R"({"code":"c","id":"s_0123456789abcdef","name":"Studio \"2\"","kind":"portable"})");
  EXPECT_EQ(written(PairAsked{"Laptop", "n"}), R"({"name":"Laptop","committed":"n"})");
  EXPECT_EQ(written(PairSaid{"p", "n"}), R"({"pairing":"p","nonce":"n"})");
  EXPECT_EQ(written(PairOpened{"n"}), R"({"nonce":"n"})");
  EXPECT_EQ(written(PairEnd{PairingState::Confirmed, "orvel://join/x"}),
            R"({"state":"confirmed","invite":"orvel://join/x"})");
  EXPECT_EQ(written(PairEnd{PairingState::Expired, std::nullopt}), R"({"state":"expired","invite":null})");
  EXPECT_EQ(written(PreviewSaid{}), R"({"accounts":[]})");
  EXPECT_EQ(written(PreviewSaid{{Account{"a1", "imap", "me@example.org", "imap:x:993:me", "Mail"},
                                 Account{"a2", "gmail", "\x01\xc3\xa9", "", std::nullopt}}}),
            R"({"accounts":[{"id":"a1","kind":"imap","address":"me@example.org","mailbox":"imap:x:993:me","name":"Mail"},)"
            "{\"id\":\"a2\",\"kind\":\"gmail\",\"address\":\"\\u0001\xc3\xa9\",\"mailbox\":\"\",\"name\":null}]}");
}

TEST(JoinMessages, WhatReads) {
  struct Case {
    const char* name;
    std::string (*read)(std::string_view);
    std::string body;
    std::string outcome;
  };
  const std::string account = R"({"id":"a","kind":"imap","address":"me@example.org","mailbox":"m"})";
  const std::vector<Case> cases = {
      {"a preview request", outcome<PreviewAsked>, R"({"code":"c"})", "(read)"},
      {"a preview request with another key", outcome<PreviewAsked>, R"({"code":"c","more":1})",
       "unknown field `more`, expected `code`"},
      {"a preview request with its code twice", outcome<PreviewAsked>, R"({"code":"c","code":"d"})",
       "duplicate field `code`"},
      {"a preview request with a number", outcome<PreviewAsked>, R"({"code":5})",
       "invalid type: integer `5`, expected a string"},
      {"white space around", outcome<PreviewAsked>, " \t\r\n{\"code\":\"c\"}\n  ", "(read)"},
      {"something after", outcome<PreviewAsked>, R"({"code":"c"}x)", "trailing characters"},
      {"a second object after", outcome<PreviewAsked>, R"({"code":"c"} {})", "trailing characters"},
      {"a string that is not UTF-8", outcome<PreviewAsked>, "{\"code\":\"\xff\"}", "invalid unicode code point"},
      {"an empty preview answer", outcome<PreviewSaid>, "{}", "missing field `accounts`"},
      {"no accounts", outcome<PreviewSaid>, R"({"accounts":[]})", "(read)"},
      {"other keys of any value in an answer", outcome<PreviewSaid>,
       R"({"o":{"a":[1]},"accounts":[],"n":5,"l":[{}],"n":"again"})", "(read)"},
      {"the accounts twice", outcome<PreviewSaid>, R"({"accounts":[],"accounts":[]})", "duplicate field `accounts`"},
      {"an account without a name", outcome<PreviewSaid>, R"({"accounts":[)" + account + "]}", "(read)"},
      {"an account without a mailbox", outcome<PreviewSaid>,
       R"({"accounts":[{"id":"a","kind":"imap","address":"me@example.org"}]})", "missing field `mailbox`"},
      {"an account's name a number", outcome<PreviewSaid>,
       R"({"accounts":[{"id":"a","kind":"imap","address":"x","mailbox":"m","name":1}]})",
       "invalid type: integer `1`, expected a string"},
      {"a join request", outcome<JoinAsked>, R"({"code":"c","id":"s","name":"n","kind":"desktop"})", "(read)"},
      {"a join request of another kind", outcome<JoinAsked>, R"({"code":"c","id":"s","name":"n","kind":"laptop"})",
       "unknown variant `laptop`, expected `desktop` or `portable`"},
      {"a join request with another key", outcome<JoinAsked>,
       R"({"code":"c","id":"s","name":"n","kind":"portable","key":"k"})",
       "unknown field `key`, expected one of `code`, `id`, `name`, `kind`"},
      {"a join request without a kind", outcome<JoinAsked>, R"({"code":"c","id":"s","name":"n"})",
       "missing field `kind`"},
      {"an offer", outcome<Offered>, R"({"name":"Studio","since":1})", "(read)"},
      {"an offer's name a number", outcome<Offered>, R"({"name":5})", "invalid type: integer `5`, expected a string"},
      {"a pairing request", outcome<PairAsked>, R"({"name":"n","committed":"c"})", "(read)"},
      {"a pairing request with another key", outcome<PairAsked>, R"({"name":"n","committed":"c","nonce":"x"})",
       "unknown field `nonce`, expected `name` or `committed`"},
      {"a pairing answer", outcome<PairSaid>, R"({"pairing":"p","nonce":"n","extra":null})", "(read)"},
      {"a pairing answer without a nonce", outcome<PairSaid>, R"({"pairing":"p"})", "missing field `nonce`"},
      {"an opening", outcome<PairOpened>, R"({"nonce":"n"})", "(read)"},
      {"an opening with another key", outcome<PairOpened>, R"({"nonce":"n","committed":"c"})",
       "unknown field `committed`, expected `nonce`"},
      {"an end with only its state", outcome<PairEnd>, R"({"state":"confirmed"})", "(read)"},
      {"an end in another state", outcome<PairEnd>, R"({"state":"done","invite":null})",
       "unknown variant `done`, expected one of `waiting`, `confirmed`, `refused`, `expired`"},
      {"an end without a state", outcome<PairEnd>, R"({"invite":"x"})", "missing field `state`"},
      {"a refusal", outcome<Why>, R"({"error":"used","detail":{}})", "(read)"},
      {"a refusal without its word", outcome<Why>, "{}", "missing field `error`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.read(c.body), c.outcome);
  }
}

TEST(JoinMessages, WhatIsRead) {
  const Account bare{"a", "imap", "me@example.org", "m", std::nullopt};
  const auto plain = read_body<PreviewSaid>(R"({"accounts":[{"id":"a","kind":"imap","address":"me@example.org","mailbox":"m"}]})");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->accounts, std::vector<Account>{bare});
  const auto with_null =
      read_body<PreviewSaid>(R"({"accounts":[{"name":null,"id":"a","kind":"imap","address":"me@example.org","mailbox":"m","x":[]}],"x":1})");
  ASSERT_TRUE(with_null);
  EXPECT_EQ(*with_null, *plain);
  const auto end = read_body<PairEnd>(R"({"state":"confirmed"})");
  ASSERT_TRUE(end);
  EXPECT_EQ(*end, (PairEnd{PairingState::Confirmed, std::nullopt}));
  const auto joined = read_body<JoinAsked>(R"({"kind":"portable","name":"n","id":"s","code":"c"})");
  ASSERT_TRUE(joined);
  EXPECT_EQ(*joined, (JoinAsked{"c", "s", "n", Kind::Portable}));
}

TEST(JoinMessages, PreviewLimits) {
  const Account fine{"Work-1:a_b", "imap", "me@example.org", "imap:mail.example.org:993:me", "Work"};
  const auto with = [&](auto change) {
    Account a = fine;
    change(a);
    return PreviewSaid{{a}};
  };
  struct Case {
    const char* name;
    PreviewSaid said;
    bool taken;
  };
  const std::vector<Case> cases = {
      {"none", PreviewSaid{}, true},
      {"one within every limit", PreviewSaid{{fine}}, true},
      {"64 accounts", PreviewSaid{std::vector<Account>(64, fine)}, true},
      {"65 accounts", PreviewSaid{std::vector<Account>(65, fine)}, false},
      {"an id of 64 bytes", with([](Account& a) { a.id = std::string(64, 'x'); }), true},
      {"an id of 65 bytes", with([](Account& a) { a.id = std::string(65, 'x'); }), false},
      {"an empty id", with([](Account& a) { a.id.clear(); }), false},
      {"an id with a dot", with([](Account& a) { a.id = "a.b"; }), false},
      {"an id with a space", with([](Account& a) { a.id = "a b"; }), false},
      {"a kind of 16 bytes", with([](Account& a) { a.kind = std::string(16, 'k'); }), true},
      {"a kind of 17 bytes", with([](Account& a) { a.kind = std::string(17, 'k'); }), false},
      {"an address of 512 bytes", with([](Account& a) { a.address = std::string(512, 'm'); }), true},
      {"an address of 513 bytes", with([](Account& a) { a.address = std::string(513, 'm'); }), false},
      {"a mailbox of 513 bytes", with([](Account& a) { a.mailbox = std::string(513, 'm'); }), false},
      {"an empty mailbox", with([](Account& a) { a.mailbox.clear(); }), true},
      {"an address with a tab", with([](Account& a) { a.address = "me\t@example.org"; }), false},
      {"an address with DEL", with([](Account& a) { a.address = "me\x7f@example.org"; }), false},
      {"a mailbox with a C1 control", with([](Account& a) { a.mailbox = "imap:\xc2\x85"; }), false},
      {"a mailbox with U+00A0", with([](Account& a) { a.mailbox = "imap:\xc2\xa0"; }), true},
      {"a name with controls is cleaned, not refused", with([](Account& a) { a.name = "\x01Work"; }), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto taken = taken_accounts(c.said);
    EXPECT_EQ(taken.has_value(), c.taken);
    if (taken) {
      EXPECT_EQ(taken->size(), c.said.accounts.size());
    }
  }
  // Names are cleaned for display; an absent name stays absent.
  PreviewSaid names{{fine, fine, fine, fine}};
  names.accounts[0].name = "   ";
  names.accounts[1].name = " \x01Home\xe2\x80\x8b ";
  names.accounts[2].name = std::string(70, 'n');
  names.accounts[3].name = std::nullopt;
  const auto taken = taken_accounts(names);
  ASSERT_TRUE(taken);
  EXPECT_EQ((*taken)[0].name, "Computer");
  EXPECT_EQ((*taken)[1].name, "Home");
  EXPECT_EQ((*taken)[2].name, std::string(64, 'n'));
  EXPECT_EQ((*taken)[3].name, std::nullopt);
}

TEST(JoinMessages, NoncesAndPairingIds) {
  const std::string zeros(43, 'A');
  struct Case {
    const char* name;
    std::string text;
    bool reads;
  };
  const std::vector<Case> nonces = {
      {"43 characters", zeros, true},
      {"the last character's spare bits clear", std::string(42, '_') + "w", true},
      {"the last character's spare bits set", std::string(42, 'A') + "B", false},
      {"42 characters", std::string(42, 'A'), false},
      {"44 characters", std::string(44, 'A'), false},
      {"padded", std::string(43, 'A') + "=", false},
      {"the standard alphabet", std::string(42, 'A') + "+", false},
      {"empty", "", false},
  };
  for (const auto& c : nonces) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_nonce(c.text).has_value(), c.reads);
  }
  EXPECT_EQ(read_nonce(zeros), (std::array<std::uint8_t, 32>{}));
  const auto ones = read_nonce(std::string(42, '_') + "8");
  ASSERT_TRUE(ones);
  EXPECT_EQ(ones->front(), 0xff);
  EXPECT_EQ(ones->back(), 0xff);

  const std::vector<Case> ids = {
      {"22 characters", "AZaz09-_AAAAAAAAAAAAAA", true},
      {"21 characters", std::string(21, 'A'), false},
      {"23 characters", std::string(23, 'A'), false},
      {"a plus", std::string(21, 'A') + "+", false},
      {"a padding sign", std::string(21, 'A') + "=", false},
  };
  for (const auto& c : ids) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(pairing_id_ok(c.text), c.reads);
  }
}

}  // namespace
}  // namespace orvel_server::mesh::join
