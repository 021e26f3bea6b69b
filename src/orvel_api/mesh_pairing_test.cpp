#include "orvel_api/mesh_pairing.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orvel_core/json/json.hpp"

namespace mesh_pairing_test {

namespace cj = orvel_core::json;
using namespace orvel_api::mesh;

TEST(MeshPairing, Answers) {
  EXPECT_EQ(cj::to_text(Offers{}), R"({"offers":[],"pairings":[]})");
  const Pairing asked{"p1", "Laptop", false, "123456", PairingState::Confirmed, 0, "orvel://join/abc"};
  const Pairing answering{"p2", "Studio", true, std::nullopt, PairingState::Waiting, 42, std::nullopt};
  EXPECT_EQ(cj::to_text(Offers{{Offer{"AAAAAAAAAAAAAAAAAAAAAA", "Studio"}}, {asked, answering}}),
            R"({"offers":[{"id":"AAAAAAAAAAAAAAAAAAAAAA","name":"Studio"}],"pairings":[)"
            R"({"id":"p1","name":"Laptop","incoming":false,"code":"123456","state":"confirmed","expires_in":0,)"
            R"("invite":"orvel://join/abc"},)"
            R"({"id":"p2","name":"Studio","incoming":true,"code":null,"state":"waiting","expires_in":42,"invite":null}]})");
  EXPECT_EQ(cj::to_text(Offering{true, 60}), R"({"open":true,"expires_in":60})");
  EXPECT_EQ(cj::to_text(Offering{false, 0}), R"({"open":false,"expires_in":0})");
  EXPECT_EQ(cj::to_text(Invited{"orvel://join/abc", 300}), R"({"invite":"orvel://join/abc","expires_in":300})");
}

TEST(MeshPairing, Preview) {
  JoinPreview p;
  p.server = ServerView{"s_2", "Laptop", ServerKind::Portable, "k", "1.0", 1, ServerState::Unreachable,
                        std::nullopt, {Address{Via::Lan, "wss://192.168.1.7:49733", Trust::Key}}};
  p.plan = {PlanLine{"a1", "me@example.org", PlanAction::CopyHere, std::nullopt, "Work"},
            PlanLine{"a2", "you@example.org", PlanAction::CopyThere, PlanProblem::NameTaken, std::nullopt},
            PlanLine{"a3", "us@example.org", PlanAction::Same, PlanProblem::UnsentWork, "a9"}};
  EXPECT_EQ(cj::to_text(p),
            R"({"server":{"id":"s_2","name":"Laptop","kind":"portable","key":"k","version":"1.0","protocol":1,)"
            R"("state":"unreachable","seen_ms":null,"addresses":[{"via":"lan","url":"wss://192.168.1.7:49733",)"
            R"("trust":"key"}]},"plan":[)"
            R"({"account":"a1","address":"me@example.org","action":"copy_here","problem":null,"there":"Work"},)"
            R"({"account":"a2","address":"you@example.org","action":"copy_there","problem":"name_taken","there":null},)"
            R"({"account":"a3","address":"us@example.org","action":"same","problem":"unsent_work","there":"a9"}]})");
  EXPECT_EQ(cj::to_text(PlanProblem::OtherName), R"("other_name")");
}

TEST(MeshPairing, Plans) {
  using join::Account;
  const Account mail{"a1", "imap", "me@example.org", "imap:me@example.org", "Mail"};
  const Account work{"w1", "gmail", "work@example.org", "gmail:work@example.org", std::nullopt};
  Account mail_elsewhere = mail;
  mail_elsewhere.id = "a7";
  Account other_mail{"a1", "imap", "other@example.org", "imap:other@example.org", std::nullopt};
  Account no_mailbox{"n1", "imap", "n@example.org", "", std::nullopt};
  const auto line = [](std::string account, std::string address, PlanAction action,
                       std::optional<PlanProblem> problem, std::optional<std::string> there) {
    return PlanLine{std::move(account), std::move(address), action, problem, std::move(there)};
  };
  struct Case {
    const char* name;
    std::vector<Account> theirs;
    std::vector<Account> ours;
    std::vector<std::string> unsent;
    std::vector<PlanLine> want;
  };
  const std::vector<Case> cases = {
      {"nothing on either", {}, {}, {}, {}},
      {"the other has none", {}, {mail, work}, {},
       {line("a1", "me@example.org", PlanAction::CopyThere, std::nullopt, std::nullopt),
        line("w1", "work@example.org", PlanAction::CopyThere, std::nullopt, std::nullopt)}},
      {"this one has none", {work, mail}, {}, {},
       {line("w1", "work@example.org", PlanAction::CopyHere, std::nullopt, "w1"),
        line("a1", "me@example.org", PlanAction::CopyHere, std::nullopt, "Mail")}},
      {"the same account, same id", {mail}, {mail}, {},
       {line("a1", "me@example.org", PlanAction::Same, std::nullopt, "Mail")}},
      {"the same account, other ids", {mail_elsewhere}, {mail}, {},
       {line("a1", "me@example.org", PlanAction::Same, PlanProblem::OtherName, "Mail")}},
      {"other ids and work not sent", {mail_elsewhere}, {mail}, {"a1"},
       {line("a1", "me@example.org", PlanAction::Same, PlanProblem::UnsentWork, "Mail")}},
      {"work not sent without another id", {mail}, {mail}, {"a1"},
       {line("a1", "me@example.org", PlanAction::Same, std::nullopt, "Mail")}},
      {"one id for two accounts", {other_mail}, {mail}, {},
       {line("a1", "other@example.org", PlanAction::CopyHere, PlanProblem::NameTaken, "a1"),
        line("a1", "me@example.org", PlanAction::CopyThere, PlanProblem::NameTaken, std::nullopt)}},
      {"no mailbox is never the same", {no_mailbox}, {no_mailbox}, {},
       {line("n1", "n@example.org", PlanAction::CopyHere, PlanProblem::NameTaken, "n1"),
        line("n1", "n@example.org", PlanAction::CopyThere, PlanProblem::NameTaken, std::nullopt)}},
      {"theirs first, then ours", {work}, {mail, mail_elsewhere}, {},
       {line("w1", "work@example.org", PlanAction::CopyHere, std::nullopt, "w1"),
        line("a1", "me@example.org", PlanAction::CopyThere, std::nullopt, std::nullopt),
        line("a7", "me@example.org", PlanAction::CopyThere, std::nullopt, std::nullopt)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(join::plan(c.theirs, c.ours, c.unsent), c.want);
  }
}

}  // namespace mesh_pairing_test
