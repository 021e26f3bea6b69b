#include "orvel_store/request.hpp"

#include <gtest/gtest.h>

#include <boost/mp11/algorithm.hpp>
#include <boost/mp11/integral.hpp>
#include <string>
#include <variant>
#include <vector>

#include "orvel_api/know.hpp"
#include "orvel_core/json/json.hpp"

namespace orvel_store::request {
namespace request_test {

using orvel_api::answer::Answer;
using orvel_api::fault::Fault;
using orvel_source::FailureKind;
using orvel_source::ProviderFailure;

std::string stored(const Outcome& o) {
  auto t = encode(o);
  return t ? *t : "(refused) " + t.error().message();
}

Outcome answer(Answer a) {
  return Outcome(std::move(a));
}
Outcome fault(Fault f) {
  return Outcome(orvel_core::Err(std::move(f)));
}

// No white space between tokens (strings may hold spaces).
bool compact(std::string_view text) {
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      return false;
    }
  }
  return true;
}

const Error kUnreadable = Error::Invalid{"stored request answer"};

// Every answer kind, each with its payload as default-constructed.
std::vector<Answer> every_kind() {
  std::vector<Answer> out;
  boost::mp11::mp_for_each<boost::mp11::mp_iota_c<std::variant_size_v<Answer::Variant>>>(
      [&](auto I) {
        Answer a;
        a.v.emplace<I>();
        out.push_back(std::move(a));
      });
  return out;
}

// A question answered from two passages of one conversation.
orvel_api::know::Asked asked() {
  namespace know = orvel_api::know;
  orvel_api::list::Summary row;
  row.key = orvel_api::list::Key("a1", "t9");
  row.facts.account = "a1";
  row.facts.id = "t9";
  row.facts.subject = "Review";
  row.people = {orvel_api::list::Participant{"Ann", "ann@example.com", false, true}};
  row.mailboxes = {"a1:inbox"};
  know::Asked a;
  a.question = "when is the review?";
  a.sources = {know::Source{row, "m1", "Ann", 1765000000000, "On Friday."},
               know::Source{row, "m2", "Ann", -1, "Or Monday \u00E9."}};
  a.answer = "On Friday.";
  a.cites = {0};
  a.can_write = true;
  return a;
}

// Answers whose payloads hold values, besides the defaults of every kind.
std::vector<Answer> with_content() {
  namespace ans = orvel_api::answer;
  namespace know = orvel_api::know;
  know::Asked written = asked();
  written.answer.reset();
  written.cites.clear();
  written.written = true;
  written.can_write = false;
  const know::Named item{orvel_api::list::Key("a1", "t9"), "Ann", "Review", 1765000000000};
  know::Morning morning;
  morning.overnight = {item, item};
  morning.overnight_total = 70;
  morning.today = {item};
  morning.waiting = {item};
  morning.waiting_total = 1;
  ans::SenderGroup group{"a1",    "news@example.com", "News", {"c2", "c1"}, 3, -5,
                         "Today", std::nullopt};
  return {
      Answer::SplitPage{{}, {}, 7, true, "c9"},
      Answer::MailBatch{{ans::MailBatchOutcome::Done{-2}, ans::MailBatchOutcome::NoInbox{},
                         ans::MailBatchOutcome::Failed{Fault::RateLimited{9}}}},
      Answer::Written{{"", ans::WriteProblem::Limit, 1700000000000}},
      Answer::Probed{{{"b", 1}, {"A", 2}}, 1, 2, 3},
      Answer::Screened{true, {group}},
      Answer::SignedInAs{18446744073709551615u, "ann@example.com", "Ann \"Quoted\" \u00E9"},
      Answer::Body{orvel_api::bytes::Bytes{0, 1, 250}},
      Answer::Body{std::nullopt},
      Answer::Know{know::KnowAnswer::Asked{asked()}},
      Answer::Know{know::KnowAnswer::Asked{written}},
      Answer::Know{know::KnowAnswer::Morning{morning}},
      Answer::Know{know::KnowAnswer::Interpreted{"bills", "subject:bill", true}},
      Answer::Know{know::KnowAnswer::Interpreted{"", std::nullopt, false}},
  };
}

TEST(KeptResult, EveryAnswerKindReadsBackEqual) {
  std::vector<Answer> answers = every_kind();
  for (Answer& a : with_content()) answers.push_back(std::move(a));
  size_t checked = 0;
  for (const Answer& a : answers) {
    // A draft envelope has a form of its own that decides what comes back.
    if (std::holds_alternative<Answer::Draft>(a.v) ||
        std::holds_alternative<Answer::Attached>(a.v)) {
      EXPECT_TRUE(decode(stored(answer(a))));
      continue;
    }
    ++checked;
    const std::string text = stored(answer(a));
    SCOPED_TRACE(text);
    ASSERT_TRUE(text.starts_with(R"({"Ok":)"));
    ASSERT_TRUE(text.ends_with("}"));
    EXPECT_TRUE(compact(text));
    auto back = decode(text);
    ASSERT_TRUE(back) << back.error().message();
    ASSERT_TRUE(back->has_value());
    EXPECT_EQ(**back, a);
  }
  EXPECT_EQ(checked, 83 + with_content().size());
}

TEST(KeptResult, EveryFaultKindReadsBackEqual) {
  std::vector<Fault> faults = {
      Fault::Provider{ProviderFailure{FailureKind::Permission, 403, "fromGone", "client", 30}},
      Fault::Provider{ProviderFailure{FailureKind::Permission, std::nullopt, "fromGone", "client",
                                      std::nullopt}},
      Fault::Busy{},
      Fault::Offline{},
      Fault::AuthRequired{},
      Fault::Certificate{},
      Fault::ServerRefused{},
      Fault::Credentials{},
      Fault::RateLimited{30},
      Fault::ReadOnly{},
      Fault::Stale{},
      Fault::Invalid{},
      Fault::Storage{},
      Fault::Full{},
      Fault::Closed{},
  };
  ASSERT_EQ(faults.size(), std::variant_size_v<Fault::Variant> + 1);
  for (const Fault& f : faults) {
    const std::string text = stored(fault(f));
    SCOPED_TRACE(text);
    ASSERT_TRUE(text.starts_with(R"({"Err":)"));
    auto back = decode(text);
    ASSERT_TRUE(back) << back.error().message();
    ASSERT_FALSE(back->has_value());
    EXPECT_EQ(back->error(), f);
  }
}

TEST(KeptResult, StoredTexts) {
  struct Case {
    Outcome outcome;
    std::string text;
  };
  const std::vector<Case> cases = {
      {answer(Answer::NoChange{}), R"({"Ok":"NoChange"})"},
      {answer(Answer::Count{3}), R"({"Ok":{"Count":3}})"},
      {answer(Answer::Label{-4, "Work"}), R"({"Ok":{"Label":{"undo":-4,"label":"Work"}}})"},
      {answer(Answer::Written{{"Hi there", std::nullopt, std::nullopt}}),
       R"({"Ok":{"Written":{"text":"Hi there","problem":null,"resumes_at_ms":null}}})"},
      {answer(Answer::Know{orvel_api::know::KnowAnswer::Interpreted{"bills", std::nullopt, false}}),
       R"({"Ok":{"Know":{"Interpreted":{"text":"bills","query":null,"read":false}}}})"},
      {answer(Answer::Know{orvel_api::know::KnowAnswer::Morning{}}),
       R"({"Ok":{"Know":{"Morning":{"overnight":[],"overnight_total":0,"today":[],"back":[],"waiting":[],"waiting_total":0}}}})"},
      {fault(Fault::Busy{}), R"({"Err":"Busy"})"},
      {fault(Fault::RateLimited{30}), R"({"Err":{"RateLimited":30}})"},
      {fault(Fault::Provider{ProviderFailure{FailureKind::Permission, std::nullopt, "fromGone",
                                             "client", std::nullopt}}),
       R"({"Err":{"Provider":{"kind":"Permission","status":null,"reason":"fromGone","domain":"client","retry_after":null}}})"},
  };
  for (const auto& c : cases) {
    const std::string text = stored(c.outcome);
    SCOPED_TRACE(text);
    EXPECT_EQ(text, c.text);
  }
  // An optional member without a value is written as null, not left out.
  EXPECT_TRUE(stored(answer(Answer::Opened{{}, std::nullopt})).ends_with(R"("undo":null}}})"));
}

TEST(KeptResult, UnwritableAnswerIsRefused) {
  const Answer files = Answer::Files{{orvel_api::path::Path(std::string("/tmp/caf\xE9.eml"))}};
  auto r = encode(answer(files));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), Error(Error::Invalid{"request answer"}));
  EXPECT_EQ(r.error().message(), "request answer");
  // The failure is this thread's one write only: the next encode is unaffected.
  EXPECT_EQ(stored(answer(Answer::NoChange{})), R"({"Ok":"NoChange"})");
}

TEST(KeptResult, LenientReading) {
  Answer::SplitPage no_next{{}, {}, 2, true, std::nullopt};
  Answer::SplitPage with_next{{}, {}, 2, true, "c9"};
  orvel_api::answer::Written written{"Hi", std::nullopt, std::nullopt};
  struct Case {
    std::string name, text;
    Outcome want;
  };
  const std::vector<Case> cases = {
      {"white space around every token", " \t{\r\n \"Ok\" :\n{ \"Count\" : 3 } } \n\t",
       answer(Answer::Count{3})},
      {"a unit answer as an object holding null", R"({"Ok":{"NoChange":null}})",
       answer(Answer::NoChange{})},
      {"a unit answer as a string", R"({"Ok":"Undone"})", answer(Answer::Undone{})},
      {"a unit fault as an object holding null", R"({"Err":{"Stale":null}})",
       fault(Fault::Stale{})},
      {"SplitPage without next",
       R"({"Ok":{"SplitPage":{"rows":[],"members":[],"total":2,"more":true}}})", answer(no_next)},
      {"SplitPage with next null",
       R"({"Ok":{"SplitPage":{"rows":[],"members":[],"total":2,"more":true,"next":null}}})",
       answer(no_next)},
      {"SplitPage members in another order",
       R"({"Ok":{"SplitPage":{"next":"c9","more":true,"total":2,"members":[],"rows":[]}}})",
       answer(with_next)},
      {"SplitPage as an array of five, the last null",
       R"({"Ok":{"SplitPage":[[],[],2,true,null]}})", answer(no_next)},
      {"SplitPage as an array of five", R"({"Ok":{"SplitPage":[[],[],2,true,"c9"]}})",
       answer(with_next)},
      {"Label as an array", R"({"Ok":{"Label":[7,"Work"]}})", answer(Answer::Label{7, "Work"})},
      {"Label as an object", R"({"Ok":{"Label":{"label":"Work","undo":7}}})",
       answer(Answer::Label{7, "Work"})},
      {"Written skips a member it does not have",
       R"({"Ok":{"Written":{"text":"Hi","extra":{"a":[1,{}]}}}})",
       answer(Answer::Written{written})},
      {"Written without problem and resumes_at_ms", R"({"Ok":{"Written":{"text":"Hi"}}})",
       answer(Answer::Written{written})},
      {"MailBatch with Unchanged as a string",
       R"({"Ok":{"MailBatch":["Unchanged",{"Done":4},{"NotFound":null}]}})",
       answer(Answer::MailBatch{{orvel_api::answer::MailBatchOutcome::Unchanged{},
                                 orvel_api::answer::MailBatchOutcome::Done{4},
                                 orvel_api::answer::MailBatchOutcome::NotFound{}}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = decode(c.text);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, c.want);
  }
}

std::string nested(int arrays) {
  // The wrapper, the answer's object and the record's object are three levels.
  return R"({"Ok":{"Written":{"text":"","deep":)" + std::string(arrays, '[') +
         std::string(arrays, ']') + "}}}";
}

TEST(KeptResult, Refusals) {
  struct Case {
    std::string name, text;
  };
  const std::vector<Case> cases = {
      {"empty text", ""},
      {"only white space", " \n"},
      {"a form feed after the closing brace", "{\"Ok\":\"NoChange\"}\f"},
      {"a second object after the first", R"({"Ok":"NoChange"}{"Ok":"NoChange"})"},
      {"a bare string Ok", R"("Ok")"},
      {"a bare string Err", R"("Err")"},
      {"a bare answer", R"("NoChange")"},
      {"an array wrapper", R"([{"Ok":"NoChange"}])"},
      {"both Ok and Err", R"({"Ok":"NoChange","Err":"Busy"})"},
      {"Ok given twice", R"({"Ok":"NoChange","Ok":"NoChange"})"},
      {"an empty wrapper", "{}"},
      {"a lower-case member name", R"({"ok":"NoChange"})"},
      {"an unknown member name", R"({"Answer":"NoChange"})"},
      {"an unclosed wrapper", R"({"Ok":"NoChange")"},
      {"Ok holding null", R"({"Ok":null})"},
      {"Ok holding a number", R"({"Ok":3})"},
      {"Ok holding an array", R"({"Ok":["NoChange"]})"},
      {"Ok holding true", R"({"Ok":true})"},
      {"Err holding null", R"({"Err":null})"},
      {"Err naming no fault", R"({"Err":"Broken"})"},
      {"Err with a fault that carries data as a string", R"({"Err":"RateLimited"})"},
      {"Draft as a string", R"({"Ok":"Draft"})"},
      {"SplitPage as a string", R"({"Ok":"SplitPage"})"},
      {"a string naming no answer", R"({"Ok":"Nothing"})"},
      {"an object naming no answer", R"({"Ok":{"Nothing":null}})"},
      {"an answer object with a second member", R"({"Ok":{"NoChange":null,"Undone":null}})"},
      {"an empty answer object", R"({"Ok":{}})"},
      {"a unit answer holding a value", R"({"Ok":{"NoChange":1}})"},
      {"SplitPage as an array of four", R"({"Ok":{"SplitPage":[[],[],2,true]}})"},
      {"SplitPage as an array of six", R"({"Ok":{"SplitPage":[[],[],2,true,null,null]}})"},
      {"SplitPage without total", R"({"Ok":{"SplitPage":{"rows":[],"members":[],"more":true}}})"},
      {"Label as an array of three", R"({"Ok":{"Label":[7,"Work","x"]}})"},
      {"Label as a string", R"({"Ok":{"Label":"Work"}})"},
      {"Written with text twice", R"({"Ok":{"Written":{"text":"a","text":"b"}}})"},
      {"Written without text", R"({"Ok":{"Written":{"problem":null}}})"},
      {"Written with a skipped member that is not JSON",
       R"({"Ok":{"Written":{"text":"a","x":[1,}}})"},
      {"Done as a string", R"({"Ok":{"MailBatch":["Done"]}})"},
      {"Count as a negative number", R"({"Ok":{"Count":-1}})"},
      {"Count with a fraction", R"({"Ok":{"Count":1.0}})"},
      {"Count with an exponent", R"({"Ok":{"Count":1e2}})"},
      {"SendCheck with a number for a flag",
       R"({"Ok":{"SendCheck":{"sent":1,"inbox":true,"threads":true}}})"},
      {"SenderGroup with negative unread",
       R"({"Ok":{"SenderGroups":[{"account":"a","sender":"s","name":"n","conversations":[],"unread":-1,"latest_ms":0,"subject":""}]}})"},
      {"SenderGroup with a fraction in unread",
       R"({"Ok":{"SenderGroups":[{"account":"a","sender":"s","name":"n","conversations":[],"unread":1.5,"latest_ms":0,"subject":""}]}})"},
      {"SenderGroup with unread beyond 32 bits",
       R"({"Ok":{"SenderGroups":[{"account":"a","sender":"s","name":"n","conversations":[],"unread":4294967296,"latest_ms":0,"subject":""}]}})"},
      {"a string that is not UTF-8", "{\"Ok\":{\"Written\":{\"text\":\"caf\xE9\"}}}"},
      {"nesting 128 deep", nested(125)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = decode(c.text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), kUnreadable);
    EXPECT_EQ(r.error().message(), "stored request answer");
  }
}

TEST(KeptResult, NestingUpTo127DeepReads) {
  auto r = decode(nested(124));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, answer(Answer::Written{{"", std::nullopt, std::nullopt}}));
}

}  // namespace request_test
}  // namespace orvel_store::request
