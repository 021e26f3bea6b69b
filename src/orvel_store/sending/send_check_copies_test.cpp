// Where an accepted send check is looked for: the Sent mailbox, the stored
// copy of a Message-ID, the confirmation mark, the check copies and the
// canceling of held checks. On a real profile file.

#include <gtest/gtest.h>

#include <algorithm>

#include "orvel_store/ingest_testing.hpp"
#include "orvel_store/intake/intake.hpp"
#include "orvel_store/schema/schema_steps.hpp"
#include "orvel_store/sending/outbox.hpp"
#include "orvel_store/sending/submissions.hpp"
#include "orvel_store/submission.hpp"
#include "orvel_testing/temp_dir.hpp"

namespace orvel_store {
namespace send_check_copies_test {

using namespace orvel_store::testing;

// A profile with accounts "a" and "b"; `a` sends over SMTP with `sent` as
// its Sent folder when given.
struct Profile {
  Profile() : s(profile_with_account(tmp.path(), "a")) {
    for (auto init : {&schema::Steps::init_credentials, &schema::Steps::init_google,
                      &schema::Steps::init_outbox, &schema::Steps::init_submissions})
      EXPECT_TRUE((s.schema_steps().*init)());
    EXPECT_TRUE(s.enable_projection(0));
    run("INSERT INTO accounts VALUES('b','B','imap','Bo',NULL,0,'folders',1);"
        "INSERT INTO collections VALUES('b','b:inbox','inbox','inbox'),('b','b:sent','sent','sent'),"
        "('b','b:trash','trash','trash');");
  }
  void run(const std::string& sql) {
    auto r = s.connection().batch(sql);
    ASSERT_TRUE(r) << sql << ": " << r.error().message();
  }
  // A stored message of `account` in `boxes` with headers Message-ID `mid` and `subject`.
  void message(const std::string& account, const std::string& id, const std::string& mid, const std::string& subject,
               std::vector<std::string> boxes) {
    orvel_source::MailHeaders h;
    h.mid = mid;
    h.subject = subject;
    auto r = s.intake().ingest_target(
        account,
        {conversation(id + ":t", subject, 1000),
         Change::Entry{entry(id, id + ":t", 1000, std::move(boxes))}, Change::Headers{id, h}});
    ASSERT_TRUE(r) << r.error().message();
  }
  // A submission of `account` in `state`.
  std::int64_t submission(const std::string& account, const std::string& state, const std::string& mid,
                          const std::string& subject, const std::optional<std::string>& check_to,
                          const std::string& action = "") {
    const std::string draft = "{" + (action.empty() ? std::string() : "\"action\":\"" + action + "\",") +
                              "\"fields\":{\"subject\":\"" + subject + "\"}}";
    auto r = s.connection().execute(
        "INSERT INTO submission(a,state,due,mid,draft,raw,envelope,sender,name,check_to,reply) "
        "VALUES(?1,?2,0,?3,?4,'','[\"b@x\"]','a@x','',?5,0)",
        account, state, mid, draft, check_to);
    EXPECT_TRUE(r);
    auto id = s.connection().query_one<std::int64_t>("SELECT max(id) FROM submission");
    return id ? *id : 0;
  }

  orvel_testing::TempDir tmp;
  Store s;
};

TEST(SendCheckCopies, TheSentMailboxFollowsTheOutgoingSettings) {
  struct Case {
    std::string name;
    std::string setup;
    std::string answer;
  } cases[] = {
      {"no outgoing settings: the one mailbox of the role", "", "a:sent"},
      {"no outgoing settings and two of the role",
       "INSERT INTO collections VALUES('a','a:sent2','sent2','sent')", "unique mailbox role required"},
      {"outgoing settings naming a folder",
       "DELETE FROM collections WHERE id='a:sent2';"
       "INSERT INTO imap_accounts(a,host,port,tls,username,test_ca,credential,fixture_file,server_caps) "
       "VALUES('a','h',993,'tls','u',NULL,'c',0,'');"
       "INSERT INTO smtp_settings VALUES('a','h',465,0,'u',NULL,'Custom',0)",
       "Custom"},
      {"outgoing settings without one", "UPDATE smtp_settings SET sent=''", "a:sent"},
      {"outgoing settings without one and two of the role",
       "INSERT INTO collections VALUES('a','a:sent2','sent2','sent')", ""},
  };
  Profile p;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.setup.empty()) p.run(c.setup);
    auto got = p.s.outbox().sent_box("a");
    EXPECT_EQ(got ? *got : got.error().message(), c.answer);
  }
}

TEST(SendCheckCopies, ALocalCopyMatchesItsExactMessageIdInTheMailbox) {
  Profile p;
  p.message("b", "b:m1", "<m1@x.example>", "[Orvel test] Account-to-account delivery", {"b:inbox"});
  p.message("b", "b:out:7", "<m2@x.example>", "[Orvel test] Account-to-account delivery", {"b:inbox"});
  struct Case {
    std::string name;
    std::string mid;
    std::string box;
    std::string answer;
  } cases[] = {
      {"the copy", "<m1@x.example>", "b:inbox", "b:m1 b:m1:t"},
      {"another letter case", "<M1@x.example>", "b:inbox", "none"},
      {"another mailbox", "<m1@x.example>", "b:sent", "none"},
      {"one of the program's own outgoing records", "<m2@x.example>", "b:inbox", "none"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = p.s.outbox().local_match("b", c.mid, c.box);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got ? (*got)->first + " " + (*got)->second : "none", c.answer);
  }
  p.message("b", "b:m3", "<m1@x.example>", "again", {"b:inbox"});
  auto two = p.s.outbox().local_match("b", "<m1@x.example>", "b:inbox");
  ASSERT_FALSE(two);
  EXPECT_EQ(two.error().message(), "ambiguous sent copy");
}

TEST(SendCheckCopies, OnlyAnAcceptedCheckIsConfirmed) {
  Profile p;
  const auto held = p.submission("a", "held", "<h@x>", "[Orvel test] x", "b");
  const auto plain = p.submission("a", "accepted", "<p@x>", "Hello", std::nullopt);
  const auto check = p.submission("a", "accepted", "<c@x>", "[Orvel test] x", "b");
  for (auto id : {held, plain}) {
    auto r = p.s.outbox().confirm_check(id);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "invalid send check");
  }
  EXPECT_EQ(count(p.s.connection(), "SELECT count(*) FROM submission WHERE confirmed=1"), 0);
  ASSERT_TRUE(p.s.outbox().confirm_check(check));
  ASSERT_TRUE(p.s.outbox().confirm_check(check));  // again is no failure
  EXPECT_EQ(count(p.s.connection(), "SELECT count(*) FROM submission WHERE confirmed=1"), 1);
  auto envelope = p.s.outbox().submission_envelope(check);
  ASSERT_TRUE(envelope);
  EXPECT_EQ(*envelope, std::vector<std::string>{"b@x"});
}

TEST(SendCheckCopies, CheckCopiesAreFoundByTokenAndMessageIdOutsideTheTrash) {
  Profile p;
  struct Subject {
    std::string subject;
    bool token;
  } subjects[] = {
      {"[Orvel test] Account-to-account delivery", true},
      {"Re: [delivery check 0aB3c4D5] hello", true},
      {"[identity check 12345678]", true},
      {"[delivery check 0aB3c4D] seven digits", false},
      {"[delivery check 0aB3c4DG] a letter beyond F", false},
      {"Lunch", false},
  };
  int n = 0;
  for (const auto& c : subjects) {
    SCOPED_TRACE(c.subject);
    ++n;
    const std::string mid = "<k" + std::to_string(n) + "@x>";
    p.submission("a", "accepted", mid, c.subject, "b");
    // The copy that reached b, its Message-ID written in capitals.
    std::string upper = mid;
    for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    p.message("b", "b:k" + std::to_string(n), upper, c.subject, {"b:inbox"});
    auto copies = p.s.outbox().check_copies();
    ASSERT_TRUE(copies) << copies.error().message();
    const bool listed = !copies->empty() && std::ranges::count(copies->back().second, "b:k" + std::to_string(n)) == 1;
    EXPECT_EQ(listed, c.token);
  }
  auto sent = p.s.outbox().check_sent({});
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->size(), 3u);
  // A copy in the trash is none any more; the sender's own copy is found by its id.
  p.run("INSERT INTO memberships VALUES('b','b:k1','b:trash')");
  p.run("UPDATE submission SET remote_entry='a:s1' WHERE mid='<k2@x>'");
  p.message("a", "a:s1", "<rewritten@x>", "Re: [delivery check 0aB3c4D5] hello", {"a:sent"});
  auto copies = p.s.outbox().check_copies();
  ASSERT_TRUE(copies);
  ASSERT_EQ(copies->size(), 2u);
  EXPECT_EQ(copies->at(0), (std::pair<std::string, std::vector<std::string>>{"a", {"a:s1"}}));
  EXPECT_EQ(copies->at(1), (std::pair<std::string, std::vector<std::string>>{"b", {"b:k2", "b:k3"}}));
}

TEST(SendCheckCopies, HeldChecksAndDiagnosticsAreCanceledAndNothingElse) {
  Profile p;
  const auto check = p.submission("a", "held", "<1@x>", "[Orvel test] x", "b");
  const auto diagnostic = p.submission("a", "scheduled", "<2@x>", "x", std::nullopt, "DeliveryDiagnostic");
  const auto ordinary = p.submission("a", "held", "<3@x>", "Hello", std::nullopt);
  const auto sent = p.submission("a", "accepted", "<4@x>", "[Orvel test] x", "b");
  auto n = p.s.outbox().cancel_held_checks();
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 2);
  for (auto [id, state] : {std::pair{check, "canceled"}, std::pair{diagnostic, "canceled"}, std::pair{ordinary, "held"},
                           std::pair{sent, "accepted"}}) {
    EXPECT_EQ(count(p.s.connection(),
                    "SELECT count(*) FROM submission WHERE id=" + std::to_string(id) + " AND state='" + state + "'"),
              1);
  }
}

TEST(SendCheckCopies, TheCheckTokenOfASubject) {
  struct Case {
    const char* name;
    std::string_view subject;
    std::optional<std::string_view> token;
  };
  const Case cases[] = {
      {"test mark", "Re: [Orvel test] Account-to-account delivery", "[Orvel test]"},
      {"delivery, mixed-case digits", "x [delivery check 0aB9fF12] y", "[delivery check 0aB9fF12]"},
      {"identity", "[identity check deadbeef]", "[identity check deadbeef]"},
      {"test mark wins wherever it stands", "[delivery check 0000aaaa] [Orvel test]", "[Orvel test]"},
      {"seven digits", "[delivery check 0aB9fF1]", std::nullopt},
      {"nine digits", "[delivery check 0aB9fF123]", std::nullopt},
      {"not hexadecimal", "[delivery check 0aB9fF1g]", std::nullopt},
      {"delivery without a bracket ends the search", "[identity check deadbeef] [delivery check 12345678",
       std::nullopt},
      {"a bad delivery token gives way to identity", "[delivery check 1234] [identity check deadbeef]",
       "[identity check deadbeef]"},
      {"only the first delivery prefix counts", "[delivery check x] [delivery check 12345678]", std::nullopt},
      {"identity at another place", "[identity check dead]", std::nullopt},
      {"lower-case test mark", "[orvel test]", std::nullopt},
      {"none", "Lunch on Friday", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = submission::check_token(c.subject);
    EXPECT_EQ(got, c.token);
    // A slice of the subject, never a copy.
    if (got) {
      EXPECT_TRUE(got->data() >= c.subject.data() &&
                  got->data() + got->size() <= c.subject.data() + c.subject.size());
    }
  }
}

}  // namespace send_check_copies_test
}  // namespace orvel_store
