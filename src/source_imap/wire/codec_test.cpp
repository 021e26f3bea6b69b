#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "source_imap/wire/client.hpp"
#include "source_imap/wire/command.hpp"
#include "source_imap/wire/response.hpp"

namespace source_imap::wire {
namespace {

TEST(Decode, StrictGrammar) {
  struct Case {
    const char* name;
    std::string raw;
    bool decodes;
  };
  const std::vector<Case> cases = {
      {"tagged OK", "G OK done\r\n", true},
      {"code and text", "* OK [UIDVALIDITY 3] ok\r\n", true},
      {"status without text", "* OK\r\n", false},
      {"code without text", "* OK [ALERT]\r\n", false},
      {"code, space, no text", "* OK [ALERT] \r\n", false},
      {"tagged BYE", "G BYE x\r\n", false},
      {"greeting PREAUTH", "* PREAUTH hi\r\n", true},
      {"continuation", "+ more\r\n", true},
      {"bare continuation", "+\r\n", true},
      {"capability", "* CAPABILITY IMAP4rev1 IDLE AUTH=XOAUTH2\r\n", true},
      {"list", "* LIST (\\HasNoChildren) \"/\" \"Sent Items\"\r\n", true},
      {"list nil delimiter", "* LIST () NIL INBOX\r\n", true},
      {"list 8-bit", "* LIST () \"/\" \"caf\xE9\"\r\n", false},
      {"status", "* STATUS INBOX (MESSAGES 3 UNSEEN 1)\r\n", true},
      {"search", "* SEARCH 1 2 (MODSEQ 9)\r\n", true},
      {"search trailing space", "* SEARCH 1 \r\n", false},
      {"search zero", "* SEARCH 0\r\n", false},
      {"esearch is not decoded", "* ESEARCH (TAG \"G\") UID ALL 1\r\n", false},
      {"exists", "* 3 EXISTS\r\n", true},
      {"fetch", "* 1 FETCH (UID 4 FLAGS (\\Seen $Junk) RFC822.SIZE 10 MODSEQ (5))\r\n", true},
      {"fetch date", "* 1 FETCH (INTERNALDATE \" 1-Jan-2024 10:00:00 +0100\")\r\n", true},
      {"fetch bad date", "* 1 FETCH (INTERNALDATE \"1-Jan-2024\")\r\n", false},
      {"fetch body literal", "* 1 FETCH (BODY[HEADER.FIELDS (DATE)] {2}\r\nab)\r\n", true},
      {"fetch partial", "* 1 FETCH (BODY[]<0> {2}\r\nab)\r\n", true},
      {"fetch partial without space", "* 1 FETCH (BODY[]<0>{2}\r\nab)\r\n", false},
      {"fetch NUL literal", std::string("* 1 FETCH (BODY[] {2}\r\na\0)\r\n", 28), false},
      {"fetch extension", "* 1 FETCH (X-GM-MSGID 5)\r\n", false},
      {"fetch empty address list", "* 1 FETCH (ENVELOPE (NIL NIL () NIL NIL NIL NIL NIL NIL NIL))\r\n", false},
      {"fetch envelope", "* 1 FETCH (ENVELOPE (NIL \"s\" ((NIL NIL \"a\" \"b\")) NIL NIL NIL NIL NIL NIL NIL))\r\n",
       true},
      {"fetch body structure", "* 1 FETCH (BODYSTRUCTURE ((\"text\" \"plain\" NIL NIL NIL \"7bit\" 1 1)"
                               "(\"text\" \"html\" NIL NIL NIL \"7bit\" 1 1) \"alternative\"))\r\n", true},
      {"fetch body structure empty list", "* 1 FETCH (BODYSTRUCTURE (\"text\" \"plain\" () NIL))\r\n", false},
      {"quoted 8-bit", "* 1 FETCH (BODY[] \"\xE9\")\r\n", false},
      {"bare LF", "G OK done\n", false},
      {"fetch zero", "* 0 FETCH (UID 1)\r\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decode_whole(c.raw).has_value(), c.decodes);
  }
}

TEST(Decode, FetchValuesAsSent) {
  using K = Value::Kind;
  const auto str = [](std::string t) { return Value{K::String, std::move(t), {}}; };
  const auto num = [](std::string t) { return Value{K::Number, std::move(t), {}}; };
  const auto atom = [](std::string t) { return Value{K::Atom, std::move(t), {}}; };
  const auto list = [](std::vector<Value> items) { return Value{K::List, {}, std::move(items)}; };
  const Value nil{};
  struct Case {
    const char* name;
    std::string raw;
    std::vector<FetchItem> items;
  };
  const std::vector<Case> cases = {
      {"numbers as their values print",
       "* 1 FETCH (UID 007 RFC822.SIZE 0 MODSEQ (00012))\r\n",
       {{"UID", std::nullopt, num("7")},
        {"RFC822.SIZE", std::nullopt, num("0")},
        {"MODSEQ", std::nullopt, list({num("12")})}}},
      {"flags",
       "* 2 FETCH (flags (\\Seen $Junk \\*))\r\n",
       {{"FLAGS", std::nullopt, list({atom("\\Seen"), atom("$Junk"), atom("\\*")})}}},
      {"section names upper case",
       "* 3 FETCH (body[header.fields (date from message-id)]<5> {2}\r\nab BODY[] NIL)\r\n",
       {{"BODY[HEADER.FIELDS (DATE FROM MESSAGE-ID)]", 5u, str("ab")}, {"BODY[]", std::nullopt, nil}}},
      {"body structure",
       "* 4 FETCH (BODYSTRUCTURE ((\"text\" \"pl\\\"ain\" (\"charset\" \"utf-8\") NIL nil \"7bit\" 0012 3)"
       "(\"text\" {4}\r\nh\"tm \"\" NIL NIL \"base64\" 1 1) \"alternative\" x-atom))\r\n",
       {{"BODYSTRUCTURE", std::nullopt,
         list({list({str("text"), str("pl\"ain"), list({str("charset"), str("utf-8")}), nil, nil, str("7bit"),
                     num("0012"), num("3")}),
               list({str("text"), str("h\"tm"), str(""), nil, nil, str("base64"), num("1"), num("1")}),
               str("alternative"), atom("x-atom")})}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = decode_whole(c.raw);
    ASSERT_TRUE(r);
    const Data* d = std::get_if<Data>(&*r);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->items, c.items);
  }

  // Body structures nest at most 100 lists deep.
  const auto nested = [](int depth) {
    return "* 1 FETCH (BODY " + std::string(depth, '(') + "x" + std::string(depth, ')') + ")\r\n";
  };
  EXPECT_TRUE(decode_whole(nested(100)));
  EXPECT_FALSE(decode_whole(nested(101)));
  // A bare CR inside a body section ends it.
  EXPECT_TRUE(decode_whole("* 1 FETCH (BODY[HEADER] NIL)\r\n"));
  EXPECT_FALSE(decode_whole("* 1 FETCH (BODY[HEAD\rER] NIL)\r\n"));
}

TEST(Decode, CodesKnownAndUnknown) {
  auto r = decode_whole("* NO [THROTTLED too fast] slow down\r\n");
  ASSERT_TRUE(r);
  const Status& st = std::get<Status>(*r);
  ASSERT_TRUE(st.code);
  EXPECT_FALSE(st.code->known);
  EXPECT_EQ(st.code->name, "THROTTLED");
  EXPECT_EQ(st.code->text, "THROTTLED too fast");
  EXPECT_EQ(st.text, "slow down");
  auto alert = decode_whole("* OK [alert] hi\r\n");
  ASSERT_TRUE(alert);
  EXPECT_TRUE(std::get<Status>(*alert).code->known);
}

TEST(Frame, FindsTheEndOfOneResponse) {
  uint64_t announced = 0;
  EXPECT_EQ(frame("* OK a\r\n* OK b\r\n", announced), 8u);
  EXPECT_FALSE(frame("* OK a", announced));
  EXPECT_EQ(announced, 6u);
  const std::string literal = "* 1 FETCH (BODY[] {5}\r\nab";
  EXPECT_FALSE(frame(literal, announced));
  EXPECT_EQ(announced, literal.size() - 2 + 5);
  EXPECT_EQ(frame("* 1 FETCH (BODY[] {2}\r\nab)\r\nrest", announced), 28u);
  EXPECT_FALSE(frame("* 1 FETCH (BODY[] {18446744073709551615}\r\n", announced));
  EXPECT_EQ(announced, UINT64_MAX);
}

TEST(Frame, ResumesAcrossPieces) {
  const std::string whole = "* 1 FETCH (BODY[] {5}\r\nhello)\r\n* OK x\r\n";
  for (std::size_t step : {1u, 2u, 7u, 40u}) {
    SCOPED_TRACE(step);
    FrameScan scan;
    uint64_t announced = 0;
    std::optional<std::size_t> got;
    for (std::size_t n = step;; n += step) {
      n = std::min(n, whole.size());
      got = frame(std::string_view(whole).substr(0, n), announced, &scan);
      if (got || n == whole.size()) break;
    }
    EXPECT_EQ(got, 31u);
  }
}

TEST(Command, NamesCannotBreakTheLine) {
  const orvel_core::SecretText password("p\"w d");
  for (std::string bad : {std::string("a\rb"), std::string("a\nb"), std::string("a\0b", 3)}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(CommandBody::login(bad, password));
    EXPECT_FALSE(CommandBody::login("user", orvel_core::SecretText(bad)));
    EXPECT_FALSE(CommandBody::examine(bad));
    EXPECT_FALSE(CommandBody::select(bad));
    EXPECT_FALSE(CommandBody::status(bad, "(MESSAGES)"));
    EXPECT_FALSE(CommandBody::list("", bad));
    EXPECT_FALSE(CommandBody::transfer(CommandBody::Kind::Move, true, "1", bad));
    EXPECT_FALSE(CommandBody::append(bad, "", "x"));
  }
  struct Case {
    const char* name;
    std::optional<CommandBody> body;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"login", CommandBody::login("me@x.org", password), "G LOGIN me@x.org \"p\\\"w d\"\r\n"},
      {"8-bit mailbox", CommandBody::examine("caf\xE9"), "G EXAMINE {4}\r\ncaf\xE9\r\n"},
      {"quoted mailbox", CommandBody::select("Sent Items"), "G SELECT \"Sent Items\"\r\n"},
      {"list", CommandBody::list("", "*"), "G LIST \"\" *\r\n"},
      {"move", CommandBody::transfer(CommandBody::Kind::Move, true, "4,5", "Trash"), "G UID MOVE 4,5 Trash\r\n"},
      {"plain", CommandBody::plain(CommandBody::Kind::Fetch, true, "1:* (FLAGS)"), "G UID FETCH 1:* (FLAGS)\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.body);
    EXPECT_EQ(c.body->text("G"), c.text);
  }
}

TEST(Command, QueriesDecodeToThreeKinds) {
  struct Case {
    std::string line;
    std::optional<CommandBody::Kind> kind;
  };
  const std::vector<Case> cases = {
      {"G LIST \"\" *\r\n", CommandBody::Kind::List},
      {"G uid search UNSEEN SINCE 1-Jan-2024\r\n", CommandBody::Kind::Search},
      {"G FETCH 1:* (FLAGS BODY.PEEK[HEADER.FIELDS (DATE FROM)])\r\n", CommandBody::Kind::Fetch},
      {"G UID FETCH 1:* (UID) (CHANGEDSINCE 4)\r\n", CommandBody::Kind::Fetch},
      {"G SEARCH ALL\r\n", std::nullopt},
      {"G STATUS INBOX (MESSAGES)\r\n", std::nullopt},
      {"G LIST \"\" *\r\nG NOOP\r\n", std::nullopt},
      {"G LIST \"\" *", std::nullopt},
      {"G LIST  \"\" *\r\n", std::nullopt},
      {"G FETCH 1 (FLAGS\r\n", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto body = decode_query(c.line);
    ASSERT_EQ(body.has_value(), c.kind.has_value());
    if (body) {
      EXPECT_EQ(body->kind, *c.kind);
      EXPECT_EQ(body->text("G").size(), c.line.size());
    }
  }
}

TEST(Client, RefusesBadTagsAndReportsMalformedBytes) {
  Client client(1024, false);
  EXPECT_FALSE(client.enqueue("", CommandBody::plain(CommandBody::Kind::Noop, false, "")));
  EXPECT_FALSE(client.enqueue("a b", CommandBody::plain(CommandBody::Kind::Noop, false, "")));
  EXPECT_FALSE(client.enqueue("+", CommandBody::plain(CommandBody::Kind::Noop, false, "")));
  EXPECT_FALSE(client.enqueue("G", CommandBody::plain(CommandBody::Kind::Search, true, "ALL\r\nG DELETE INBOX")));
  EXPECT_FALSE(client.enqueue("G", CommandBody::plain(CommandBody::Kind::Search, true, std::string("A\0B", 3))));
  ASSERT_TRUE(client.enqueue("G", CommandBody::plain(CommandBody::Kind::Noop, false, "")));
  EXPECT_FALSE(client.enqueue("H", CommandBody::plain(CommandBody::Kind::Noop, false, "")));
  Step out = client.next();
  ASSERT_TRUE(std::holds_alternative<Output>(out));
  EXPECT_EQ(std::get<Output>(out).bytes, "G NOOP\r\n");
  Step sent = client.next();
  ASSERT_TRUE(std::holds_alternative<Event>(sent));
  EXPECT_TRUE(std::holds_alternative<CommandSent>(std::get<Event>(sent)));

  client.enqueue_input("* OK\r\nG OK done\r\n");
  Step bad = client.next();
  ASSERT_TRUE(std::holds_alternative<ClientError>(bad));
  EXPECT_EQ(std::get<ClientError>(bad).kind, ClientError::Kind::Malformed);
  EXPECT_EQ(std::get<ClientError>(bad).discarded, "* OK\r\n");
  Step done = client.next();
  ASSERT_TRUE(std::holds_alternative<Event>(done));
  EXPECT_TRUE(std::holds_alternative<StatusReceived>(std::get<Event>(done)));
}

TEST(Client, GreetingFirst) {
  Client client(1024, true);
  client.enqueue_input("* OK ready\r\n");
  Step greeting = client.next();
  ASSERT_TRUE(std::holds_alternative<Event>(greeting));
  EXPECT_TRUE(std::holds_alternative<Greeting>(std::get<Event>(greeting)));

  Client refused(1024, true);
  refused.enqueue_input("G OK what\r\n");
  EXPECT_TRUE(std::holds_alternative<ClientError>(refused.next()));
}

}  // namespace
}  // namespace source_imap::wire
