// The writing tools: their definitions, the strict argument readers, the
// merge of a draft's fields, the send record, the preview rows, and the
// executors as they reach the engine (or, refused, do not).

#include "orvel_server/agents/writes.hpp"

#include <gtest/gtest.h>

#include "orvel_core/json/json.hpp"
#include "orvel_server/agents/agents.hpp"
#include "orvel_server/http/served_testing.hpp"
#include "orvel_server/hub/hub_testing.hpp"

namespace orvel_server::agents::writes {
namespace {

namespace json = orvel_core::json;
namespace cmd = orvel_api::command;
using orvel_api::answer::Answer;

json::Value parse(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? std::move(*v) : json::Value();
}

std::vector<std::string> keys(const json::Value& object) {
  std::vector<std::string> out;
  for (const auto& f : object.as_object()) out.emplace_back(f.key);
  return out;
}

TEST(WriteTools, DefinitionsInOrderWithTheirHints) {
  const auto list = definitions();
  ASSERT_EQ(list.size(), 5u);
  struct Want {
    std::string_view name, title;
    bool destructive, open_world;
    std::optional<bool> idempotent;
    std::vector<std::string> required;
  };
  const Want want[] = {
      {"update_conversations", "Change conversations", false, false, false, {"action"}},
      {"undo", "Undo a change", false, false, std::nullopt, {"operation"}},
      {"write_draft", "Write a draft", false, false, std::nullopt, {"body"}},
      {"send_draft", "Send a draft", true, true, false, {"draft", "revision"}},
      {"undo_send", "Take back a send", false, false, std::nullopt, {"operation"}},
  };
  for (std::size_t i = 0; i < 5; ++i) {
    const json::Value& d = list[i];
    SCOPED_TRACE(want[i].name);
    EXPECT_EQ(keys(d), (std::vector<std::string>{"annotations", "description", "inputSchema", "name", "title"}));
    EXPECT_EQ(d.find("name")->as_string(), want[i].name);
    EXPECT_EQ(d.find("title")->as_string(), want[i].title);
    const json::Value* hints = d.find("annotations");
    EXPECT_FALSE(hints->find("readOnlyHint")->as_bool());
    EXPECT_EQ(hints->find("destructiveHint")->as_bool(), want[i].destructive);
    EXPECT_EQ(hints->find("openWorldHint")->as_bool(), want[i].open_world);
    const json::Value* idempotent = hints->find("idempotentHint");
    EXPECT_EQ(idempotent != nullptr, want[i].idempotent.has_value());
    if (idempotent != nullptr) {
      EXPECT_EQ(idempotent->as_bool(), *want[i].idempotent);
    }
    const json::Value* schema = d.find("inputSchema");
    EXPECT_FALSE(schema->find("additionalProperties")->as_bool());
    std::vector<std::string> required;
    for (const auto& r : schema->find("required")->as_array()) required.emplace_back(r.as_string());
    EXPECT_EQ(required, want[i].required);
    // Keys in ascending order everywhere, and no decoration yet.
    EXPECT_EQ(json::to_text(sorted(d)), json::to_text(d));
    EXPECT_EQ(d.find("x-tovra-tier"), nullptr);
    EXPECT_EQ(schema->find("properties")->find("confirm"), nullptr);
  }
  const json::Value* props = list[0].find("inputSchema")->find("properties");
  EXPECT_EQ(props->as_object().size(), 9u);
  std::vector<std::string> actions;
  for (const auto& a : props->find("action")->find("enum")->as_array()) actions.emplace_back(a.as_string());
  EXPECT_EQ(actions, (std::vector<std::string>{"done", "inbox", "read", "unread", "star", "unstar", "trash", "spam",
                                               "not_spam", "untrash", "add_label", "remove_label", "move"}));
  EXPECT_EQ(json::to_text(*list[0].find("inputSchema")->find("oneOf")),
            R"([{"required":["conversations"]},{"required":["query"]}])");
  EXPECT_EQ(list[1].find("inputSchema")->find("properties")->find("operation")->find("minimum"), nullptr);
  EXPECT_EQ(list[2].find("inputSchema")->find("properties")->find("revision")->find("minimum")->as_unsigned(), 1u);
  const json::Value* to = list[2].find("inputSchema")->find("properties")->find("to");
  EXPECT_EQ(to->find("maxItems")->as_unsigned(), 100u);
  EXPECT_EQ(to->find("items")->find("maxLength"), nullptr);
  EXPECT_TRUE(is_write_tool("undo_send"));
  EXPECT_FALSE(is_write_tool("send_email"));
}

TEST(WriteTools, ReadersAcceptTheirTypeAndNameTheArgument) {
  const json::Value args = parse(
      R"({"seven":7,"empty":"","none":null,"list":[],"mixed":["a",1],"plain":"a","neg":-5,"frac":5.0,"exp":1e3,)"
      R"("huge":18446744073709551615,"top":9223372036854775807,"flag":true,"words":["x","y"]})");
  EXPECT_EQ(text(args, "seven").error().message, "seven must be a string.");
  EXPECT_EQ(**text(args, "empty"), "");
  EXPECT_FALSE(*text(args, "none"));
  EXPECT_FALSE(*text(args, "absent"));
  EXPECT_EQ(text(args, "flag").error().message, "flag must be a string.");
  EXPECT_EQ(text(args, "list").error().message, "list must be a string.");
  EXPECT_TRUE((*texts(args, "list"))->empty());
  EXPECT_EQ(**texts(args, "words"), (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(texts(args, "mixed").error().message, "mixed must be an array of strings.");
  EXPECT_EQ(texts(args, "plain").error().message, "plain must be an array of strings.");
  EXPECT_FALSE(*texts(args, "none"));
  EXPECT_EQ(**integer(args, "neg"), -5);
  EXPECT_EQ(**integer(args, "top"), INT64_MAX);
  for (const char* bad : {"frac", "exp", "huge", "plain", "flag", "list"})
    EXPECT_EQ(integer(args, bad).error().message, std::string(bad) + " must be a whole number.");
  EXPECT_FALSE(*integer(args, "none"));
  for (const char* bad : {"[]", "null", "\"x\""})
    EXPECT_EQ(object(parse(bad)).error().message, "The arguments must be an object.") << bad;
  EXPECT_TRUE(object(args));
}

TEST(WriteTools, FieldsToSaveKeepWhatTheAgentLeftOut) {
  orvel_mail::Draft d;
  d.fields.to = {"a@example.org"};
  d.fields.cc = {"c@example.org"};
  d.fields.subject = "Old";
  d.fields.body = "old words";
  d.quote = "On Monday, Bob wrote:\n> hi";
  auto f = fields_to_save(d, "New words", std::nullopt, std::vector<std::string>{}, std::nullopt, std::nullopt);
  EXPECT_EQ(f.body, "New words\n\nOn Monday, Bob wrote:\n> hi");
  EXPECT_EQ(f.to, d.fields.to);
  EXPECT_TRUE(f.cc.empty());
  EXPECT_EQ(f.subject, "Old");
  d.quote.clear();
  f = fields_to_save(d, "Alone", std::vector<std::string>{"z@example.org"}, std::nullopt, std::nullopt,
                     std::string());
  EXPECT_EQ(f.body, "Alone");
  EXPECT_EQ(f.to, (std::vector<std::string>{"z@example.org"}));
  EXPECT_EQ(f.cc, d.fields.cc);
  EXPECT_EQ(f.subject, "");
}

TEST(WriteTools, SentRecord) {
  orvel_api::mail::Outgoing o;
  o.id = 42;
  o.state = "held";
  o.due_ms = 1772874300123;  // 2026-03-07T09:05:00Z and a little
  o.draft.draft.fields.to = {"bob@example.org"};
  EXPECT_EQ(json::to_text(sent(o)),
            R"({"due_ms":1772874300123,"operation":42,"sends_at":"2026-03-07T09:05:00Z","state":"held",)"
            R"("to":["bob@example.org"],"undo_id":42})");
  o.state = "submitting";
  o.draft.draft.fields.to.clear();
  EXPECT_EQ(json::to_text(sent(o)), R"({"operation":42,"state":"submitting","undo_id":42})");
}

TEST(WriteTools, PreviewRows) {
  EXPECT_EQ(json::to_text(preview_row(parse(R"({"id":"t1","address":null,"from":"Bob","subject":"S","date":5})"))),
            R"({"date":5,"from":null,"id":"t1","subject":"S"})");
  EXPECT_EQ(json::to_text(preview_row(parse(R"({"id":"t1","from":"Bob","subject":"S"})"))),
            R"({"date":null,"from":"Bob","id":"t1","subject":"S"})");
  orvel_api::list::Summary s;
  s.key = orvel_api::list::Key("work", "c9");
  s.facts.subject = "Hello";
  s.facts.sender = "Bob Example";
  s.facts.date = 0;
  EXPECT_EQ(json::to_text(preview_row(s)),
            R"({"date":"1970-01-01T00:00:00Z","from":"Bob Example","id":"c9","subject":"Hello"})");
  s.facts.sender_address = "bob@example.org";
  EXPECT_EQ(preview_row(s).find("from")->as_string(), "bob@example.org");
}

struct Rigs {
  hub::testing::Rig hub;
  http::testing::ServedRig front;
  std::shared_ptr<Agents> agents = Agents::make(front.dir.path());
  Rigs() { front.served->hub = std::make_shared<hub::Hub>(*hub.hub); }

  auto start(const tools::Caller& caller, std::string_view name, std::string_view arguments) {
    std::shared_ptr<const http::Served> served = front.served;
    const std::string tool(name);
    const json::Value args = parse(arguments);
    return hub.rt->spawn(tools::call(served, agents, caller, tool, args));
  }
  tools::CallResult run(const tools::Caller& caller, std::string_view name, std::string_view arguments) {
    std::shared_ptr<const http::Served> served = front.served;
    const std::string tool(name);
    const json::Value args = parse(arguments);
    return hub.rt->block_on(tools::call(served, agents, caller, tool, args));
  }
};

std::string refusal_text(const tools::CallResult& r) {
  if (!r || !r->find("isError")->as_bool()) return "(not a refusal)";
  return std::string(r->find("content")->as_array().begin()->find("text")->as_string());
}

const json::Value& content(const tools::CallResult& r) {
  EXPECT_TRUE(r && !r->find("isError")->as_bool()) << (r ? json::to_text(*r) : r.error().message);
  return *r->find("structuredContent");
}

const tools::Caller kAgent{"claude-code", "Claude Code"};

TEST(WriteTools, RefusalsReachNothing) {
  Rigs rigs;
  (void)rigs.agents->clients.seen("claude-code");
  struct Case {
    std::string_view tool, arguments, refusal;
  };
  const Case cases[] = {
      {"send_draft", R"({"draft":"d","revision":1})",
       "Sending is off for Claude Code on this computer. The person can allow it with \"orvelctl agents allow CLIENT send\"."},
      {"send_draft", R"({"draft":7})",
       "Sending is off for Claude Code on this computer. The person can allow it with \"orvelctl agents allow CLIENT send\"."},
      {"update_conversations", R"({"action":"trash","conversations":["c1"]})",
       "Set confirm to true to make this change. Nothing was changed."},
      {"update_conversations", R"({"action":"trash","conversations":["c1"],"confirm":"true"})",
       "confirm must be true or false."},
      {"update_conversations", R"({"action":"done","conversations":"c1"})", "conversations must be an array of strings."},
      {"update_conversations", R"({"action":"done"})", "Pass either conversations or query, not both."},
      {"update_conversations", R"({"action":"done","conversations":["c1"],"query":"x"})",
       "Pass either conversations or query, not both."},
      {"update_conversations", R"({"action":"move","conversations":["c1"]})",
       "label is needed for move: a mailbox id from list_mailboxes."},
      {"update_conversations", R"({"action":"archive","conversations":["c1"]})",
       "action must be one of done, inbox, read, unread, star, unstar, trash, spam, not_spam, untrash, add_label, "
       "remove_label or move."},
      {"update_conversations", R"({"action":"done","query":"x","limit":501})", "limit must be from 1 to 500."},
      {"undo", R"({"operation":"5"})", "operation must be a whole number."},
      {"undo_send", R"({})", "operation must be a whole number."},
      {"write_draft", R"({"to":["a@example.org"]})", "body must be a string."},
      {"write_draft", R"({"body":"x","draft":"d"})", "draft and revision go together."},
      {"write_draft", R"({"body":"x","mode":"reply"})", "mode goes only with reply_to."},
  };
  for (const auto& c : cases)
    EXPECT_EQ(refusal_text(rigs.run(kAgent, c.tool, c.arguments)), c.refusal) << c.tool << " " << c.arguments;
  rigs.hub.settle();
  EXPECT_TRUE(rigs.hub.submissions().empty());
}

TEST(WriteTools, UpdateConversationsByIdsIsOneBatch) {
  Rigs rigs;
  auto pending = rigs.start(kAgent, "update_conversations",
                            R"({"action":"done","conversations":["thread:work:c1","thread:work:c2","c3"]})");
  ASSERT_TRUE(rigs.hub.submitted(1));
  const auto sub = rigs.hub.submissions()[0];
  const auto* batch = std::get_if<cmd::SubmitMailBatch>(&sub.command.v);
  ASSERT_NE(batch, nullptr);
  EXPECT_FALSE(batch->preview);
  EXPECT_EQ(batch->scope, "@live");
  EXPECT_EQ(batch->conversations, (std::vector<std::string>{"c1", "c2", "c3"}));
  ASSERT_TRUE(batch->action);
  EXPECT_TRUE(std::holds_alternative<orvel_api::mail::MailAction::Archive>(batch->action->v));
  using O = orvel_api::answer::MailBatchOutcome;
  rigs.hub.answer(sub.id, Answer(Answer::MailBatch{{O(O::Done{17}), O(O::Done{17}), O(O::NotFound{})}}));
  auto joined = pending.blocking_join();
  ASSERT_TRUE(joined);
  const json::Value& result = content(*joined);
  EXPECT_EQ(result.find("count")->as_unsigned(), 2u);
  EXPECT_EQ(json::to_text(*result.find("undo_id")), "17");
  EXPECT_EQ(json::to_text(*result.find("operation")), "17");
  EXPECT_EQ(json::to_text(*result.find("not_found")), R"(["c3"])");

  // Taking it back is one UndoMail of that number.
  auto back = rigs.start(kAgent, "undo", R"({"operation":17})");
  ASSERT_TRUE(rigs.hub.submitted(2));
  const auto undo = rigs.hub.submissions()[1];
  ASSERT_TRUE(std::holds_alternative<cmd::UndoMail>(undo.command.v));
  EXPECT_EQ(std::get<cmd::UndoMail>(undo.command.v).value, 17);
  rigs.hub.answer(undo.id, Answer(Answer::Undone{}));
  auto undone = back.blocking_join();
  ASSERT_TRUE(undone);
  EXPECT_TRUE(content(*undone).find("undone")->as_bool());
}

TEST(WriteTools, ActionsMapToMailActions) {
  struct Case {
    std::string_view action;
    std::string_view scope;
    std::string_view written;  // the MailAction as JSON, "null" for back to the inbox
  };
  const Case cases[] = {
      {"done", "@live", R"("Archive")"},
      {"inbox", "@live", "null"},
      {"read", "@live", R"({"Read":true})"},
      {"unread", "@live", R"({"Read":false})"},
      {"star", "@live", R"({"Star":true})"},
      {"unstar", "@live", R"({"Star":false})"},
      {"trash", "@live", R"("Trash")"},
      {"spam", "@live", R"({"Spam":true})"},
      {"not_spam", "@junk", R"({"Spam":false})"},
      {"untrash", "@trash", "null"},
      {"add_label", "@live", R"({"Label":{"apply":true,"collection":"work:L"}})"},
      {"remove_label", "@live", R"({"Label":{"apply":false,"collection":"work:L"}})"},
      {"move", "@live", R"({"Move":{"collection":"work:L"}})"},
  };
  Rigs rigs;
  std::size_t n = 0;
  for (const auto& c : cases) {
    const std::string args = std::string(R"({"conversations":["c1"],"label":"work:L","confirm":true,"action":")") +
                             std::string(c.action) + "\"}";
    auto pending = rigs.start(kAgent, "update_conversations", args);
    ASSERT_TRUE(rigs.hub.submitted(++n)) << c.action;
    const auto sub = rigs.hub.submissions()[n - 1];
    const auto& batch = std::get<cmd::SubmitMailBatch>(sub.command.v);
    EXPECT_EQ(batch.scope, c.scope) << c.action;
    EXPECT_EQ(batch.action ? json::to_text(json::to_value(*batch.action)) : std::string("null"), c.written)
        << c.action;
    using O = orvel_api::answer::MailBatchOutcome;
    rigs.hub.answer(sub.id, Answer(Answer::MailBatch{{O(O::Unchanged{})}}));
    auto joined = pending.blocking_join();
    ASSERT_TRUE(joined);
    EXPECT_EQ(content(*joined).find("count")->as_unsigned(), 0u);
  }
}

TEST(WriteTools, AQueryIsResolvedBeforeAnythingChanges) {
  Rigs rigs;
  auto hit = [](std::string account, std::string id, std::optional<std::string> address) {
    orvel_api::list::SearchHit h;
    h.row.key = orvel_api::list::Key(std::move(account), std::move(id));
    h.row.facts.subject = "Invoice";
    h.row.facts.sender = "Billing";
    h.row.facts.sender_address = std::move(address);
    return h;
  };
  // Scoped to one account: the other account's hit is left out, and the
  // next page is read until it runs out.
  auto pending = rigs.start(
      kAgent, "update_conversations",
      R"({"action":"read","query":"invoice","split":"important","account":"work","limit":5})");
  ASSERT_TRUE(rigs.hub.submitted(1));
  auto sub = rigs.hub.submissions()[0];
  const auto& first = std::get<cmd::SearchMail>(sub.command.v);
  EXPECT_EQ(first, (cmd::SearchMail{"invoice split:important", "@live", 200, std::nullopt}));
  orvel_api::list::SearchPage page;
  page.hits = {hit("work", "c1", "billing@example.org"), hit("home", "c2", std::nullopt)};
  page.next = "k1";
  rigs.hub.answer(sub.id, Answer(Answer::SearchPage{page}));
  ASSERT_TRUE(rigs.hub.submitted(2));
  sub = rigs.hub.submissions()[1];
  EXPECT_EQ(*std::get<cmd::SearchMail>(sub.command.v).after, "k1");
  page.hits = {hit("work", "c3", std::nullopt)};
  page.next.reset();
  rigs.hub.answer(sub.id, Answer(Answer::SearchPage{page}));
  ASSERT_TRUE(rigs.hub.submitted(3));
  sub = rigs.hub.submissions()[2];
  const auto& batch = std::get<cmd::SubmitMailBatch>(sub.command.v);
  EXPECT_EQ(batch.conversations, (std::vector<std::string>{"c1", "c3"}));
  using O = orvel_api::answer::MailBatchOutcome;
  rigs.hub.answer(sub.id, Answer(Answer::MailBatch{{O(O::Done{3}), O(O::Failed{orvel_api::fault::Fault(
                                                                       orvel_api::fault::Fault::Invalid{})})}}));
  auto joined = pending.blocking_join();
  ASSERT_TRUE(joined);
  const json::Value& result = content(*joined);
  EXPECT_EQ(result.find("count")->as_unsigned(), 1u);
  EXPECT_EQ(json::to_text(*result.find("failed")),
            R"([{"error":"Tovra couldn't do that with these arguments.","id":"thread:work:c3"}])");

  // A dry run of a query previews the search rows and changes nothing.
  auto preview = rigs.start(kAgent, "update_conversations", R"({"action":"trash","query":"invoice","dry_run":true})");
  ASSERT_TRUE(rigs.hub.submitted(4));
  sub = rigs.hub.submissions()[3];
  page.hits = {hit("work", "c1", "billing@example.org"), hit("home", "c2", std::nullopt)};
  rigs.hub.answer(sub.id, Answer(Answer::SearchPage{page}));
  auto previewed = preview.blocking_join();
  ASSERT_TRUE(previewed);
  EXPECT_EQ(json::to_text(content(*previewed)),
            R"({"action":"trash","count":2,"dry_run":true,"rows":[)"
            R"({"date":"1970-01-01T00:00:00Z","from":"billing@example.org","id":"thread:work:c1","subject":"Invoice"},)"
            R"({"date":"1970-01-01T00:00:00Z","from":null,"id":"thread:home:c2","subject":"Invoice"}]})");
  rigs.hub.settle();
  EXPECT_EQ(rigs.hub.submissions().size(), 4u);
}

TEST(WriteTools, DryRunOfIdsPreviewsThroughTheEngine) {
  Rigs rigs;
  auto pending =
      rigs.start(kAgent, "update_conversations", R"({"action":"trash","conversations":["c1"],"dry_run":true})");
  ASSERT_TRUE(rigs.hub.submitted(1));
  const auto sub = rigs.hub.submissions()[0];
  ASSERT_TRUE(std::get<cmd::SubmitMailBatch>(sub.command.v).preview);
  orvel_api::list::Summary s;
  s.key = orvel_api::list::Key("work", "c1");
  s.facts.subject = "Hi";
  s.facts.sender = "Bob";
  rigs.hub.answer(sub.id, Answer(Answer::MailBatchPreview{1, {s}}));
  auto joined = pending.blocking_join();
  ASSERT_TRUE(joined);
  EXPECT_EQ(json::to_text(content(*joined)),
            R"({"action":"trash","count":1,"dry_run":true,"rows":[{"date":"1970-01-01T00:00:00Z","from":"Bob",)"
            R"("id":"c1","subject":"Hi"}]})");
}

TEST(WriteTools, WriteThenSendThenTakeBack) {
  Rigs rigs;
  (void)rigs.agents->clients.seen("claude-code");
  ASSERT_TRUE(rigs.agents->clients.set("claude-code", Tier::Send, true));
  auto writing = rigs.start(kAgent, "write_draft",
                            R"({"account":"work","to":["bob@example.org"],"subject":"Hi","body":"Hello Bob"})");
  ASSERT_TRUE(rigs.hub.submitted(1));
  auto sub = rigs.hub.submissions()[0];
  const auto& begin = std::get<cmd::BeginDraft>(sub.command.v);
  EXPECT_EQ(begin.account, "work");
  EXPECT_EQ(begin.mode, orvel_mail::Mode::New);
  orvel_mail::Draft d;
  d.id = "8f0c2d5e-0000-4000-8000-000000000001";
  d.account = "work";
  d.revision = 1;
  rigs.hub.answer(sub.id, Answer(Answer::Draft{{d}}));
  ASSERT_TRUE(rigs.hub.submitted(2));
  sub = rigs.hub.submissions()[1];
  const auto& save = std::get<cmd::SaveDraft>(sub.command.v);
  EXPECT_EQ(save.id, d.id);
  EXPECT_EQ(save.revision, 1);
  EXPECT_EQ(save.fields.body, "Hello Bob");
  EXPECT_EQ(save.fields.to, (std::vector<std::string>{"bob@example.org"}));
  d.revision = 2;
  d.fields = save.fields;
  rigs.hub.answer(sub.id, Answer(Answer::Draft{{d}}));
  auto written = writing.blocking_join();
  ASSERT_TRUE(written);
  EXPECT_EQ(content(*written).find("draft")->as_string(), d.id);
  EXPECT_EQ(json::to_text(*content(*written).find("revision")), "2");

  auto sending = rigs.start(kAgent, "send_draft", R"({"draft":")" + d.id + R"(","revision":2})");
  ASSERT_TRUE(rigs.hub.submitted(3));
  sub = rigs.hub.submissions()[2];
  EXPECT_EQ(std::get<cmd::SendDraft>(sub.command.v), (cmd::SendDraft{d.id, 2}));
  orvel_api::mail::Outgoing o;
  o.id = 9;
  o.state = "held";
  o.due_ms = 0;
  o.draft.draft = d;
  rigs.hub.answer(sub.id, Answer(Answer::Submission{o}));
  auto gone = sending.blocking_join();
  ASSERT_TRUE(gone);
  EXPECT_EQ(json::to_text(content(*gone)),
            R"({"due_ms":0,"operation":9,"sends_at":"1970-01-01T00:00:00Z","state":"held","to":["bob@example.org"],)"
            R"("undo_id":9})");

  auto back = rigs.start(kAgent, "undo_send", R"({"operation":9})");
  ASSERT_TRUE(rigs.hub.submitted(4));
  sub = rigs.hub.submissions()[3];
  EXPECT_EQ(std::get<cmd::UndoSend>(sub.command.v).value, 9);
  rigs.hub.answer(sub.id, Answer(Answer::Draft{{d}}));
  auto undone = back.blocking_join();
  ASSERT_TRUE(undone);
  EXPECT_EQ(content(*undone).find("state")->as_string(), "draft");
  EXPECT_EQ(content(*undone).find("draft")->as_string(), d.id);
}

TEST(WriteTools, ChangingADraftKeepsItsQuote) {
  Rigs rigs;
  auto writing = rigs.start(kAgent, "write_draft", R"({"draft":"d1","revision":3,"body":"Thanks!"})");
  ASSERT_TRUE(rigs.hub.submitted(1));
  auto sub = rigs.hub.submissions()[0];
  EXPECT_EQ(std::get<cmd::GetDraft>(sub.command.v).value, "d1");
  orvel_mail::Draft d;
  d.id = "d1";
  d.revision = 3;
  d.fields.to = {"bob@example.org"};
  d.fields.subject = "Re: Hi";
  d.quote = "Bob wrote:\n> Hi";
  rigs.hub.answer(sub.id, Answer(Answer::Draft{{d}}));
  ASSERT_TRUE(rigs.hub.submitted(2));
  sub = rigs.hub.submissions()[1];
  const auto& save = std::get<cmd::SaveDraft>(sub.command.v);
  EXPECT_EQ(save.revision, 3);
  EXPECT_EQ(save.fields.body, "Thanks!\n\nBob wrote:\n> Hi");
  EXPECT_EQ(save.fields.subject, "Re: Hi");
  rigs.hub.answer(sub.id, orvel_core::Err(orvel_api::fault::Fault(orvel_api::fault::Fault::Invalid{})));
  auto joined = writing.blocking_join();
  ASSERT_TRUE(joined);
  EXPECT_EQ(refusal_text(*joined), "Tovra couldn't do that with these arguments.");
}

}  // namespace
}  // namespace orvel_server::agents::writes
