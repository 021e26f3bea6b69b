// Client frames: reading them, and deciding whether one may run on this
// computer when it names the computer it was meant for.

#include "orvel_api/wire_address.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvel_api/wire.hpp"

namespace orvel_api::wire {
namespace {

using command::Command;

std::string verdict(const std::optional<fault::Fault>& f) {
  if (!f) return "runs";
  if (std::holds_alternative<fault::Fault::Invalid>(f->v)) return "Invalid";
  if (std::holds_alternative<fault::Fault::Stale>(f->v)) return "Stale";
  return "other";
}

TEST(ClientMessage, ReadsObjectAndArrayForms) {
  struct Case {
    std::string_view in;
    std::optional<std::string> at;
    std::optional<std::string> key;
  };
  const std::vector<Case> cases = {
      {R"({"id":1,"command":"Mesh"})", std::nullopt, std::nullopt},
      {R"({"id":1,"at":null,"key":null,"command":"Mesh"})", std::nullopt, std::nullopt},
      {R"({"command":"Mesh","x":[1,2],"key":"k1","at":"dev","id":1})", "dev", "k1"},
      {"[1,null,null,\"Mesh\"]\n", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto m = client_message(c.in);
    ASSERT_TRUE(m) << m.error().text();
    EXPECT_EQ(m->id, 1u);
    EXPECT_EQ(m->at, c.at);
    EXPECT_EQ(m->key, c.key);
    EXPECT_EQ(m->command, Command(command::Mesh{}));
  }
}

TEST(ClientMessage, Refusals) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  const std::vector<Case> cases = {
      {R"({"command":"Mesh"})", "missing field `id`"},
      {R"({"id":1})", "missing field `command`"},
      {R"({})", "missing field `id`"},
      {R"({"id":-1,"command":"Mesh"})", "invalid value: integer `-1`, expected u64"},
      {R"({"id":18446744073709551616,"command":"Mesh"})", ""},
      {R"({"id":1,"id":2,"command":"Mesh"})", "duplicate field `id`"},
      {R"({"id":1,"command":"Undo"})", "invalid type: unit variant, expected newtype variant"},
      {R"([1])", "invalid length 1, expected struct ClientMessage with 4 elements"},
      {R"([1,null,null,"Mesh",5])", "trailing characters"},
      {R"({"id":1,"command":"Mesh"} {"id":2,"command":"Mesh"})", "trailing characters"},
      {R"("Mesh")", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto m = client_message(c.in);
    ASSERT_FALSE(m);
    if (!c.want.empty()) {
      EXPECT_EQ(m.error().message, c.want);
    }
    EXPECT_GT(m.error().line, 0u);
  }
}

TEST(Misaddressed, FormOfAtAndKey) {
  const std::string max(64, 'a');
  const std::string over(65, 'a');
  struct Case {
    std::string_view name;
    std::optional<std::string> at;
    std::optional<std::string> key;
    std::string_view want;
  };
  const std::vector<Case> cases = {
      {"nothing", std::nullopt, std::nullopt, "runs"},
      {"at of 64", max, std::nullopt, "runs"},
      {"at of 65", over, std::nullopt, "Invalid"},
      {"empty at", "", std::nullopt, "Invalid"},
      {"space", "a b", std::nullopt, "Invalid"},
      {"tab", "a\tb", std::nullopt, "Invalid"},
      {"del", "a\x7f", std::nullopt, "Invalid"},
      {"non ascii", "d\xc3\xa9v", std::nullopt, "Invalid"},
      {"printable edges", "!~", std::nullopt, "runs"},
      {"bad key without at", std::nullopt, "k y", "Invalid"},
      {"empty key", std::nullopt, "", "Invalid"},
      {"key of 65", std::nullopt, over, "Invalid"},
      {"good key", std::nullopt, max, "runs"},
      // Form comes first, even when `at` names this computer.
      {"bad key at home", "here", "k y", "Invalid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A command that is refused when addressed elsewhere, so only form decides.
    if (c.at && c.at != "here") {
      // Addressed to the named device itself.
      EXPECT_EQ(verdict(misaddressed(c.at, c.key, c.at, command::Sync{"a"})), c.want);
    } else {
      EXPECT_EQ(verdict(misaddressed(c.at, c.key, std::string_view("here"), command::Sync{"a"})), c.want);
    }
  }
}

TEST(Misaddressed, AddressedElsewhere) {
  struct Case {
    std::string_view name;
    std::optional<std::string_view> device;
    std::string_view want;
  };
  const std::vector<Case> cases = {
      {"same name", "dev1", "runs"},
      {"other name", "dev2", "Stale"},
      {"case differs", "DEV1", "Stale"},
      {"no name yet", std::nullopt, "Stale"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(verdict(misaddressed("dev1", std::nullopt, c.device, command::Sync{"a"})), c.want);
    EXPECT_EQ(verdict(misaddressed("dev1", std::nullopt, c.device, command::Search{"x"})), "runs");
  }
}

TEST(Misaddressed, KindsJudgedByTheirMembers) {
  list::ViewQuery plain;
  list::ViewQuery paged = plain;
  paged.after = "c1";
  list::ViewQuery pinned = plain;
  pinned.at_revision = 4;
  list::SplitRead::Page page;
  page.split = "s";
  list::SplitRead::Page next_page = page;
  next_page.after = "c1";
  list::Key k("a", "c");
  command::BeginDraft with_id;
  with_id.account = "a";
  with_id.id = "67e55044-10b1-426f-9247-bb680e5fe0c8";
  command::BeginDraft without_id = with_id;
  without_id.id.reset();
  command::AttachBytes bytes_with_id;
  bytes_with_id.id = "p1";
  command::AttachBytes bytes_without_id;

  struct Case {
    std::string_view name;
    Command command;
    bool stale;
  };
  std::vector<Case> cases;
  cases.push_back({"view plain", command::View{plain}, false});
  cases.push_back({"view after", command::View{paged}, true});
  cases.push_back({"view at revision", command::View{pinned}, true});
  cases.push_back({"stack plain", command::StackPreview{plain, "s", 5}, false});
  cases.push_back({"stack after", command::StackPreview{paged, "s", 5}, true});
  cases.push_back({"splits counts", command::InboxSplits{"@inboxes", {}, list::SplitRead::Counts{}}, false});
  cases.push_back({"splits members", command::InboxSplits{"@inboxes", {}, list::SplitRead::Members{{k}}}, false});
  cases.push_back({"splits first page", command::InboxSplits{"@inboxes", {}, page}, false});
  cases.push_back({"splits next page", command::InboxSplits{"@inboxes", {}, next_page}, true});
  cases.push_back({"search first", command::SearchMail{"t", "@inboxes", 5, std::nullopt}, false});
  cases.push_back({"search after", command::SearchMail{"t", "@inboxes", 5, "c"}, true});
  cases.push_back({"reader first", command::Reader{k, std::nullopt}, false});
  cases.push_back({"reader after", command::Reader{k, "m"}, true});
  cases.push_back({"bodies first", command::ReaderWithBodies{k, std::nullopt, std::nullopt, false}, false});
  cases.push_back({"bodies after", command::ReaderWithBodies{k, "m", std::nullopt, false}, true});
  cases.push_back({"events from 0", command::WatchEvents{0, 5, std::nullopt, {}}, false});
  cases.push_back({"events from 1", command::WatchEvents{1, 5, std::nullopt, {}}, true});
  cases.push_back({"new mail from 0", command::NewMail{0, 5, false}, false});
  cases.push_back({"new mail from -1", command::NewMail{-1, 5, false}, false});
  cases.push_back({"new mail from 1", command::NewMail{1, 5, false}, true});
  cases.push_back({"draft with id", with_id, false});
  cases.push_back({"draft without id", without_id, true});
  cases.push_back({"bytes with id", bytes_with_id, false});
  cases.push_back({"bytes without id", bytes_without_id, true});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(stale_elsewhere(c.command), c.stale);
    EXPECT_EQ(verdict(misaddressed("there", std::nullopt, std::string_view("here"), c.command)),
              c.stale ? "Stale" : "runs");
  }
}

TEST(Misaddressed, FixedKinds) {
  struct Case {
    Command command;
    bool stale;
  };
  const std::vector<Case> cases = {
      {command::Sync{"a"}, true},          {command::Undo{1}, true},     {command::CloseReader{}, true},
      {command::Screener{true}, true},     {command::Search{"x"}, false}, {command::Mesh{}, false},
      {command::ScreenedSenders{}, false}, {command::CheckNow{}, false}, {command::Files{}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command.v.index());
    EXPECT_EQ(stale_elsewhere(c.command), c.stale);
  }
}

}  // namespace
}  // namespace orvel_api::wire
