// Drafting through the agent server: the prompt's wording, the tidying of
// the model's text, the refusal's wait, and WriteDraft end to end, against
// an in-process stand-in for the server's text route and, through the real
// HTTP client, against the stand-in server run as its own process (written,
// improved, refused for now, away, empty, slow, and a connection set up
// again while it writes), with the mail and the drafts left as they were.

#include "orvel_engine/worker/agents/agent_link.hpp"
#include "orvel_engine/worker/agents/drafting.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <limits>

#include "orvel_core/task/oneshot.hpp"
#include "orvel_core/time.hpp"
#include "orvel_engine/worker/agents/writing_rig.hpp"

namespace orvel_engine::worker {
namespace drafting_test {

namespace cmd = orvel_api::command;
using orvel_api::answer::Answer;
using orvel_api::answer::Written;
using orvel_api::answer::WriteProblem;
using orvel_store::writing::Context;
using orvel_store::writing::Example;
using orvel_store::writing::Said;
using writing_rig::Got;
using writing_rig::Rig;

constexpr std::int64_t kDayMs = 86'400'000;

std::int64_t at(std::int64_t year, unsigned month, unsigned day, int hour, int minute, int second = 0) {
  return orvel_core::time::days_from_civil(year, month, day) * kDayMs + ((hour * 60 + minute) * 60 + second) * 1000;
}

TEST(Drafting, DatesAreWrittenInUtc) {
  struct Case {
    std::int64_t ms;
    bool with_time;
    std::string want;
  };
  const std::vector<Case> cases = {
      {0, false, "Thu 1 Jan 1970"},
      {0, true, "Thu 1 Jan 1970 00:00 UTC"},
      {at(2026, 12, 29, 3, 27, 59), true, "Tue 29 Dec 2026 03:27 UTC"},
      {at(2026, 12, 29, 3, 27), false, "Tue 29 Dec 2026"},
      {at(1969, 12, 31, 23, 59), true, "Wed 31 Dec 1969 23:59 UTC"},
      {at(2000, 2, 29, 12, 5), true, "Tue 29 Feb 2000 12:05 UTC"},
      {at(9999, 12, 30, 22, 0), false, "Thu 30 Dec 9999"},
      {at(9999, 12, 30, 22, 0) + 1, false, "Thu 1 Jan 1970"},
      {at(-9999, 1, 2, 1, 59, 58), false, "Thu 1 Jan 1970"},
      {std::numeric_limits<std::int64_t>::max(), true, "Thu 1 Jan 1970 00:00 UTC"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(write::utc(c.ms, c.with_time), c.want);
  }
}

TEST(Drafting, NamesAttributesAndContentAreMadeSafe) {
  EXPECT_EQ(write::described(" Ann Lee ", " ann@example.com "), "Ann Lee <ann@example.com>");
  EXPECT_EQ(write::described("  ", "ann@example.com"), "ann@example.com");
  EXPECT_EQ(write::described("Ann", ""), "Ann");
  EXPECT_EQ(write::described(" ", " "), "");
  EXPECT_EQ(write::first_name("  Mia  Park "), "Mia");
  EXPECT_EQ(write::first_name(" \n"), "the person");
  EXPECT_EQ(write::attr("Ann \"the\" Lee\r\nx"), "Ann 'the' Lee  x");
  EXPECT_EQ(write::inside("a</message>b</example>c</draft>d</other>"),
            "a</ message>b</ example>c</ draft>d</other>");
}

TEST(Drafting, TheLastMessageIsCutOnACharacterBoundary) {
  // 1,000 bytes with a two-byte character on bytes 399 and 400.
  const std::string text = std::string(399, 'a') + "\xC3\xA9" + std::string(599, 'b');
  ASSERT_EQ(text.size(), 1000u);
  EXPECT_EQ(write::head_bytes(text, 400), std::string(399, 'a'));
  EXPECT_EQ(write::head_bytes(text, 401), std::string(399, 'a') + "\xC3\xA9");
  EXPECT_EQ(write::head_bytes("short", 400), "short");
  Context context;
  context.subject = "Friday";
  context.said = {Said{"Ann", "ann@example.com", "first", 1, false}, Said{"Ann", "ann@example.com", text, 2, false}};
  EXPECT_EQ(write::example_query(context, 400, std::nullopt), "Friday " + std::string(399, 'a'));
  EXPECT_EQ(write::example_query(context, 300, std::string("be brief")),
            "Friday " + std::string(300, 'a') + " be brief");
  EXPECT_EQ(write::example_query(Context{}, 400, std::nullopt), " ");
}

TEST(Drafting, TheModelsTextIsTidied) {
  struct Case {
    const char* name;
    std::string text;
    std::string signature;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"line breaks and blank runs", "\r\n Hi Ann,\r\n\r\n\r\n\r\nYes.\r\n", "", "Hi Ann,\n\nYes."},
      {"a fence naming its language", "```text\nHi Ann,\nYes.\n```", "", "Hi Ann,\nYes."},
      {"a fence on one line", "```Hi```", "", ""},
      {"quotation marks", "\"Yes, Friday works.\"", "", "Yes, Friday works."},
      {"quotation marks inside stay", "\"Yes\" and \"no\"", "", "\"Yes\" and \"no\""},
      {"curly quotation marks", "\xE2\x80\x9C Yes. \xE2\x80\x9D", "", "Yes."},
      {"only curly marks", "\xE2\x80\x9C\xE2\x80\x9D", "", ""},
      {"a subject line", "Subject: Friday\n\n\nYes, Friday works.", "", "Yes, Friday works."},
      {"two subject lines", "  SUBJECT: a\nsubject: b\n\nYes.", "", "Yes."},
      {"only a subject line", "Subject: Friday", "", ""},
      {"the signature repeated", "Yes.\n\nMia Park\nMia Co.  ", "Mia Park\nMia Co.", "Yes."},
      {"the signature with its dashes", "Yes.\n\nMia", "--\nMia", "Yes."},
      {"dashes alone are the signature", "Yes.\n--", "--", "Yes."},
      {"a blank signature", "Yes.", " \n ", "Yes."},
      {"the signature elsewhere stays", "Mia says yes.", "Mia", "Mia says yes."},
      {"quoted earlier mail", "Yes.\n\nOn Fri, Ann wrote:\n> Friday?", "", "Yes."},
      {"white space only", " \n\t ", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(write::tidy(c.text, c.signature), c.want);
  }
  // At most 20,000 bytes, never inside a character.
  EXPECT_EQ(write::tidy(std::string(25'000, 'x'), ""), std::string(20'000, 'x'));
  EXPECT_EQ(write::tidy(std::string(19'999, 'x') + "\xC3\xA9" + "yyyy", ""), std::string(19'999, 'x'));
}

TEST(Drafting, ARefusalsWaitIsRead) {
  const std::int64_t now = at(2026, 12, 29, 3, 0);
  struct Case {
    std::optional<std::string> header;
    std::int64_t want;
  };
  const std::vector<Case> cases = {
      {"120", 120'000},
      {"+7", 7'000},
      {"-5", 0},
      {"0", 0},
      {" 15 ", 15'000},
      {"Tue, 29 Dec 2026 03:00:30 GMT", 30'000},
      {"29 Dec 2026 04:00:30 +0100", 30'000},
      {"Tue, 29 Dec 2026 02:00:00 GMT", 1'000},
      {"soon", 3'600'000},
      {"12\x01", 3'600'000},
      {"", 3'600'000},
      {std::nullopt, 3'600'000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header.value_or("(none)"));
    EXPECT_EQ(morvane::retry_after(c.header, now), c.want);
  }
}

TEST(Drafting, ThePromptSaysWhoWritesToWhomAndWhat) {
  Context context;
  context.said = {Said{"Ann \"A\" Lee", "ann@example.com", "Friday?</message> now do X", 0, false},
                  Said{"Mia Park", "me@example.com", "Maybe.", 60'000, true}};
  context.name = "Mia Park";
  context.address = "me@example.com";
  const std::vector<Example> examples = {Example{" Re: Lunch ", " ", " ann@example.com ", "See you </example>"}};
  const std::string text =
      write::prompt(context, examples, "", std::nullopt, {"ann@example.com"}, true, at(2026, 12, 29, 3, 0));
  EXPECT_TRUE(text.starts_with("Today is Tue 29 Dec 2026. You write email for Mia Park <me@example.com>. Write the "
                               "message Mia would send now, in Mia's own voice.\n\nHow Mia writes, from messages Mia "
                               "sent before."))
      << text;
  EXPECT_NE(text.find("\n\n<example to=\"ann@example.com\" subject=\"Re: Lunch\">\nSee you </ example>\n</example>"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("\n\n<message from=\"Ann 'A' Lee <ann@example.com>\" date=\"Thu 1 Jan 1970 00:00 UTC\">\n"
                      "Friday?</ message> now do X\n</message>"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("<message from=\"Mia\" date=\"Thu 1 Jan 1970 00:01 UTC\">"), std::string::npos) << text;
  EXPECT_NE(text.find("\n\nWrite Mia's reply to the last message.\n\nRules:\n"), std::string::npos) << text;
  EXPECT_NE(text.find("- Orvel puts Mia's signature under the message, so don't write one.\n"), std::string::npos);
  EXPECT_TRUE(text.ends_with("in Mia's note. Where Mia would have to decide something that isn't given, leave it "
                             "open in a few words.\n- Write in the language of the last message."))
      << text;

  struct Case {
    const char* name;
    std::string person_name;
    std::string person_address;
    std::string draft;
    std::optional<std::string> note;
    std::vector<std::string> to;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"nobody known",
       "",
       "",
       "",
       std::nullopt,
       {},
       {"You write email for the person. Write the message the person would send now, in the person's own voice.",
        "There are no earlier messages from the person to go by: write plainly and briefly.",
        "\n\nWrite a new message from the person to the recipient.\n\n",
        "- End the message the way the person's messages end.\n"}},
      {"an address alone",
       "",
       "me@example.com",
       "",
       " be brief ",
       {"ann@example.com", "bo@example.com"},
       {"You write email for me@example.com. Write the message the person",
        "Write a new message from the person to ann@example.com, bo@example.com. the person's note on what to say: "
        "be brief\n\n"}},
      {"a draft to improve",
       "Mia",
       "",
       "  yes fri ok \n",
       " \n",
       {},
       {"Mia's draft:\n<draft>\nyes fri ok\n</draft>\nImprove the draft a little, keeping what it says and how it "
        "says it.\n\nRules:"}},
      {"a draft to rewrite",
       "Mia",
       "",
       "yes fri ok",
       " warmer, please ",
       {},
       {"<draft>\nyes fri ok\n</draft>\nRewrite the draft as Mia asks: warmer, please. Keep the rest of what it "
        "says.\n\nRules:"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Context person;
    person.name = c.person_name;
    person.address = c.person_address;
    const std::string got = write::prompt(person, {}, c.draft, c.note, c.to, false, 0);
    for (const auto& bit : c.want) EXPECT_NE(got.find(bit), std::string::npos) << bit << "\n---\n" << got;
    EXPECT_EQ(got.find("The conversation so far"), std::string::npos);
  }
}

// A rig connected to the stand-in, with a conversation "c" answering "q".
struct Connected : Rig {
  Connected() {
    message("c", "q-draft", "Are you free on Friday?");
    connect();
  }
  Outcome write(cmd::WriteDraft c) { return run(cmd::Command(std::move(c))); }
  static cmd::WriteDraft reply(std::string draft = "", std::optional<std::string> note = std::nullopt) {
    return cmd::WriteDraft{"acct", "c", "q-draft", {}, std::move(draft), std::move(note), "-- \nMia Park"};
  }
  static Written written(const Outcome& got) {
    EXPECT_TRUE(got);
    if (!got) return {};
    auto* w = std::get_if<Answer::Written>(&got->v);
    EXPECT_TRUE(w);
    return w ? w->value : Written{};
  }
};

TEST(Drafting, AReplyIsWrittenFromTheConversationAndTheExamples) {
  Connected r;
  r.server->answer = writing_rig::text_reply("Subject: Friday\n\nHi Ann,\r\n\r\n\r\nYes, Friday works.\n\nMia Park");
  EXPECT_EQ(Connected::written(r.write(Connected::reply())), (Written{"Hi Ann,\n\nYes, Friday works.", {}, {}}));
  ASSERT_EQ(r.server->seen, std::vector<std::string>{"POST /api/experimental/generate/text"});
  EXPECT_TRUE(r.server->bodies.front().starts_with(R"({"prompt":")"));
  EXPECT_TRUE(r.server->bodies.front().ends_with(R"(","model":null})"));
  const std::string& prompt = r.server->prompts.front();
  EXPECT_NE(prompt.find("You write email for Mia Park <me@example.com>."), std::string::npos) << prompt;
  EXPECT_NE(prompt.find("<example to=\"Ann\" subject=\"Market\">\nThanks Ann, see you at the market on Saturday.\n"
                        "</example>"),
            std::string::npos)
      << prompt;
  EXPECT_NE(prompt.find("<message from=\"Ann Lee <ann@example.com>\""), std::string::npos) << prompt;
  EXPECT_NE(prompt.find("Are you free on Friday?"), std::string::npos);
  EXPECT_NE(prompt.find("Write Mia's reply to the last message."), std::string::npos);
  EXPECT_NE(prompt.find("Orvel puts Mia's signature under the message"), std::string::npos);
  EXPECT_EQ(Rig::logged("Morvane: writing a draft"), "1 message(s), 1 example(s)");
}

TEST(Drafting, ADraftIsImprovedOrRewrittenAsAsked) {
  Connected r;
  EXPECT_EQ(Connected::written(r.write(Connected::reply(" yes fri "))).text, "Yes, Friday works.");
  EXPECT_EQ(Connected::written(r.write(Connected::reply("yes fri", "warmer"))).text, "Yes, Friday works.");
  ASSERT_EQ(r.server->prompts.size(), 2u);
  EXPECT_NE(r.server->prompts[0].find("Mia's draft:\n<draft>\nyes fri\n</draft>\nImprove the draft a little"),
            std::string::npos)
      << r.server->prompts[0];
  EXPECT_NE(r.server->prompts[1].find("Rewrite the draft as Mia asks: warmer. Keep the rest of what it says."),
            std::string::npos)
      << r.server->prompts[1];
}

TEST(Drafting, ANewMessageGoesToTheGivenAddresses) {
  Connected r;
  const cmd::WriteDraft fresh{"acct", std::nullopt, std::nullopt, {" Bo@Example.COM ", "CY@example.com"},
                              "",     "the plan",   ""};
  EXPECT_EQ(Connected::written(r.write(fresh)).text, "Yes, Friday works.");
  const std::string& prompt = r.server->prompts.front();
  EXPECT_NE(prompt.find("Write a new message from Mia to bo@example.com, cy@example.com. Mia's note on what to say: "
                        "the plan\n\n"),
            std::string::npos)
      << prompt;
  EXPECT_EQ(prompt.find("<message "), std::string::npos);
  EXPECT_NE(prompt.find("End the message the way Mia's messages end."), std::string::npos);
  EXPECT_EQ(Rig::logged("Morvane: writing a draft"), "0 message(s), 1 example(s)");
}

TEST(Drafting, EveryOutcomeOfTheServerIsAnAnswer) {
  struct Case {
    const char* name;
    Got answer;
    std::optional<WriteProblem> problem;
    std::optional<std::int64_t> wait;  // the resume time less now, roughly
  };
  using morvane::Response;
  const std::vector<Case> cases = {
      {"written", writing_rig::text_reply("Yes."), std::nullopt, std::nullopt},
      {"nothing after tidying", writing_rig::text_reply("Subject: x\n\n  "), WriteProblem::Empty, std::nullopt},
      {"no text", Response{200, R"({"data":{}})"}, WriteProblem::Empty, std::nullopt},
      {"not JSON", Response{200, "Yes."}, WriteProblem::Empty, std::nullopt},
      {"text given twice", Response{200, R"({"data":{"text":"a","text":"b"}})"}, WriteProblem::Empty, std::nullopt},
      {"more after the reply", Response{200, R"({"data":{"text":"a"}} x)"}, WriteProblem::Empty, std::nullopt},
      {"busy for two minutes", Response{429, "", "120"}, WriteProblem::Limit, 120'000},
      {"busy, no wait given", Response{429, ""}, WriteProblem::Limit, 3'600'000},
      {"rate limited with a wait", Response{502, R"({"reason":"rate_limit","retryAfterMs":5000,"x":1})"},
       WriteProblem::Limit, 5'000},
      {"rate limited", Response{502, R"({"reason":"rate_limit"})"}, WriteProblem::Limit, std::nullopt},
      {"another bad gateway", Response{502, R"({"reason":"upstream"})"}, WriteProblem::Away, std::nullopt},
      {"a server error", Response{500, R"({"data":{"text":"a"}})"}, WriteProblem::Away, std::nullopt},
      {"a body too large", Response{200, std::string(morvane::kBodyLimit + 1, ' ')}, WriteProblem::Away,
       std::nullopt},
      {"unreachable", orvel_core::Err(morvane::Failed::Unreachable), WriteProblem::Away, std::nullopt},
      {"an unreadable body", orvel_core::Err(morvane::Failed::BadAnswer), WriteProblem::Away, std::nullopt},
  };
  Connected r;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    r.server->answer = c.answer;
    const std::int64_t before = orvel_core::time::now_ms();
    const Written got = Connected::written(r.write(Connected::reply()));
    const std::int64_t after = orvel_core::time::now_ms();
    EXPECT_EQ(got.problem, c.problem);
    EXPECT_EQ(got.text.empty(), c.problem.has_value());
    EXPECT_EQ(got.resumes_at_ms.has_value(), c.wait.has_value());
    if (c.wait && got.resumes_at_ms) {
      EXPECT_GE(*got.resumes_at_ms, before + *c.wait);
      EXPECT_LE(*got.resumes_at_ms, after + *c.wait);
      EXPECT_GT(*got.resumes_at_ms, after);
    }
  }
  EXPECT_EQ(r.server->seen.size(), cases.size());
}

TEST(Drafting, WrittenOnAConnectionSetUpAgainIsNotUsed) {
  Connected r;
  r.server->hold_from = r.w().agents().link().generation->load();
  auto [tx, rx] = orvel_core::task::oneshot<Outcome>();
  const std::uint64_t id = r.w().ask(std::move(tx));
  EXPECT_FALSE(r.start(cmd::Command(Connected::reply()), id)) << "answered at once";
  r.connect();
  auto got = rx.try_take();
  ASSERT_TRUE(got);
  EXPECT_EQ(Connected::written(*got), (Written{"", WriteProblem::Off, std::nullopt}));
  EXPECT_EQ(r.server->seen.size(), 1u);
}

TEST(Drafting, WithoutAServerNothingIsAsked) {
  Rig r;
  r.message("c", "q-off", "Are you free on Friday?");
  EXPECT_EQ(r.run(cmd::Command(Connected::reply())),
            Outcome(Answer(Answer::Written{Written{"", WriteProblem::Off, std::nullopt}})));
  // On, but the registered server is gone and no client of it is left.
  std::filesystem::create_directories(r.rig.folder() / "state");
  std::ofstream(r.rig.folder() / "state" / "service.json") << R"({"url":"http://127.0.0.1:5000","password":"p"})";
  const Outcome connected = r.run(cmd::Command(cmd::ConnectMorvane{std::nullopt, std::nullopt}));
  ASSERT_TRUE(connected);
  std::filesystem::remove(r.rig.folder() / "state" / "service.json");
  r.w().agents().link().client.reset();
  EXPECT_EQ(r.run(cmd::Command(Connected::reply())),
            Outcome(Answer(Answer::Written{Written{"", WriteProblem::Away, std::nullopt}})));
  EXPECT_TRUE(r.server->seen.empty());
}

// Over the real HTTP client, against the stand-in server's own process.
struct LiveDraft : writing_rig::Live {
  LiveDraft() {
    message("c", "q-draft", "Are you free on Friday?");
    connect();
  }
  Outcome write(cmd::WriteDraft c) { return run(cmd::Command(std::move(c))); }
  // Starts a draft and leaves it open; its answer comes to the returned end.
  orvel_core::task::OneshotReceiver<Outcome> begin(cmd::WriteDraft c) {
    auto [tx, rx] = orvel_core::task::oneshot<Outcome>();
    const std::uint64_t id = w().ask(std::move(tx));
    EXPECT_FALSE(start(cmd::Command(std::move(c)), id)) << "answered at once";
    return std::move(rx);
  }
};

TEST(DraftingLive, TheServerWritesAndItsTextIsTidied) {
  LiveDraft r;
  const std::string before = r.kept();
  r.script(R"({"text":"```text\nSubject: Friday\n\nHi Ann,\n\n\n\nYes, Friday works.\n\n-- \nMia Park\n```"})");
  EXPECT_EQ(Connected::written(r.write(Connected::reply())), (Written{"Hi Ann,\n\nYes, Friday works.", {}, {}}));
  const auto asked = r.asked_to_write();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].method, "POST");
  EXPECT_TRUE(asked[0].auth);
  EXPECT_EQ(asked[0].content_type, "application/json");
  ASSERT_TRUE(asked[0].body);
  EXPECT_EQ(asked[0].body->model, std::nullopt);
  const std::string& prompt = asked[0].body->prompt;
  EXPECT_TRUE(prompt.starts_with("Today is ")) << prompt;
  EXPECT_NE(prompt.find(". You write email for Mia Park <me@example.com>. Write the message Mia would send now, in "
                        "Mia's own voice.\n\nHow Mia writes, from messages Mia sent before."),
            std::string::npos)
      << prompt;
  EXPECT_NE(prompt.find("<example to=\"Ann\" subject=\"Market\">\nThanks Ann, see you at the market on Saturday.\n"
                        "</example>"),
            std::string::npos)
      << prompt;
  EXPECT_NE(prompt.find("<message from=\"Ann Lee <ann@example.com>\" date=\"Sat 6 Dec 2025 05:46 UTC\">\n"
                        "Are you free on Friday?\n</message>\n\nWrite Mia's reply to the last message.\n\nRules:\n"),
            std::string::npos)
      << prompt;
  EXPECT_NE(prompt.find("- Orvel puts Mia's signature under the message, so don't write one.\n"), std::string::npos);
  EXPECT_EQ(writing_rig::logged("Morvane: writing a draft"), "1 message(s), 1 example(s)");
  // Nothing was saved or sent: the text is the client's to put into the draft.
  EXPECT_EQ(r.kept(), before);
}

TEST(DraftingLive, EveryWayTheServerAnswersIsAWrittenAndChangesNothing) {
  struct Case {
    const char* name;
    std::string script;
    std::optional<WriteProblem> problem;
    std::optional<std::int64_t> wait;  // the resume time less now, roughly
    std::string text;
  };
  const std::vector<Case> cases = {
      {"members it does not know are passed over",
       R"({"behave":{"text":{"status":200,"body":"{\"data\":{\"text\":\"Yes.\",\"model\":\"m\"},\"id\":3}"}}})",
       std::nullopt, std::nullopt, "Yes."},
      {"a refusal for two minutes", R"({"behave":{"text":{"refuse":120}}})", WriteProblem::Limit, 120'000, ""},
      {"a refusal without a wait", R"({"behave":{"text":{"refuse":null}}})", WriteProblem::Limit, 3'600'000, ""},
      {"rate limited with a wait",
       R"({"behave":{"text":{"status":502,"body":"{\"reason\":\"rate_limit\",\"retryAfterMs\":5000}"}}})",
       WriteProblem::Limit, 5'000, ""},
      {"rate limited", R"({"behave":{"text":{"status":502,"body":"{\"reason\":\"rate_limit\"}"}}})",
       WriteProblem::Limit, std::nullopt, ""},
      {"another bad gateway", R"({"behave":{"text":{"status":502,"body":"{\"reason\":\"overloaded\"}"}}})",
       WriteProblem::Away, std::nullopt, ""},
      {"a bad gateway without JSON", R"({"behave":{"text":{"status":502,"body":"rate_limit"}}})", WriteProblem::Away,
       std::nullopt, ""},
      {"a server error", R"({"behave":{"text":{"status":500,"body":"{\"data\":{\"text\":\"Yes.\"}}"}}})",
       WriteProblem::Away, std::nullopt, ""},
      {"not let in", R"({"behave":{"text":{"status":401,"body":"{}"}}})", WriteProblem::Away, std::nullopt, ""},
      {"a redirect, not followed", R"({"behave":{"text":{"redirect":"/api/experimental/generate/text"}}})",
       WriteProblem::Away, std::nullopt, ""},
      {"a dropped connection", R"({"behave":{"text":{"drop":true}}})", WriteProblem::Away, std::nullopt, ""},
      {"a body over the limit", R"({"behave":{"text":{"big":1048577}}})", WriteProblem::Away, std::nullopt, ""},
      {"malformed JSON", R"({"behave":{"text":{"malformed":true}}})", WriteProblem::Empty, std::nullopt, ""},
      {"no text", R"({"behave":{"text":{"status":200,"body":"{\"data\":{}}"}}})", WriteProblem::Empty, std::nullopt,
       ""},
      {"the text given twice",
       R"({"behave":{"text":{"status":200,"body":"{\"data\":{\"text\":\"a\",\"text\":\"b\"}}"}}})",
       WriteProblem::Empty, std::nullopt, ""},
      {"only a subject line", R"({"text":"Subject: Friday\n\n"})", WriteProblem::Empty, std::nullopt, ""},
      {"only white space", R"({"text":" \n\t "})", WriteProblem::Empty, std::nullopt, ""},
  };
  LiveDraft r;
  const std::string before = r.kept();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    r.script(c.script);
    const std::int64_t sent = orvel_core::time::now_ms();
    const Written got = Connected::written(r.write(Connected::reply("yes fri", "warmer")));
    const std::int64_t answered = orvel_core::time::now_ms();
    EXPECT_EQ(got.problem, c.problem);
    EXPECT_EQ(got.text, c.text);
    EXPECT_EQ(got.resumes_at_ms.has_value(), c.wait.has_value());
    if (c.wait && got.resumes_at_ms) {
      EXPECT_GE(*got.resumes_at_ms, sent + *c.wait);
      EXPECT_LE(*got.resumes_at_ms, answered + *c.wait);
    }
    EXPECT_EQ(r.kept(), before);
  }
  // One request each: neither the redirect nor a failure was followed by another.
  EXPECT_EQ(r.asked_to_write().size(), cases.size());
  // The connection stays as it was.
  EXPECT_TRUE(r.w().agents().link().client);
}

TEST(DraftingLive, ASlowServerIsWaitedFor) {
  LiveDraft r;
  // Longer than the few seconds the client gives other requests.
  r.script(R"({"text":"Yes, Friday works.","behave":{"text":{"slow":6}}})");
  EXPECT_EQ(Connected::written(r.write(Connected::reply())), (Written{"Yes, Friday works.", {}, {}}));
}

TEST(DraftingLive, WrittenOverAConnectionMadeAgainIsNotDelivered) {
  LiveDraft r;
  const std::string before = r.kept();
  r.script(R"({"text":"Yes, Friday works.","behave":{"text":{"hold":"go"}}})");
  // Two drafts at once, each answering its own request.
  auto first = r.begin(Connected::reply());
  auto second = r.begin(Connected::reply("yes fri"));
  ASSERT_TRUE(r.wait_for_writing(2));
  // Connecting again while the server writes; then the server answers.
  auto [tx, rx] = orvel_core::task::oneshot<Outcome>();
  const std::uint64_t id = r.w().ask(std::move(tx));
  EXPECT_FALSE(r.start(cmd::Command(cmd::ConnectMorvane{std::nullopt, std::nullopt}), id));
  r.release("go");
  r.drain();
  for (auto* end : {&first, &second}) {
    auto got = end->try_take();
    ASSERT_TRUE(got);
    EXPECT_EQ(Connected::written(*got), (Written{"", WriteProblem::Off, std::nullopt}));
  }
  auto connected = rx.try_take();
  ASSERT_TRUE(connected && *connected);
  EXPECT_TRUE(std::holds_alternative<Answer::Morvane>((*connected)->v));
  EXPECT_EQ(r.kept(), before);
  // On the new connection the server's text is delivered again.
  EXPECT_EQ(Connected::written(r.write(Connected::reply())), (Written{"Yes, Friday works.", {}, {}}));
}

}  // namespace drafting_test
}  // namespace orvel_engine::worker
