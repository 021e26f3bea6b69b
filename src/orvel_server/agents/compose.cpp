#include "orvel_server/agents/compose.hpp"

#include "orvel_api/bytes.hpp"
#include "orvel_core/json/json.hpp"
#include "orvel_text/utf8.hpp"
#include "orvel_server/agents/agent_files.hpp"
#include "orvel_server/agents/agents.hpp"
#include "orvel_server/agents/controls.hpp"
#include "orvel_server/agents/ask.hpp"
#include "orvel_server/agents/call.hpp"
#include "orvel_server/agents/writes.hpp"
#include "orvel_server/http/served.hpp"
#include "orvel_server/hub/hub.hpp"

namespace orvel_server::agents::compose {

namespace json = orvel_core::json;
namespace cmd = orvel_api::command;
namespace fs = std::filesystem;
using orvel_api::answer::Answer;
using orvel_core::Err;

namespace {

constexpr std::string_view kUnreadable = "Tovra couldn't read the engine's answer.";

struct Named {
  std::string_view name;
  Tool::Number number;
};
constexpr Named kTools[] = {{"send_email", Tool::SendEmail},
                            {"attach_bytes", Tool::AttachBytes},
                            {"attach_file", Tool::AttachFile},
                            {"discard_draft", Tool::DiscardDraft}};

#define ORVEL_ADDRESSES(description) \
  R"({"type":"array","maxItems":100,"items":{"type":"string","minLength":1,"maxLength":320},"description":")" description R"("})"
#define ORVEL_DRAFT R"({"type":"string","minLength":1,"maxLength":64,"description":"A draft id from write_draft or list_drafts."})"
#define ORVEL_FILE_NAME(description) \
  R"({"type":"string","minLength":1,"maxLength":255,"description":")" description R"("})"
#define ORVEL_MIME(description) \
  R"({"type":"string","minLength":3,"maxLength":255,"description":")" description R"("})"

constexpr Tier S = Tier::Send, O = Tier::Organize;

constexpr controls::Row kRows[] = {
    {"Mail", "send_email", S, false,
     R"({"to":)" ORVEL_ADDRESSES("The To addresses.") R"(,"cc":)" ORVEL_ADDRESSES("The Cc addresses.")
     R"(,"bcc":)" ORVEL_ADDRESSES("The Bcc addresses.")
     R"(,"subject":{"type":"string","maxLength":2048,"description":"The subject line."},)"
     R"("body":{"type":"string","maxLength":200000,"description":"The words of the message, as plain text. A reply's quoted original is added by Tovra."},)"
     R"("reply_to":{"type":"string","minLength":1,"description":"A message id from read_conversation to reply to, reply all to or forward."},)"
     R"("mode":{"type":"string","enum":["reply","reply_all","forward"],"description":"Only with reply_to; reply by default."},)"
     R"("account":{"type":"string","minLength":1,"description":"The account to send from; by default the reply's own account, else an account that can send."},)"
     R"("from":{"type":"string","minLength":1,"description":"An address of that account to send from."}})",
     "body",
     "Writes a message and sends it, as write_draft and then send_draft do: it is held for about ten seconds "
     "before it goes, during which undo_send takes it back to a draft. It only works when the person allowed "
     "sending for this agent."},
    {"Mail", "attach_bytes", O, false,
     R"({"draft":)" ORVEL_DRAFT R"(,"name":)" ORVEL_FILE_NAME("The file's name as the recipients see it.")
     R"(,"mime":)" ORVEL_MIME("The file's type, such as text/csv; application/octet-stream when left out.")
     R"(,"bytes":{"type":"string","contentEncoding":"base64","description":"The file's bytes in standard base64."}})",
     "draft name bytes", "Attaches a file given as base64 to a draft, and answers the draft with its new revision."},
    {"Mail", "attach_file", O, false,
     R"({"draft":)" ORVEL_DRAFT
     R"(,"path":{"type":"string","minLength":1,"maxLength":1024,"description":"The file's path inside Tovra's agent files folder, relative to it."})"
     R"(,"name":)" ORVEL_FILE_NAME("The name the recipients see; the file's own when left out.")
     R"(,"mime":)" ORVEL_MIME("The file's type; chosen from the name when left out.") "}",
     "draft path",
     "Attaches a file from Tovra's agent files folder (where save_attachments and save_message_eml put files) to a "
     "draft. Only files inside that folder can be attached."},
    {"Mail", "discard_draft", O, true,
     R"({"draft":)" ORVEL_DRAFT R"(,"revision":{"type":"integer","minimum":1,"description":"The draft's current revision."}})",
     "draft revision", "Discards a draft at its current revision; it leaves Drafts here and on the server."},
};

#undef ORVEL_ADDRESSES
#undef ORVEL_DRAFT
#undef ORVEL_FILE_NAME
#undef ORVEL_MIME

using controls::text_of;

using controls::optional_text;

json::Value attached(const Answer::Attached& a) {
  const auto& d = a.draft.draft;
  return json::Value(json::Object{{"draft", json::Value(d.id)},
                                  {"revision", json::Value(d.revision)},
                                  {"attachment", json::Value(json::Object{{"id", json::Value(a.attachment.id)},
                                                                          {"name", json::Value(a.attachment.name)},
                                                                          {"mime", json::Value(a.attachment.mime)},
                                                                          {"size", json::Value(a.attachment.size)}})}});
}

// An attach command answered with the attachment and the draft.
boost::asio::awaitable<tools::CallResult> attach(const http::Served& served, cmd::Command command) {
  auto answer = co_await request(served, std::move(command));
  if (!answer) co_return std::move(answer).error();
  if (const auto* a = std::get_if<Answer::Attached>(&answer->v)) co_return tools::ok(attached(*a));
  if (const auto* d = std::get_if<Answer::Draft>(&answer->v))
    co_return tools::ok(json::Value(json::Object{{"draft", json::Value(d->value.draft.id)},
                                                 {"revision", json::Value(d->value.draft.revision)}}));
  co_return tools::refusal(kUnreadable);
}

boost::asio::awaitable<tools::CallResult> send_email(std::shared_ptr<const http::Served> served,
                                                     json::Value arguments) {
  bool addressed = optional_text(arguments, "reply_to").has_value();
  for (std::string_view list : {"to", "cc", "bcc"})
    if (const json::Value* m = arguments.find(list); m != nullptr && m->is_array() && !m->as_array().empty())
      addressed = true;
  if (!addressed) co_return tools::refusal("send_email needs an address in to, cc or bcc, or a reply_to.");
  // The message is written exactly as write_draft writes a draft.
  auto written = co_await writes::write_draft(served, std::move(arguments));
  if (!written) co_return written;
  const json::Value* error = written->find("isError");
  if (error != nullptr && error->is_bool() && error->as_bool()) co_return written;
  const json::Value* draft = written->find("structuredContent");
  const json::Value* id = draft != nullptr ? draft->find("draft") : nullptr;
  const json::Value* revision = draft != nullptr ? draft->find("revision") : nullptr;
  if (id == nullptr || !id->is_string() || revision == nullptr) co_return tools::refusal(kUnreadable);
  const std::int64_t at = revision->is_signed()     ? revision->as_signed()
                          : revision->is_unsigned() ? static_cast<std::int64_t>(revision->as_unsigned())
                                                    : 0;
  const std::string draft_id(id->as_string());
  cmd::Command send(cmd::SendDraft{draft_id, at});
  auto answer = co_await request(*served, std::move(send));
  // What was written stays a draft the person can find and send.
  const std::string kept = " The message was kept as the draft " + draft_id + ".";
  if (!answer) {
    const json::Value* content = answer.error().find("content");
    const json::Value* text = content != nullptr && content->is_array() && !content->as_array().empty()
                                  ? content->as_array().begin()->find("text")
                                  : nullptr;
    co_return tools::refusal((text != nullptr && text->is_string() ? std::string(text->as_string())
                                                                   : std::string(kUnreadable)) +
                             kept);
  }
  const auto* submission = std::get_if<Answer::Submission>(&answer->v);
  if (submission == nullptr) co_return tools::refusal(std::string(kUnreadable) + kept);
  co_return tools::ok(controls::with(writes::sent(submission->value), "draft", json::Value(draft_id)));
}

boost::asio::awaitable<tools::CallResult> attach_bytes(const http::Served& served, const json::Value& arguments) {
  const std::string mime = optional_text(arguments, "mime").value_or("application/octet-stream");
  // Canonical standard base64 only, as the command's own reader takes it.
  auto bytes = orvel_api::bytes::decode(text_of(arguments, "bytes"));
  if (!bytes) co_return tools::refusal("bytes must be the file's bytes in standard base64.");
  cmd::Command command(cmd::AttachBytes{text_of(arguments, "draft"), text_of(arguments, "name"), mime,
                                        orvel_api::bytes::Bytes(std::move(*bytes)), std::nullopt});
  co_return co_await attach(served, std::move(command));
}

boost::asio::awaitable<tools::CallResult> attach_file(const http::Served& served, const fs::path& profile,
                                                      const json::Value& arguments) {
  auto finding = agent_files::find(profile, text_of(arguments, "path"), agent_files::Named::File);
  const orvel_core::Result<fs::path, std::string> file = co_await std::move(finding);
  if (!file) co_return tools::refusal(file.error());
  std::string path;
  orvel_text::append_lossy_utf8(path, file->native());
  if (path != file->native()) co_return tools::refusal("Tovra can only attach files whose path is UTF-8 text.");
  std::string name = optional_text(arguments, "name").value_or("");
  if (name.empty()) orvel_text::append_lossy_utf8(name, file->filename().native());
  cmd::Command command(cmd::AttachFile{text_of(arguments, "draft"), path, name, optional_text(arguments, "mime")});
  co_return co_await attach(served, std::move(command));
}

boost::asio::awaitable<tools::CallResult> discard_draft(const http::Served& served, const json::Value& arguments) {
  const std::string draft = text_of(arguments, "draft");
  const json::Value* r = arguments.find("revision");
  const std::int64_t revision = r != nullptr && r->is_unsigned() ? static_cast<std::int64_t>(r->as_unsigned()) : 0;
  cmd::Command command(cmd::DiscardDraft{draft, revision});
  auto answer = co_await request(served, std::move(command));
  if (!answer) co_return std::move(answer).error();
  co_return tools::ok(json::Value(json::Object{{"draft", json::Value(draft)}, {"discarded", json::Value(true)}}));
}

}  // namespace

std::vector<catalog::Spec> commands() { return controls::rows(kRows); }

boost::asio::awaitable<orvel_core::Result<orvel_api::answer::Answer, orvel_core::json::Value>> request(
    const http::Served& served, orvel_api::command::Command command) {
  auto answer = co_await ask(*served.hub, std::move(command));
  if (!answer) co_return orvel_core::Err(tools::refusal(tools::fault_words(answer.error())));
  co_return std::move(*answer);
}

std::vector<std::string> reply_parent(const std::vector<orvel_api::mail::BoxInfo>& boxes, std::string_view account) {
  std::vector<std::string> out;
  for (const auto& b : boxes)
    if (b.account == account && b.role == "drafts") out.push_back(b.id);
  return out;
}

std::optional<Tool::Number> Tool::of(std::string_view name) {
  for (const auto& t : kTools)
    if (t.name == name) return t.number;
  return std::nullopt;
}

boost::asio::awaitable<tools::CallResult> Tool::run(Number number, std::shared_ptr<const http::Served> served,
                                                    std::shared_ptr<Agents> agents, tools::Caller,
                                                    json::Value arguments) {
  switch (number) {
    case SendEmail: co_return co_await send_email(std::move(served), std::move(arguments));
    case AttachBytes: co_return co_await attach_bytes(*served, arguments);
    case AttachFile: co_return co_await attach_file(*served, agents->profile, arguments);
    case DiscardDraft: co_return co_await discard_draft(*served, arguments);
  }
  co_return tools::refusal(kUnreadable);
}

}  // namespace orvel_server::agents::compose
