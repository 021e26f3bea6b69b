// The JSON forms of the outgoing, mailbox, account, job, problem, snooze,
// repair and draft records: what each writes, what each reads back, and what
// each refuses, from JSON text and from a parsed value.

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "orvel_api/drafts.hpp"
#include "orvel_api/mail_box.hpp"
#include "orvel_api/mail_outgoing.hpp"
#include "orvel_api/read_testing.hpp"
#include "orvel_core/json/json.hpp"
#include "orvel_mail/draft.hpp"

namespace orvel_api::mail {
namespace {

namespace cj = orvel_core::json;
using orvel_api::testing::expect_refusals;
using orvel_api::testing::Refusal;

// What reading `in` and writing the record again gives; the reader's error
// when it does not read.
template <class T>
std::string rewritten(std::string_view in) {
  auto r = cj::from_text<T>(in);
  if (!r) return "(refused) " + r.error().text();
  auto v = orvel_api::testing::from_parsed<T>(in);
  EXPECT_TRUE(v) << in;
  if (v) {
    EXPECT_EQ(*v, *r) << in;
  }
  return cj::to_text(*r);
}

constexpr std::string_view kFields = R"({"to":[],"cc":[],"bcc":[],"subject":"","body":""})";

std::string draft_keys() {
  return R"("id":"d1","account":"a","revision":1,"mode":"New","fields":)" + std::string(kFields) + R"(,"refs":[])";
}

std::string written_draft() {
  return R"({"server":"Local","other_version":null,"quote":"","from":null,"id":"d1","account":"a","revision":1,)"
         R"("mode":"New","fields":)" +
         std::string(kFields) + R"(,"thread":null,"parent_id":null,"refs":[],"attachments":[]})";
}

std::string outgoing_keys() {
  return R"("draft":{)" + draft_keys() +
         R"(},"sender":"me@x.example","id":7,"account":"a","state":"held","due_ms":5,"mid":"<m@x>",)"
         R"("filing":"none","reply":false,"confirmed":false)";
}

TEST(MailRecords, AnOutgoingMessageWritesEveryKeyAndReadsWithoutItsOptionalOnes) {
  EXPECT_EQ(rewritten<Outgoing>("{" + outgoing_keys() + R"(,"note":"skipped"})"),
            R"({"waiting":null,"progress":null,"scheduled_ms":null,"released_ms":null,"remote_entry":null,)"
            R"("failure":null,"conversation":null,"draft":)" +
                written_draft() +
                R"(,"sender":"me@x.example","id":7,"account":"a","state":"held","due_ms":5,"mid":"<m@x>",)"
                R"("filing":"none","check_to":null,"reply":false,"confirmed":false})");
  // A waiting reason without a next try, and progress of an upload.
  auto read = cj::from_text<Outgoing>(
      "{" + outgoing_keys() + R"(,"waiting":{"reason":"held"},"progress":[4194304,9000000]})");
  ASSERT_TRUE(read) << read.error().text();
  ASSERT_TRUE(read->waiting);
  EXPECT_EQ(read->waiting->reason.str(), "held");
  EXPECT_EQ(read->waiting->next_try_ms, std::nullopt);
  EXPECT_EQ(read->progress, (std::pair<uint64_t, uint64_t>(4194304, 9000000)));
  const std::string text = cj::to_text(*read);
  EXPECT_NE(text.find(R"("waiting":{"reason":"held","next_try_ms":null},"progress":[4194304,9000000])"),
            std::string::npos)
      << text;
  // A long reason is kept cut to 128 bytes.
  auto long_reason =
      cj::from_text<Outgoing>("{" + outgoing_keys() + R"(,"waiting":{"reason":")" + std::string(200, 'r') + "\"}}");
  ASSERT_TRUE(long_reason) << long_reason.error().text();
  EXPECT_EQ(long_reason->waiting->reason.str(), std::string(128, 'r'));
}

TEST(MailRecords, AnOutgoingMessageRefusesWhatItsReaderRefuses) {
  std::string seventeen = "[null,null,null,null,null,null,null,{" + draft_keys() +
                          R"(},"me",7,"a","held",5,"<m>","none",null,false])";
  expect_refusals<Outgoing>({
      {"no reply", "{" + outgoing_keys().substr(0, outgoing_keys().find(R"(,"reply")")) + R"(,"confirmed":false})",
       "missing field `reply`"},
      {"id twice", "{" + outgoing_keys() + R"(,"id":8})", "duplicate field `id`", false},
      {"seventeen values", seventeen, "struct Outgoing with 18 elements", false},
      {"a string for the id", "{" + outgoing_keys() + R"(,"id":"7"})", "*", false},
      {"a negative progress", "{" + outgoing_keys() + R"(,"progress":[-1,2]})", "*"},
      {"three progress values", "{" + outgoing_keys() + R"(,"progress":[1,2,3]})", "*"},
      {"a number", "7", "struct Outgoing"},
      {"a waiting text", "{" + outgoing_keys() + R"(,"waiting":"held"})", "struct Waiting"},
      {"a waiting without reason", "{" + outgoing_keys() + R"(,"waiting":{"next_try_ms":1}})",
       "missing field `reason`"},
      {"a short waiting array", "{" + outgoing_keys() + R"(,"waiting":["held"]})", "struct Waiting with 2 elements",
       false},
      {"a failure that is none", "{" + outgoing_keys() + R"(,"failure":"Nope"})", "*"},
  });
}

constexpr std::string_view kBox =
    R"({"account":"a","id":"a:1","name":"Work","role":"custom","count":{"total":3,"unread":1},"parent":null,)"
    R"("leaf":"Work","depth":0,"hidden":false,"backfill":"Pending","assigned":false,"suggested_role":null,)"
    R"("color":null,"provider":null,"provider_unit":null})";

TEST(MailRecords, AMailboxWritesItsFifteenKeys) {
  EXPECT_EQ(rewritten<BoxInfo>(kBox), kBox);
  std::string labelled(kBox);
  labelled.replace(labelled.find(R"("color":null)"), 12, R"("color":["#ffffff","#000000"])");
  EXPECT_EQ(rewritten<BoxInfo>(labelled), labelled);
  std::string without_unit(kBox);
  without_unit.replace(without_unit.find(R"(,"provider_unit":null)"), 21, "");
  EXPECT_EQ(rewritten<BoxInfo>(without_unit), kBox);
  EXPECT_EQ(rewritten<BoxInfo>(
                R"(["a","a:1","Work","custom",{"total":3,"unread":1},null,"Work",0,false,{"Pending":null},false,)"
                R"(null,null,null])"),
            kBox);
  EXPECT_EQ(rewritten<Count>(R"({"total":3,"unread":1,"other":9})"), R"({"total":3,"unread":1})");
}

TEST(MailRecords, AMailboxRefusesWhatItsReaderRefuses) {
  std::string no_count(kBox);
  no_count.replace(no_count.find(R"("count":{"total":3,"unread":1},)"), 31, "");
  std::string no_leaf(kBox);
  no_leaf.replace(no_leaf.find(R"("leaf":"Work",)"), 14, "");
  std::string depth_twice(kBox);
  depth_twice.insert(depth_twice.size() - 1, R"(,"depth":1)");
  std::string lower(kBox);
  lower.replace(lower.find(R"("Pending")"), 9, R"("pending")");
  expect_refusals<BoxInfo>({
      {"no count", no_count, "missing field `count`"},
      {"no leaf", no_leaf, "missing field `leaf`"},
      {"depth twice", depth_twice, "duplicate field `depth`", false},
      {"lower-case backfill", lower, "*"},
      {"sixteen values",
       R"(["a","a:1","Work","custom",{"total":3,"unread":1},null,"Work",0,false,"Pending",false,null,null,null,)"
       R"(null,null])",
       "*", false},
  });
  expect_refusals<Count>({
      {"negative unread", R"({"total":3,"unread":-1})", "*"},
      {"three numbers", "[1,2,3]", "*", false},
  });
}

TEST(MailRecords, AnAccountAndItsWriteRights) {
  constexpr std::string_view kInfo =
      R"({"id":"a","name":"Work","kind":"imap","owner":"Me","address":null,"hue":180.0,"filing":"folders"})";
  EXPECT_EQ(rewritten<AccountInfo>(kInfo), kInfo);
  EXPECT_EQ(rewritten<AccountInfo>(
                R"({"id":"a","name":"Work","kind":"imap","owner":"Me","hue":180,"filing":"folders","archivable":1})"),
            kInfo);
  expect_refusals<AccountInfo>({
      {"no hue", R"({"id":"a","name":"Work","kind":"imap","owner":"Me","hue":null,"filing":"folders"})", "*"},
  });
  constexpr std::string_view kOff =
      R"({"read":false,"star":false,"flag_folders":[],"archive":null,"trash":null,"labels":[],"folders":[],)"
      R"("upgrade":true,"archive_from":null})";
  EXPECT_EQ(rewritten<WriteRights>(
                R"({"read":false,"star":false,"flag_folders":[],"archive":null,"trash":null,"labels":[],)"
                R"("folders":[],"upgrade":true})"),
            kOff);
  expect_refusals<WriteRights>({
      {"no labels",
       R"({"read":false,"star":false,"flag_folders":[],"archive":null,"trash":null,"folders":[],"upgrade":true})",
       "missing field `labels`"},
  });
}

constexpr std::string_view kJob =
    R"({"reason":null,"detail":null,"id":1,"op":2,"a":"a","entry":"e","thread":"t","verb":"read","dest":"",)"
    R"("state":"queued","inverse":null,"witness":null,"undo_requested":false,"patches":[]})";

TEST(MailRecords, AServerWriteJob) {
  EXPECT_EQ(rewritten<Job>(kJob), kJob);
  EXPECT_EQ(rewritten<Job>(
                R"({"patches":[],"undo_requested":false,"state":"queued","dest":"","verb":"read","thread":"t",)"
                R"("entry":"e","a":"a","op":2,"id":1,"extra":true})"),
            kJob);
  std::string rejected(kJob);
  rejected.replace(0, 15, R"({"reason":{"ServerRejected":null},)");
  auto read = cj::from_text<Job>(rejected);
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(read->reason, ActionFailure::ServerRejected);
  std::string lower(kJob);
  lower.replace(0, 15, R"({"reason":"serverRejected",)");
  std::string no_patches(kJob);
  no_patches.replace(no_patches.find(R"(,"patches":[])"), 13, "");
  expect_refusals<Job>({
      {"a reason in the wrong case", lower, "*"},
      {"no patches", no_patches, "missing field `patches`"},
      {"thirteen values", R"([null,null,1,2,"a","e","t","read","","queued",null,null,false])",
       "struct Job with 14 elements", false},
      {"a short patch", R"([null,null,1,2,"a","e","t","read","","queued",null,null,false,[["read",true]]])", "*",
       false},
  });
}

TEST(MailRecords, AnUnreadableEntryAndASnooze) {
  EXPECT_EQ(rewritten<Problem>(R"({"next_ms":null,"tries":0,"reason":"r","entry":"e","a":"a"})"),
            R"({"a":"a","entry":"e","reason":"r","tries":0,"next_ms":null})");
  EXPECT_EQ(rewritten<Problem>(R"({"a":"a","entry":"e","reason":"r","tries":0})"),
            R"({"a":"a","entry":"e","reason":"r","tries":0,"next_ms":null})");
  expect_refusals<Problem>({
      {"tries as text", R"({"a":"a","entry":"e","reason":"r","tries":"0"})", "*"},
      {"no reason", R"({"a":"a","entry":"e","reason":null,"tries":0})", "*"},
      {"four values", R"(["a","e","r",0])", "struct Problem with 5 elements", false},
  });
  constexpr std::string_view kSnooze =
      R"({"a":"a","conversation":"c","until_ms":5,"at_ms":1,"label":"","state":"away","returned_ms":null})";
  EXPECT_EQ(rewritten<Snooze>(R"({"a":"a","conversation":"c","until_ms":5,"at_ms":1,"label":"","state":"away",)"
                              R"("account":"x"})"),
            kSnooze);
  EXPECT_EQ(rewritten<Snooze>(kSnooze), kSnooze);
  EXPECT_EQ(rewritten<Snooze>(R"(["a","c",5,1,"","away",null])"), kSnooze);
  expect_refusals<Snooze>({
      {"no label", R"({"a":"a","conversation":"c","until_ms":5,"at_ms":1,"state":"away"})", "missing field `label`"},
      {"no account", R"({"conversation":"c","until_ms":5,"at_ms":1,"label":"","state":"away"})",
       "missing field `a`"},
      {"six values", R"(["a","c",5,1,"","away"])", "*", false},
  });
}

TEST(MailRecords, ARepairReport) {
  EXPECT_EQ(cj::to_text(Repair{}),
            R"({"at_ms":0,"kind":"","tables":[],"kept":null,"resync":false,"precious_lost":false})");
  EXPECT_EQ(rewritten<Repair>(R"({"at_ms":9,"kind":"indexes","tables":[],"resync":false,"precious_lost":false})"),
            R"({"at_ms":9,"kind":"indexes","tables":[],"kept":null,"resync":false,"precious_lost":false})");
  EXPECT_EQ(
      rewritten<Repair>(
          R"({"at_ms":9,"kind":"rebuilt","tables":[["entries","mail",4]],"kept":"orvel.sqlite.damaged",)"
          R"("resync":true,"precious_lost":false})"),
      R"({"at_ms":9,"kind":"rebuilt","tables":[["entries","mail",4]],"kept":"orvel.sqlite.damaged","resync":true,)"
      R"("precious_lost":false})");
  expect_refusals<Repair>({
      {"no resync", R"({"at_ms":9,"kind":"indexes","tables":[],"precious_lost":false})", "missing field `resync`"},
      {"no precious_lost", R"({"at_ms":9,"kind":"indexes","tables":[],"resync":false})",
       "missing field `precious_lost`"},
      {"a negative row count", R"({"at_ms":9,"kind":"x","tables":[["t","c",-1]],"resync":false,"precious_lost":false})",
       "*"},
      {"two values", R"({"at_ms":9,"kind":"x","tables":[["t","c"]],"resync":false,"precious_lost":false})", "*"},
      {"four values", R"({"at_ms":9,"kind":"x","tables":[["t","c",1,2]],"resync":false,"precious_lost":false})",
       "*"},
  });
}

TEST(MailRecords, ADraftRowAndTheDraftEnvelope) {
  DraftRow row;
  row.account = "a";
  row.id = "e1";
  row.conversation = "c";
  EXPECT_EQ(cj::to_text(row),
            R"({"on_server":false,"account":"a","id":"e1","local":false,"revision":0,"conversation":"c","to":[],)"
            R"("subject":"","preview":"","date":0})");

  using drafts::Enveloped;
  EXPECT_EQ(rewritten<Enveloped>("{" + draft_keys() + R"(,"unknown":[1]})"), written_draft());
  EXPECT_EQ(rewritten<Enveloped>("{" + draft_keys() + R"(,"other_version":null})"), written_draft());
  Enveloped e;
  e.draft.id = "d1";
  e.draft.account = "a";
  e.draft.revision = 1;
  e.draft.server = orvel_mail::DraftServer::Conflict{5};
  e.draft.other_version = "theirs";
  e.draft.action = orvel_mail::DraftAction::DeliveryDiagnostic{};
  const std::string text = cj::to_text(e);
  EXPECT_TRUE(text.starts_with(R"({"server":{"Conflict":{"remote_at_ms":5}},"other_version":"theirs",)"
                               R"("action":"DeliveryDiagnostic","quote":"",)"))
      << text;
  auto back = cj::from_text<Enveloped>(text);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, e);
  // The draft's own form leaves the server state and the other version out.
  auto own = cj::from_text<orvel_mail::Draft>(cj::to_text(e.draft));
  ASSERT_TRUE(own) << own.error().text();
  EXPECT_EQ(own->server, orvel_mail::DraftServer::Local{});
  EXPECT_EQ(own->other_version, std::nullopt);
  EXPECT_EQ(own->action, e.draft.action);
  expect_refusals<Enveloped>({
      {"a number as the other version", "{" + draft_keys() + R"(,"other_version":5})", "*"},
      {"the id twice", "{" + draft_keys() + R"(,"id":"d2"})", "duplicate field `id`", false},
      {"an array", R"([null,"","d1"])", "*"},
      {"an action in the wrong case", "{" + draft_keys() + R"(,"action":"deliveryDiagnostic"})", "*"},
  });
}

constexpr std::string_view kAttachment =
    R"({"id":"x1","name":"a.txt","mime":"text/plain","size":0,"blob":"","sha256":"","taken_ms":1,)"
    R"("state":{"Fetching":{"received":0,"total":null}},"source":null})";

TEST(MailRecords, ADraftAttachment) {
  using orvel_mail::DraftAttachment;
  EXPECT_EQ(rewritten<DraftAttachment>(
                R"({"id":"x1","name":"a.txt","mime":"text/plain","size":0,"blob":"","taken_ms":1,)"
                R"("state":{"Fetching":{"received":0}},"other":true})"),
            kAttachment);
  // The array form of the state's fields is read from text only.
  EXPECT_EQ(rewritten<DraftAttachment>(R"(["x1","a.txt","text/plain",0,"","",1,{"Fetching":{"received":0}}])"),
            kAttachment);
  auto arrays = cj::from_text<DraftAttachment>(R"(["x1","a.txt","text/plain",0,"","",1,{"Fetching":[0,null]}])");
  ASSERT_TRUE(arrays) << arrays.error().text();
  EXPECT_EQ(cj::to_text(*arrays), kAttachment);
  auto sourced = cj::from_text<DraftAttachment>(
      R"({"id":"x1","name":"a.txt","mime":"text/plain","size":3,"blob":"b","taken_ms":1,"state":"Ready",)"
      R"("source":["m1","2"]})");
  ASSERT_TRUE(sourced) << sourced.error().text();
  EXPECT_EQ(sourced->source, (std::pair<std::string, std::string>("m1", "2")));
  const std::string head = R"({"id":"x1","name":"a.txt","mime":"text/plain",)";
  expect_refusals<DraftAttachment>({
      {"one source string", head + R"("size":3,"blob":"b","taken_ms":1,"state":"Ready","source":["m1"]})", "*"},
      {"three source strings",
       head + R"("size":3,"blob":"b","taken_ms":1,"state":"Ready","source":["m1","2","3"]})", "*"},
      {"a negative size", head + R"("size":-1,"blob":"b","taken_ms":1,"state":"Ready"})", "*"},
      {"the id twice", head + R"("size":3,"blob":"b","taken_ms":1,"state":"Ready","id":"x1"})",
       "duplicate field `id`", false},
      {"seven values", R"(["x1","a.txt","text/plain",0,"","",1])", "*", false},
  });
}

TEST(MailRecords, ADraftsServerState) {
  using orvel_mail::DraftServer;
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  const Case cases[] = {
      {R"("Local")", R"("Local")"},
      {R"({"Local":null})", R"("Local")"},
      {R"({"Waiting":{"reason":"offline"}})", R"({"Waiting":{"reason":"offline","next_try_ms":null}})"},
      {R"({"Saved":{"revision":3,"at_ms":0,"x":true}})", R"({"Saved":{"revision":3,"at_ms":0}})"},
      {R"({"Off":{"why":""}})", R"({"Off":{"why":""}})"},
      {R"("SentElsewhere")", R"("SentElsewhere")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(rewritten<DraftServer>(c.in), c.out);
  }
  expect_refusals<DraftServer>({
      {"a payload for a unit", R"({"Local":1})", "*"},
      {"lower case", R"("local")", "*"},
      {"a saved state without its time", R"({"Saved":{"revision":3}})", "missing field `at_ms`"},
      {"a bare conflict", R"("Conflict")", "*"},
      {"two keys", R"({"Conflict":{"remote_at_ms":5},"Off":{"why":"server"}})", "*"},
  });
}

}  // namespace
}  // namespace orvel_api::mail
