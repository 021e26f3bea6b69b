#include "orvel_mesh/key_file.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "orvel_core/secret_watch.hpp"
#include "orvel_mesh/identity.hpp"

namespace key_file_test {

using orvel_mesh::Error;
using orvel_mesh::identity::Identity;
namespace identity = orvel_mesh::identity;

constexpr std::string_view kMachine = "4c1b7e0f9a2d43c8b6e15f0a7d9c3b21";
constexpr std::string_view kOtherMachine = "0f9a2d43c8b6e15f0a7d9c3b214c1b7e";

struct Sealed {
  Identity identity;
  std::string text;
};

Sealed sealed(std::string_view binding = kMachine) {
  auto made = Identity::generate();
  EXPECT_TRUE(made);
  auto text = orvel_mesh::seal_key(made->pkcs8.expose(), binding);
  EXPECT_TRUE(text);
  return {std::move(made->identity), std::string(text->expose())};
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t at = 0;
  for (std::size_t lf; (lf = text.find('\n', at)) != std::string::npos; at = lf + 1) out.push_back(text.substr(at, lf - at));
  return out;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

TEST(KeyFile, OpensWhatItSealedOnTheSameMachine) {
  const Sealed s = sealed();
  const auto lines = lines_of(s.text);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(joined(lines), s.text);
  EXPECT_EQ(lines[0], "orvel-key-v1");
  EXPECT_EQ(lines[1].find_first_of("=+/ "), std::string::npos);
  EXPECT_EQ(lines[2].size(), 64u);
  EXPECT_EQ(lines[2].find_first_not_of("0123456789abcdef"), std::string::npos);

  std::string crlf;
  for (const auto& l : lines) crlf += l + "\r\n";
  for (const std::string& text : {s.text, crlf, s.text.substr(0, s.text.size() - 1)}) {
    auto opened = orvel_mesh::open_key(text, kMachine);
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->public_key(), s.identity.public_key());
    EXPECT_EQ(opened->id(), s.identity.id());
    EXPECT_TRUE(identity::verify(s.identity.public_key(), "m", opened->sign("m")));
  }

  // Any byte string binds, the empty one too.
  auto made = Identity::generate();
  ASSERT_TRUE(made);
  auto empty_bound = orvel_mesh::seal_key(made->pkcs8.expose(), "");
  ASSERT_TRUE(empty_bound);
  EXPECT_TRUE(orvel_mesh::open_key(empty_bound->expose(), ""));
  EXPECT_EQ(orvel_mesh::open_key(empty_bound->expose(), kMachine).error(), Error::OtherMachine);
}

TEST(KeyFile, TheCheckDependsOnTheMachineAlone) {
  const Sealed a = sealed(), b = sealed(), elsewhere = sealed(kOtherMachine);
  EXPECT_NE(lines_of(a.text)[1], lines_of(b.text)[1]);
  EXPECT_EQ(lines_of(a.text)[2], lines_of(b.text)[2]);
  EXPECT_NE(lines_of(a.text)[2], lines_of(elsewhere.text)[2]);
}

TEST(KeyFile, SealRefusesWhatIsNoKey) {
  for (std::string_view bad : {std::string_view(), std::string_view("not a key document")}) {
    auto text = orvel_mesh::seal_key(bad, kMachine);
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error(), Error::Invalid);
  }
}

TEST(KeyFile, MalformedTextsAreInvalidAndForeignOnesAreOtherMachine) {
  const Sealed s = sealed();
  const auto lines = lines_of(s.text);
  const std::string& key = lines[1];
  const std::string& check = lines[2];
  std::string upper = check;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // A key line that decodes to something other than a key.
  const std::string not_a_key = identity::base64url(std::string_view("no PKCS#8 here"));

  struct Case {
    std::string name, text;
    Error right_machine, other_machine;
  };
  const std::vector<Case> cases = {
      {"empty", "", Error::Invalid, Error::Invalid},
      {"one line", "orvel-key-v1\n", Error::Invalid, Error::Invalid},
      {"two lines", joined({"orvel-key-v1", key}), Error::Invalid, Error::Invalid},
      {"one line feed more", s.text + "\n", Error::Invalid, Error::Invalid},
      {"a fourth line", s.text + "more\n", Error::Invalid, Error::Invalid},
      {"another version", joined({"orvel-key-v2", key, check}), Error::Invalid, Error::Invalid},
      {"a leading space", joined({" orvel-key-v1", key, check}), Error::Invalid, Error::Invalid},
      {"a carriage return alone", "orvel-key-v1\r" + key + "\n" + check + "\n", Error::Invalid, Error::Invalid},
      {"a carriage return not before a line feed", joined({"orvel-key-v1\r\r", key, check}), Error::Invalid,
       Error::Invalid},
      {"a padded key line", joined({"orvel-key-v1", key + "=", check}), Error::Invalid, Error::Invalid},
      {"a plus in the key line", joined({"orvel-key-v1", "+" + key.substr(1), check}), Error::Invalid, Error::Invalid},
      {"a slash in the key line", joined({"orvel-key-v1", key.substr(0, 9) + "/" + key.substr(10), check}),
       Error::Invalid, Error::Invalid},
      {"a key line of impossible length", joined({"orvel-key-v1", "AAAAA", check}), Error::Invalid, Error::Invalid},
      {"an upper-case check", joined({"orvel-key-v1", key, upper}), Error::Invalid, Error::Invalid},
      {"a check of 63 digits", joined({"orvel-key-v1", key, check.substr(1)}), Error::Invalid, Error::Invalid},
      {"a check of 65 digits", joined({"orvel-key-v1", key, check + "0"}), Error::Invalid, Error::Invalid},
      {"not UTF-8", joined({"orvel-key-v1", key, check}) + "\xff", Error::Invalid, Error::Invalid},
      {"a key line that is no key", joined({"orvel-key-v1", not_a_key, check}), Error::Invalid, Error::OtherMachine},
      {"an empty key line", joined({"orvel-key-v1", "", check}), Error::Invalid, Error::OtherMachine},
      {"a whole key file", s.text, Error::Invalid /* unused */, Error::OtherMachine},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.name != "a whole key file") {
      auto here = orvel_mesh::open_key(c.text, kMachine);
      ASSERT_FALSE(here);
      EXPECT_EQ(here.error(), c.right_machine);
    }
    auto there = orvel_mesh::open_key(c.text, kOtherMachine);
    ASSERT_FALSE(there);
    EXPECT_EQ(there.error(), c.other_machine);
  }
}

TEST(KeyFile, TheSealedTextIsWipedWhenDropped) {
  auto made = Identity::generate();
  ASSERT_TRUE(made);
  std::string text;
  {
    auto sealed_text = orvel_mesh::seal_key(made->pkcs8.expose(), kMachine);
    ASSERT_TRUE(sealed_text);
    text = std::string(sealed_text->expose());
    orvel_core::secret_watch::start(text);
  }
  const auto count = orvel_core::secret_watch::count();
  orvel_core::secret_watch::stop();
  EXPECT_EQ(count.wiped, 1u);
  EXPECT_EQ(count.held, 0u);
}

}  // namespace key_file_test
