// The capability lists of an opening, read from response codes and from
// the replies of the command exchange.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "source_imap/wire/wire.hpp"

namespace source_imap::wire {
namespace {

Code code_of(std::string text) {
  Code c;
  c.name = text.substr(0, text.find(' '));
  c.text = std::move(text);
  c.known = c.name == "CAPABILITY";
  return c;
}

Data capability_data(std::vector<std::string> words) {
  Data d;
  d.kind = Data::Kind::Capability;
  for (std::string& w : words) d.values.push_back(Value{Value::Kind::Atom, std::move(w), {}});
  return d;
}

TEST(Capabilities, FromACodeUpperCasedInOrderWithDuplicates) {
  struct Case {
    const char* name;
    std::optional<Code> code;
    std::optional<Capabilities> caps;
  };
  const std::vector<Case> cases = {
      {"no code", std::nullopt, std::nullopt},
      {"another code", code_of("UIDNEXT 4"), std::nullopt},
      {"a list", code_of("CAPABILITY IMAP4rev1 sasl-ir AUTH=PLAIN"), Capabilities{"IMAP4REV1", "SASL-IR", "AUTH=PLAIN"}},
      {"duplicates kept", code_of("CAPABILITY IDLE idle"), Capabilities{"IDLE", "IDLE"}},
      {"only ASCII letters change", code_of("CAPABILITY x-\xc3\xa9t\xc3\xa9"), Capabilities{"X-\xc3\xa9T\xc3\xa9"}},
      {"an empty list", code_of("CAPABILITY"), Capabilities{}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Wire::caps_from_code(c.code), c.caps);
  }
}

TEST(Capabilities, FromAReplyCodesFirstThenData) {
  struct Case {
    const char* name;
    std::vector<Code> codes;
    std::vector<Data> data;
    std::optional<Capabilities> caps;
  };
  const std::vector<Case> cases = {
      {"nothing", {}, {}, std::nullopt},
      {"the first CAPABILITY code",
       {code_of("UIDNEXT 4"), code_of("CAPABILITY IMAP4rev1 IDLE"), code_of("CAPABILITY MOVE")},
       {capability_data({"ENABLE"})},
       Capabilities{"IMAP4REV1", "IDLE"}},
      {"else the first CAPABILITY data",
       {code_of("UIDNEXT 4")},
       {Data{}, capability_data({"imap4rev1", "move"}), capability_data({"IDLE"})},
       Capabilities{"IMAP4REV1", "MOVE"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reply reply;
    reply.codes = c.codes;
    reply.data = c.data;
    if (reply.data.size() > 1) reply.data[0].kind = Data::Kind::Exists;
    EXPECT_EQ(Wire::caps_from_reply(reply), c.caps);
  }
}

}  // namespace
}  // namespace source_imap::wire
