// The message and compose controls, called the way an agent calls them:
// through the tool dispatcher and the call frame, against a scripted engine.

#include "orvel_server/agents/messages.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <thread>

#include "orvel_core/json/json.hpp"
#include "orvel_server/agents/agent_files.hpp"
#include "orvel_server/agents/agents.hpp"
#include "orvel_server/agents/compose.hpp"
#include "orvel_server/http/served_testing.hpp"
#include "orvel_server/hub/hub_testing.hpp"

namespace orvel_server::agents {
namespace {

namespace json = orvel_core::json;
namespace cmd = orvel_api::command;
namespace fs = std::filesystem;
using orvel_api::answer::Answer;
using orvel_core::Err;
using Fault = orvel_api::fault::Fault;

const tools::Caller kSender{"claude-code", "Claude Code"};
const tools::Caller kReader{"zed", "Zed"};

// What the engine answers to the n-th command, after the check of it.
using Step = std::function<hub::AnswerResult(const cmd::Command&)>;

struct Rigs {
  hub::testing::Rig hub;
  http::testing::ServedRig front;
  fs::path profile = front.dir.path() / "profile";
  fs::path files = agent_files::folder(profile);
  std::shared_ptr<Agents> agents;

  Rigs() {
    front.served->hub = std::make_shared<hub::Hub>(*hub.hub);
    fs::create_directories(profile);
    agents = Agents::make(profile);
    (void)agents->clients.seen("claude-code");
    (void)agents->clients.seen("zed");
    EXPECT_TRUE(agents->clients.set("claude-code", Tier::Send, true));
  }

  // The tool's result as text: its structured content, "refusal: " and its
  // text, or "call failure: " and the message.
  std::string call(const tools::Caller& caller, std::string_view name, std::string_view arguments,
                   std::vector<Step> steps = {}) {
    std::shared_ptr<const http::Served> served = front.served;
    const std::string tool(name);
    const json::Value args = *json::parse(arguments);
    const std::size_t before = hub.submissions().size();
    auto pending = hub.rt->spawn(tools::call(served, agents, caller, tool, args));
    for (std::size_t i = 0; i < steps.size(); ++i) {
      if (!hub.submitted(before + i + 1)) return "(no command " + std::to_string(i) + ")";
      const auto s = hub.submissions()[before + i];
      hub.answer(s.id, steps[i](s.command));
    }
    auto joined = pending.blocking_join();
    if (!joined) return "(failed)";
    if (hub.submissions().size() != before + steps.size()) return "(more commands than scripted)";
    const auto& r = *joined;
    if (!r) return "call failure: " + r.error().message;
    if (r->find("isError")->as_bool())
      return "refusal: " + std::string(r->find("content")->as_array().begin()->find("text")->as_string());
    return json::to_text(*r->find("structuredContent"));
  }
};

orvel_mail::Draft draft(std::string id, std::int64_t revision) {
  orvel_mail::Draft d;
  d.id = std::move(id);
  d.account = "work";
  d.revision = revision;
  return d;
}

orvel_api::reader::ReaderMessage message(std::string id, std::string text) {
  orvel_api::reader::ReaderMessage m;
  m.header.id = std::move(id);
  m.header.text = std::move(text);
  m.header.date = 1'767'225'600'000;
  m.header.from.name = "Ann";
  m.header.from.address = "ann@example.com";
  m.content = orvel_api::reader::ContentState::Loaded{};
  return m;
}

// A reader page of the conversation, with older messages before it when
// `earlier`.
Answer page(std::vector<orvel_api::reader::ReaderMessage> messages, bool earlier) {
  orvel_api::reader::ReaderPage p;
  p.key = orvel_api::list::Key("work", "T1");
  p.title = "Plans";
  p.messages = std::move(messages);
  if (earlier) p.earlier = p.messages.front().header.id;
  return Answer(Answer::Reader{std::move(p)});
}

TEST(MessageControls, ReadMessageLooksBackPageByPage) {
  Rigs r;
  const std::string got = r.call(
      kReader, "read_message", R"({"conversation":"thread:work:T1","message":"m1","max_chars":200})",
      {[](const cmd::Command& c) {
         const auto* tail = std::get_if<cmd::ReaderTail>(&c.v);
         EXPECT_TRUE(tail && tail->key == orvel_api::list::Key("work", "T1"));
         return Answer(page({message("m2", "later")}, true));
       },
       [](const cmd::Command& c) {
         const auto* earlier = std::get_if<cmd::ReaderEarlier>(&c.v);
         EXPECT_TRUE(earlier && earlier->before == "m2");
         auto m = message("m1", std::string(300, 'x'));
         orvel_api::mail::FileInfo f;
         f.id = "2";
         f.name = "plan.pdf";
         f.mime = "application/pdf";
         f.size = 10;
         m.header.attachments.push_back(f);
         return Answer(page({m}, false));
       }});
  auto v = json::parse(got);
  ASSERT_TRUE(v) << got;
  EXPECT_EQ(v->find("message")->as_string(), "m1");
  EXPECT_EQ(v->find("subject")->as_string(), "Plans");
  EXPECT_EQ(v->find("conversation")->as_string(), "thread:work:T1");
  EXPECT_EQ(v->find("text")->as_string(), std::string(200, 'x'));
  EXPECT_TRUE(v->find("text_cut")->as_bool());
  EXPECT_EQ(v->find("date")->as_string(), "2026-01-01T00:00:00Z");
  EXPECT_EQ(json::to_text(*v->find("attachments")),
            R"([{"mime":"application/pdf","name":"plan.pdf","part":"2","size":10}])");
  // A message on no page.
  EXPECT_EQ(r.call(kReader, "read_message", R"({"account":"work","conversation":"T1","message":"m9"})",
                   {[](const cmd::Command& c) {
                     EXPECT_TRUE(std::holds_alternative<cmd::ReaderTail>(c.v));
                     return Answer(page({message("m2", "later")}, false));
                   }}),
            "refusal: No message with that id in this conversation. Use a message id from read_conversation.");
}

TEST(MessageControls, LinksOfTheHtmlBody) {
  Rigs r;
  const std::string got =
      r.call(kReader, "list_message_links", R"({"conversation":"thread:work:T1","message":"m1"})",
             {[](const cmd::Command&) { return Answer(page({message("m1", "see https://plain.example/")}, false)); },
              [](const cmd::Command& c) {
                EXPECT_TRUE(std::holds_alternative<cmd::RichBody>(c.v));
                orvel_api::mail::HtmlBody body;
                body.html = R"(<p><a href="https://example.com/a">a</a> <a href="mailto:bo@example.com">bo</a></p>)";
                return Answer(Answer::RichBody{body});
              }});
  EXPECT_EQ(got,
            R"({"conversation":"thread:work:T1","links":["https://example.com/a","mailto:bo@example.com"],)"
            R"("message":"m1","truncated":false})");
}

TEST(MessageControls, SavesGoIntoTheAgentFilesFolderOnly) {
  Rigs r;
  // A folder that leads out of the agents' folder is refused before the
  // engine is asked anything.
  EXPECT_EQ(r.call(kReader, "save_message_eml",
                   R"({"conversation":"thread:work:T1","message":"m1","folder":"../elsewhere"})")
                .rfind("refusal: Name a path inside Tovra's agent files folder", 0),
            0u);
  const std::string saved = r.call(
      kReader, "save_message_eml", R"({"conversation":"thread:work:T1","message":"m1","folder":"mail"})",
      {[&](const cmd::Command& c) {
        const auto* e = std::get_if<cmd::ExportMessages>(&c.v);
        EXPECT_TRUE(e != nullptr);
        if (e == nullptr) return hub::AnswerResult(Err(Fault(Fault::Invalid{})));
        EXPECT_EQ(e->message, std::optional<std::string>("m1"));
        EXPECT_EQ(fs::path(e->dir), fs::canonical(r.files / "mail"));
        return hub::AnswerResult(
            Answer(Answer::Files{{orvel_api::path::Path{fs::path(e->dir) / "Plans 2026-01-01.eml"}}}));
      }});
  auto v = json::parse(saved);
  ASSERT_TRUE(v) << saved;
  EXPECT_EQ(v->find("files")->as_array().size(), 1u);

  const std::string files = r.call(
      kReader, "save_attachments", R"({"conversation":"thread:work:T1","message":"m1"})",
      {[](const cmd::Command&) {
         auto m = message("m1", "");
         for (auto [id, name, in] : {std::tuple{"2", "plan.pdf", false}, std::tuple{"3", "logo.png", true}}) {
           orvel_api::mail::FileInfo f;
           f.id = id;
           f.name = name;
           f.inline_ = in;
           m.header.attachments.push_back(f);
         }
         return Answer(page({m}, false));
       },
       [&](const cmd::Command& c) {
         const auto* s = std::get_if<cmd::SaveAttachment>(&c.v);
         EXPECT_TRUE(s != nullptr);
         if (s == nullptr) return hub::AnswerResult(Err(Fault(Fault::Invalid{})));
         EXPECT_EQ(s->part, "2");
         EXPECT_EQ(fs::path(s->to), fs::canonical(r.files) / "plan.pdf");
         EXPECT_FALSE(s->overwrite);
         return hub::AnswerResult(Answer(Answer::Attachment{}));
       }});
  v = json::parse(files);
  ASSERT_TRUE(v) << files;
  ASSERT_EQ(v->find("saved")->as_array().size(), 1u);  // the inline picture is left out
  EXPECT_EQ(v->find("failed"), nullptr);
  EXPECT_EQ(r.call(kReader, "save_attachments", R"({"conversation":"thread:work:T1","message":"m1","parts":["9"]})",
                   {[](const cmd::Command&) { return Answer(page({message("m1", "")}, false)); }}),
            "refusal: The message has no file with the part id 9. Use a part from read_message.");
}

TEST(MessageControls, IdentitiesAndSendStatus) {
  Rigs r;
  const std::string identities = r.call(kReader, "list_identities", R"({"account":"work"})", {[](const cmd::Command&) {
    orvel_api::accounts::DirectoryPage p;
    p.accounts.resize(2);
    p.accounts[0].info.id = "home";
    p.accounts[1].info.id = "work";
    p.accounts[1].info.name = "Work";
    p.accounts[1].rights.can_send = true;
    orvel_source::SendAs s;
    s.address = "ann@work.example";
    s.name = "Ann";
    s.default_ = true;
    s.verified = true;
    s.signature = "secret words";
    p.accounts[1].identities.push_back(s);
    return Answer(Answer::Directory{p});
  }});
  EXPECT_EQ(identities,
            R"({"accounts":[{"account":"work","can_send":true,"identities":[{"address":"ann@work.example",)"
            R"("default":true,"name":"Ann","usable":true,"verified":true}],"name":"Work"}]})");
  const std::string status = r.call(kReader, "send_status", R"({"operation":7})", {[](const cmd::Command& c) {
    const auto* o = std::get_if<cmd::Outgoing>(&c.v);
    EXPECT_TRUE(o && o->value == 7);
    orvel_api::mail::Outgoing out;
    out.id = 7;
    out.account = "work";
    out.state = "sent";
    return Answer(Answer::Submission{out});
  }});
  EXPECT_EQ(status, R"({"account":"work","operation":7,"state":"sent","undo_id":7})");
  EXPECT_EQ(r.call(kReader, "send_status", R"({"operation":0})"),
            "call failure: Invalid arguments for send_status; see its input schema.");
}

TEST(ComposeControls, SendEmailWritesThenSends) {
  Rigs r;
  // Without the send right nothing is written.
  EXPECT_EQ(r.call(kReader, "send_email", R"({"to":["bo@example.com"],"body":"Hi","account":"work"})"),
            "refusal: Sending is off for Zed on this computer. The person can allow it with \"orvelctl agents allow "
            "CLIENT send\".");
  EXPECT_EQ(r.call(kSender, "send_email", R"({"body":"Hi","account":"work"})"),
            "refusal: send_email needs an address in to, cc or bcc, or a reply_to.");
  const std::vector<Step> sent = {
      [](const cmd::Command& c) {
        EXPECT_TRUE(std::holds_alternative<cmd::BeginDraft>(c.v));
        return Answer(Answer::Draft{{draft("d1", 1)}});
      },
      [](const cmd::Command& c) {
        const auto* save = std::get_if<cmd::SaveDraft>(&c.v);
        EXPECT_TRUE(save && save->fields.to == std::vector<std::string>{"bo@example.com"} && save->fields.body == "Hi");
        auto d = draft("d1", 2);
        d.fields.to = {"bo@example.com"};
        return Answer(Answer::Draft{{d}});
      },
      [](const cmd::Command& c) {
        const auto* send = std::get_if<cmd::SendDraft>(&c.v);
        EXPECT_TRUE(send && send->id == "d1" && send->revision == 2);
        orvel_api::mail::Outgoing out;
        out.id = 41;
        out.state = "held";
        out.due_ms = 1'767'225'610'000;
        out.draft.draft.fields.to = {"bo@example.com"};
        return Answer(Answer::Submission{out});
      }};
  EXPECT_EQ(r.call(kSender, "send_email", R"({"to":["bo@example.com"],"body":"Hi","account":"work"})", sent),
            R"({"draft":"d1","due_ms":1767225610000,"operation":41,"sends_at":"2026-01-01T00:00:10Z",)"
            R"("state":"held","to":["bo@example.com"],"undo_id":41})");
  // A send the engine refuses leaves the written draft, and says so.
  std::vector<Step> refused(sent.begin(), sent.end() - 1);
  refused.push_back([](const cmd::Command&) { return hub::AnswerResult(Err(Fault(Fault::Invalid{}))); });
  EXPECT_EQ(r.call(kSender, "send_email", R"({"to":["bo@example.com"],"body":"Hi","account":"work"})", refused),
            "refusal: Tovra couldn't do that with these arguments. The message was kept as the draft d1.");
}

TEST(ComposeControls, AttachDiscard) {
  Rigs r;
  fs::create_directories(r.files / "in");
  std::ofstream(r.files / "in" / "notes.txt") << "notes";
  std::ofstream(r.front.dir.path() / "secret.txt") << "no";
  fs::create_symlink(r.front.dir.path() / "secret.txt", r.files / "leak.txt");
  // Paths that lead outside are refused before the engine is asked.
  for (std::string_view path : {"/etc/passwd", "../profile/x", "leak.txt"}) {
    SCOPED_TRACE(path);
    const std::string got = r.call(kReader, "attach_file", R"({"draft":"d1","path":")" + std::string(path) + "\"}");
    EXPECT_EQ(got.rfind("refusal: ", 0), 0u) << got;
  }
  auto attached = [](const orvel_mail::DraftAttachment& a) {
    Answer::Attached out;
    out.attachment = a;
    out.draft.draft = draft("d1", 3);
    return Answer(out);
  };
  const std::string file = r.call(kReader, "attach_file", R"({"draft":"d1","path":"in/notes.txt","mime":"text/plain"})",
                                  {[&](const cmd::Command& c) {
                                    const auto* f = std::get_if<cmd::AttachFile>(&c.v);
                                    EXPECT_TRUE(f != nullptr);
                                    orvel_mail::DraftAttachment a;
                                    if (f != nullptr) {
                                      EXPECT_EQ(fs::path(f->path), fs::canonical(r.files / "in" / "notes.txt"));
                                      EXPECT_EQ(f->name, "notes.txt");
                                      EXPECT_EQ(f->mime, std::optional<std::string>("text/plain"));
                                      a.id = "a1";
                                      a.name = f->name;
                                      a.mime = "text/plain";
                                      a.size = 5;
                                    }
                                    return attached(a);
                                  }});
  EXPECT_EQ(file, R"({"attachment":{"id":"a1","mime":"text/plain","name":"notes.txt","size":5},"draft":"d1","revision":3})");

  EXPECT_EQ(r.call(kReader, "attach_bytes", R"({"draft":"d1","name":"a.txt","bytes":"not base64!"})"),
            "refusal: bytes must be the file's bytes in standard base64.");
  const std::string bytes = r.call(kReader, "attach_bytes", R"({"draft":"d1","name":"a.txt","bytes":"aGk="})",
                                   {[&](const cmd::Command& c) {
                                     const auto* b = std::get_if<cmd::AttachBytes>(&c.v);
                                     EXPECT_TRUE(b && b->mime == "application/octet-stream" && b->bytes.size() == 2);
                                     orvel_mail::DraftAttachment a;
                                     a.id = "a2";
                                     a.name = "a.txt";
                                     return attached(a);
                                   }});
  EXPECT_NE(bytes.find(R"("id":"a2")"), std::string::npos) << bytes;

  EXPECT_EQ(r.call(kReader, "discard_draft", R"({"draft":"d1","revision":3})"),
            "refusal: Set confirm to true to make this change. Nothing was changed.");
  EXPECT_EQ(r.call(kReader, "discard_draft", R"({"draft":"d1","revision":3,"confirm":true})",
                   {[](const cmd::Command& c) {
                     const auto* d = std::get_if<cmd::DiscardDraft>(&c.v);
                     EXPECT_TRUE(d && d->id == "d1" && d->revision == 3);
                     return Answer(Answer::Removed{});
                   }}),
            R"({"discarded":true,"draft":"d1"})");
}

}  // namespace
}  // namespace orvel_server::agents
