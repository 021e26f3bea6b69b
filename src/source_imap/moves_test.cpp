// Message identities and witness texts, as the recovery of a lost move reads them.

#include "source_imap/moves.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "source_imap/entry_id.hpp"

namespace source_imap {
namespace moves_unit {

using wire::FetchItem;
using wire::Value;

Value text(std::string s) { return Value{Value::Kind::String, std::move(s), {}}; }
Value number(std::string s) { return Value{Value::Kind::Number, std::move(s), {}}; }
Value nil() { return Value{}; }

FetchItem envelope(Value mid) {
  Value env{Value::Kind::List, {}, {}};
  env.items.assign(9, nil());
  env.items.push_back(std::move(mid));
  return FetchItem{"ENVELOPE", std::nullopt, std::move(env)};
}

TEST(MoveIdentity, SizeSecondsAndMessageIdOfOneFetch) {
  const FetchItem uid{"UID", std::nullopt, number("42")};
  const FetchItem size{"RFC822.SIZE", std::nullopt, number("120")};
  const FetchItem date{"INTERNALDATE", std::nullopt, text("05-Mar-2024 12:00:00 +0100")};
  const FetchItem old_date{"INTERNALDATE", std::nullopt, text(" 1-Jan-1969 00:00:00 +0000")};
  const FetchItem mid = envelope(text("<a@example.com>"));
  const std::string kWhole = "120:1709636400:PGFAZXhhbXBsZS5jb20-";
  struct Case {
    std::string name;
    std::vector<FetchItem> items;
    std::optional<std::string> identity;
  };
  const std::vector<Case> cases = {
      {"whole", {uid, size, date, mid}, kWhole},
      {"before 1970", {uid, size, old_date, mid}, "120:-31536000:PGFAZXhhbXBsZS5jb20-"},
      {"first of each item", {uid, size, date, mid, FetchItem{"RFC822.SIZE", std::nullopt, number("7")}, envelope(text("<b@x>"))}, kWhole},
      {"no UID", {size, date, mid}, std::nullopt},
      {"no size", {uid, date, mid}, std::nullopt},
      {"no date", {uid, size, mid}, std::nullopt},
      {"no envelope", {uid, size, date}, std::nullopt},
      {"NIL message-id passed over", {uid, size, date, envelope(nil()), mid}, kWhole},
      {"only NIL message-ids", {uid, size, date, envelope(nil())}, std::nullopt},
      {"empty message-id", {uid, size, date, envelope(text("")), mid}, std::nullopt},
      {"1024 bytes", {uid, size, date, envelope(text(std::string(1024, 'm')))}, "120:1709636400:" + b64(std::string(1024, 'm'))},
      {"1025 bytes", {uid, size, date, envelope(text(std::string(1025, 'm')))}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = moves::identity(c.items);
    EXPECT_EQ(got.has_value(), c.identity.has_value());
    if (got && c.identity) {
      EXPECT_EQ(got->first, 42u);
      EXPECT_EQ(got->second, *c.identity);
    }
  }
}

TEST(MoveIdentity, WitnessTexts) {
  struct Case {
    std::string text;
    std::optional<moves::Witness> witness;
  };
  const std::vector<Case> cases = {
      {"7:12:120:5:PGE-", moves::Witness{7, 12, "120:5:PGE-"}},
      {"+7:+12:", moves::Witness{7, 12, ""}},
      {"4294967295:0:x", moves::Witness{4294967295u, 0, "x"}},
      {"7:12", std::nullopt},
      {"7", std::nullopt},
      {"", std::nullopt},
      {"-7:12:x", std::nullopt},
      {"7:-12:x", std::nullopt},
      {":12:x", std::nullopt},
      {"7::x", std::nullopt},
      {"+:12:x", std::nullopt},
      {"4294967296:12:x", std::nullopt},
      {"7 :12:x", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(moves::read_witness(c.text), c.witness);
  }
}

TEST(MoveIdentity, MessageIdsFitForASearch) {
  struct Case {
    std::string identity;
    std::optional<std::string> mid;
  };
  const std::vector<Case> cases = {
      {"120:5:PGFAZXhhbXBsZS5jb20-", "<a@example.com>"},
      {"PGFAZXhhbXBsZS5jb20-", "<a@example.com>"},
      {"120:5:PGEiYj4", std::nullopt},             // a double quote
      {"120:5:" + b64("<a\\b>"), std::nullopt},     // a backslash
      {"120:5:" + b64("<a\r\nb>"), std::nullopt},   // a line break
      {"120:5:PP_-Pz4", std::nullopt},             // not ASCII
      {"120:5:PGFAZXhhbXBsZS5jb20+", std::nullopt},  // the standard alphabet
      {"120:5:PGFiPg==", std::nullopt},           // padding
      {"120:5:QR", std::nullopt},                  // bits left over
      {"120:5:P", std::nullopt},                   // no whole byte
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.identity);
    EXPECT_EQ(moves::searchable_message_id(c.identity), c.mid);
  }
}

}  // namespace moves_unit
}  // namespace source_imap
