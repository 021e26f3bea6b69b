#include "orvel_server/agents/messages.hpp"

#include <algorithm>

#include "orvel_api/answer/answer.hpp"
#include "orvel_api/command/command.hpp"
#include "orvel_core/json/json.hpp"
#include "orvel_mail/links.hpp"
#include "orvel_mail/safe_filename.hpp"
#include "orvel_text/utf8.hpp"
#include "orvel_server/agents/agent_files.hpp"
#include "orvel_server/agents/compose.hpp"
#include "orvel_server/agents/controls.hpp"
#include "orvel_server/agents/reading.hpp"
#include "orvel_server/agents/tiers.hpp"
#include "orvel_server/agents/writes.hpp"
#include "orvel_server/http/served.hpp"

namespace orvel_server::agents::messages {

namespace json = orvel_core::json;
namespace cmd = orvel_api::command;
namespace fs = std::filesystem;
using orvel_api::answer::Answer;
using orvel_core::Err;

namespace {

constexpr std::string_view kNoMessage =
    "No message with that id in this conversation. Use a message id from read_conversation.";
constexpr std::string_view kUnreadable = "Tovra couldn't read the engine's answer.";
// How far back a message is looked for: pages of the conversation's reader.
constexpr int kMostPages = 50;

struct Named {
  std::string_view name;
  MailTool::Number number;
};
constexpr Named kTools[] = {
    {"read_message", MailTool::ReadMessage},       {"list_message_links", MailTool::ListMessageLinks},
    {"save_message_eml", MailTool::SaveMessageEml}, {"save_attachments", MailTool::SaveAttachments},
    {"list_identities", MailTool::ListIdentities}, {"send_status", MailTool::SendStatus},
};

using controls::text_of;

std::string path_text(const fs::path& path) {
  std::string out;
  orvel_text::append_lossy_utf8(out, path.native());
  return out;
}

// The text of a refusal result.
std::string refusal_text(const json::Value& refusal) {
  const json::Value* content = refusal.find("content");
  if (content == nullptr || !content->is_array() || content->as_array().empty()) return std::string(kUnreadable);
  const json::Value* text = content->as_array().begin()->find("text");
  return text != nullptr && text->is_string() ? std::string(text->as_string()) : std::string(kUnreadable);
}

json::Value person(const orvel_api::mail::Person& p) {
  return json::Value(json::Object{{"address", p.address ? json::Value(*p.address) : json::Value()},
                                  {"name", json::Value(p.name)}});
}

// The first max_chars characters of a text, and whether it was cut.
std::pair<std::string, bool> cut(std::string_view text, std::size_t max_chars) {
  std::size_t i = 0, n = 0;
  while (i < text.size() && n < max_chars) {
    const auto b = static_cast<unsigned char>(text[i]);
    const std::size_t len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 1;
    i = std::min(text.size(), i + len);
    ++n;
  }
  return {std::string(text.substr(0, i)), i < text.size()};
}

// One message of a conversation as its reader pages hold it, with the
// conversation's title; the message is looked for from the newest page back.
struct Found {
  orvel_api::reader::ReaderMessage message;
  std::string title;
};

boost::asio::awaitable<orvel_core::Result<Found, json::Value>> find_message(const http::Served& served,
                                                                           const orvel_api::list::Key& key,
                                                                           const std::string& message) {
  cmd::Command first(cmd::ReaderTail{key});
  auto answer = co_await compose::request(served, std::move(first));
  for (int page = 0; page < kMostPages; ++page) {
    if (!answer) co_return Err(tools::refusal(kNoMessage));
    const auto* reader = std::get_if<Answer::Reader>(&answer->v);
    if (reader == nullptr) co_return Err(tools::refusal(kUnreadable));
    for (const auto& m : reader->value.messages)
      if (m.header.id == message) co_return Found{m, reader->value.title};
    if (!reader->value.earlier || reader->value.messages.empty()) break;
    cmd::Command earlier(cmd::ReaderEarlier{key, reader->value.messages.front().header.id});
    answer = co_await compose::request(served, std::move(earlier));
  }
  co_return Err(tools::refusal(kNoMessage));
}

// The message, its body fetched from the provider first when it is not
// stored yet.
boost::asio::awaitable<orvel_core::Result<Found, json::Value>> loaded_message(const http::Served& served,
                                                                             const orvel_api::list::Key& key,
                                                                             const std::string& message) {
  auto found = co_await find_message(served, key, message);
  if (!found) co_return found;
  const bool loaded = std::holds_alternative<orvel_api::reader::ContentState::Loaded>(found->message.content.v);
  if (loaded || !found->message.header.fetchable) co_return found;
  cmd::Command hydrate(cmd::Hydrate{key, message});
  (void)co_await compose::request(served, std::move(hydrate));
  auto again = co_await find_message(served, key, message);
  if (again) co_return again;
  co_return found;
}

json::Value files_of(const orvel_api::mail::Header& header) {
  json::Array files;
  for (const auto& f : header.attachments)
    files.push_back(json::Value(json::Object{{"part", json::Value(f.id)},
                                             {"name", json::Value(f.name)},
                                             {"mime", json::Value(f.mime)},
                                             {"size", json::Value(f.size)}}));
  return json::Value(files);
}

std::uint64_t max_chars_of(const json::Value& arguments) {
  const json::Value* m = arguments.is_object() ? arguments.find("max_chars") : nullptr;
  return m != nullptr && m->is_unsigned() ? m->as_unsigned() : 20000;
}

boost::asio::awaitable<tools::CallResult> read_message(const http::Served& served, const json::Value& arguments) {
  const auto key = key_of(arguments);
  const std::string message = text_of(arguments, "message");
  auto found = co_await loaded_message(served, key, message);
  if (!found) co_return std::move(found).error();
  const auto& h = found->message.header;
  json::Array to, cc;
  for (const auto& p : h.to) to.push_back(person(p));
  for (const auto& p : h.cc) cc.push_back(person(p));
  auto [text, clipped] = cut(h.text.value_or(""), max_chars_of(arguments));
  co_return tools::ok(json::Value(json::Object{{"conversation", json::Value(key.row_key())},
                                               {"message", json::Value(h.id)},
                                               {"subject", json::Value(found->title)},
                                               {"from", person(h.from)},
                                               {"to", json::Value(to)},
                                               {"cc", json::Value(cc)},
                                               {"date", json::Value(tools::iso(h.date))},
                                               {"unread", json::Value(h.unread)},
                                               {"text", json::Value(text)},
                                               {"text_cut", json::Value(clipped || h.clipped)},
                                               {"attachments", files_of(h)}}));
}

boost::asio::awaitable<tools::CallResult> list_links(const http::Served& served, const json::Value& arguments) {
  const auto key = key_of(arguments);
  const std::string message = text_of(arguments, "message");
  auto found = co_await loaded_message(served, key, message);
  if (!found) co_return std::move(found).error();
  std::optional<std::string> html;
  cmd::Command rich(cmd::RichBody{key, message, false});
  if (auto body = co_await compose::request(served, std::move(rich)); body) {
    if (const auto* r = std::get_if<Answer::RichBody>(&body->v); r != nullptr && r->value) html = r->value->html;
  }
  const auto links = orvel_mail::links::destinations(html, found->message.header.text.value_or(""));
  json::Array list;
  for (const auto& l : links.list) list.emplace_back(l);
  co_return tools::ok(json::Value(json::Object{{"conversation", json::Value(key.row_key())},
                                               {"message", json::Value(message)},
                                               {"links", json::Value(list)},
                                               {"truncated", json::Value(links.truncated)}}));
}

// The agents' folder, or the folder inside it the arguments name, made when
// missing; the refusal when the name leads elsewhere.
boost::asio::awaitable<orvel_core::Result<fs::path, json::Value>> target_folder(const fs::path& profile,
                                                                              const json::Value& arguments) {
  auto finding = agent_files::find(profile, text_of(arguments, "folder"), agent_files::Named::Folder);
  orvel_core::Result<fs::path, std::string> made = co_await std::move(finding);
  if (!made) co_return Err(tools::refusal(made.error()));
  co_return std::move(*made);
}

boost::asio::awaitable<tools::CallResult> save_eml(const http::Served& served, const fs::path& profile,
                                                   const json::Value& arguments) {
  auto folder = co_await target_folder(profile, arguments);
  if (!folder) co_return std::move(folder).error();
  cmd::Command exported(cmd::ExportMessages{key_of(arguments), text_of(arguments, "message"), path_text(*folder)});
  auto answer = co_await compose::request(served, std::move(exported));
  if (!answer) co_return std::move(answer).error();
  const auto* files = std::get_if<Answer::Files>(&answer->v);
  if (files == nullptr) co_return tools::refusal(kUnreadable);
  json::Array written;
  for (const auto& p : files->value) written.emplace_back(path_text(p.value));
  co_return tools::ok(json::Value(json::Object{{"folder", json::Value(path_text(*folder))},
                                               {"files", json::Value(written)}}));
}

boost::asio::awaitable<tools::CallResult> save_attachments(const http::Served& served, const fs::path& profile,
                                                           const json::Value& arguments) {
  const auto key = key_of(arguments);
  const std::string message = text_of(arguments, "message");
  auto found = co_await find_message(served, key, message);
  if (!found) co_return std::move(found).error();
  std::vector<std::string> wanted;
  if (const json::Value* parts = arguments.find("parts"); parts != nullptr && parts->is_array())
    for (const auto& p : parts->as_array())
      if (p.is_string()) wanted.emplace_back(p.as_string());
  std::vector<orvel_api::mail::FileInfo> files;
  for (const auto& f : found->message.header.attachments)
    if (wanted.empty() ? !f.inline_ : std::find(wanted.begin(), wanted.end(), f.id) != wanted.end())
      files.push_back(f);
  for (const auto& w : wanted)
    if (std::none_of(files.begin(), files.end(), [&](const auto& f) { return f.id == w; }))
      co_return tools::refusal("The message has no file with the part id " + w + ". Use a part from read_message.");
  if (files.empty()) co_return tools::refusal("The message has no files to save.");
  auto folder = co_await target_folder(profile, arguments);
  if (!folder) co_return std::move(folder).error();
  const json::Value* overwrite = arguments.find("overwrite");
  const bool replace = overwrite != nullptr && overwrite->is_bool() && overwrite->as_bool();
  json::Array saved, failed;
  for (const auto& f : files) {
    // The engine made the name safe for saving; it holds no separator.
    const fs::path to = *folder / orvel_mail::safe_filename(f.name);
    cmd::Command save(cmd::SaveAttachment{key, message, f.id, path_text(to), replace});
    auto answer = co_await compose::request(served, std::move(save));
    if (answer) {
      saved.push_back(json::Value(json::Object{{"part", json::Value(f.id)}, {"file", json::Value(path_text(to))}}));
      continue;
    }
    failed.push_back(
        json::Value(json::Object{{"part", json::Value(f.id)}, {"error", json::Value(refusal_text(answer.error()))}}));
  }
  if (saved.empty()) co_return tools::refusal(failed.begin()->find("error")->as_string());
  json::Object result{{"folder", json::Value(path_text(*folder))}, {"saved", json::Value(saved)}};
  if (!failed.empty()) result.push_back({"failed", json::Value(failed)});
  co_return tools::ok(json::Value(result));
}

boost::asio::awaitable<tools::CallResult> list_identities(const http::Served& served, const json::Value& arguments) {
  cmd::Command directory(cmd::Directory{});
  auto answer = co_await compose::request(served, std::move(directory));
  if (!answer) co_return std::move(answer).error();
  const auto* page = std::get_if<Answer::Directory>(&answer->v);
  if (page == nullptr) co_return tools::refusal(kUnreadable);
  const std::string only = text_of(arguments, "account");
  json::Array accounts;
  for (const auto& a : page->value.accounts) {
    if (!only.empty() && a.info.id != only) continue;
    json::Array identities;
    for (const auto& s : a.identities) {
      const auto fact = std::find_if(a.identity_facts.begin(), a.identity_facts.end(),
                                     [&](const auto& f) { return f.address == s.address; });
      identities.push_back(json::Value(json::Object{
          {"address", json::Value(s.address)},
          {"name", json::Value(s.name)},
          {"default", json::Value(s.default_)},
          {"verified", json::Value(s.verified)},
          {"usable", json::Value(fact == a.identity_facts.end() || !fact->unusable)}}));
    }
    accounts.push_back(json::Value(json::Object{{"account", json::Value(a.info.id)},
                                                {"name", json::Value(a.info.name)},
                                                {"can_send", json::Value(a.rights.can_send)},
                                                {"identities", json::Value(identities)}}));
  }
  if (!only.empty() && accounts.empty()) co_return tools::refusal("No account with that id.");
  co_return tools::ok(json::Value(json::Object{{"accounts", json::Value(accounts)}}));
}

boost::asio::awaitable<tools::CallResult> send_status(const http::Served& served, const json::Value& arguments) {
  const json::Value* op = arguments.find("operation");
  const std::int64_t id = op != nullptr && op->is_unsigned() ? static_cast<std::int64_t>(op->as_unsigned()) : 0;
  cmd::Command outgoing(cmd::Outgoing{id});
  auto answer = co_await compose::request(served, std::move(outgoing));
  if (!answer) co_return std::move(answer).error();
  const auto* sent = std::get_if<Answer::Submission>(&answer->v);
  if (sent == nullptr) co_return tools::refusal(kUnreadable);
  json::Value result = writes::sent(sent->value);
  result = controls::with(result, "account", json::Value(sent->value.account));
  if (sent->value.failure) {
    json::Value failure = json::to_value(*sent->value.failure);
    tiers::scrub(failure);
    result = controls::with(result, "failure", std::move(failure));
  }
  co_return tools::ok(writes::sorted(result));
}

#define ORVEL_ACCOUNT \
  R"({"type":"string","minLength":1,"maxLength":128,"description":"The conversation's account id; only with a conversation's own id."})"
#define ORVEL_CONVERSATION \
  R"({"type":"string","minLength":1,"maxLength":1024,"description":"A conversation id from list_conversations, search_mail or new_mail."})"
#define ORVEL_MESSAGE R"({"type":"string","minLength":1,"maxLength":1024,"description":"A message id from read_conversation."})"
#define ORVEL_FOLDER \
  R"({"type":"string","maxLength":1024,"description":"A folder inside Tovra's agent files folder, relative to it; the folder itself when left out."})"

constexpr Tier R = Tier::Read, O = Tier::Organize;

constexpr controls::Row kRows[] = {
    {"Mail", "read_message", R, false,
     R"({"account":)" ORVEL_ACCOUNT R"(,"conversation":)" ORVEL_CONVERSATION R"(,"message":)" ORVEL_MESSAGE
     R"(,"max_chars":{"type":"integer","minimum":200,"maximum":65536,"default":20000,"description":"How much of its text to give."}})",
     "conversation message",
     "One message in full: its people, date, subject, text and files (with the part ids save_attachments and "
     "read_attachment take). Its body is fetched from the provider first when it isn't here yet."},
    {"Mail", "list_message_links", R, false,
     R"({"account":)" ORVEL_ACCOUNT R"(,"conversation":)" ORVEL_CONVERSATION R"(,"message":)" ORVEL_MESSAGE "}",
     "conversation message",
     "The web and mail links one message holds, in the order they appear, at most 200; tracking redirects are "
     "replaced by where they lead. Nothing is opened or fetched."},
    {"Mail", "save_message_eml", O, false,
     R"({"account":)" ORVEL_ACCOUNT R"(,"conversation":)" ORVEL_CONVERSATION R"(,"message":)" ORVEL_MESSAGE
     R"(,"folder":)" ORVEL_FOLDER "}",
     "conversation message",
     "Saves one message as an .eml file in Tovra's agent files folder, named after its subject and date; an "
     "existing file is never replaced. Answers the file's path."},
    {"Mail", "save_attachments", O, false,
     R"({"account":)" ORVEL_ACCOUNT R"(,"conversation":)" ORVEL_CONVERSATION R"(,"message":)" ORVEL_MESSAGE
     R"(,"parts":{"type":"array","minItems":1,"maxItems":100,"items":{"type":"string","minLength":1,"maxLength":256},"description":"Part ids from read_message; every file that isn't inline when left out."})"
     R"(,"folder":)" ORVEL_FOLDER
     R"(,"overwrite":{"type":"boolean","default":false,"description":"Replace a file of the same name."}})",
     "conversation message",
     "Saves a message's files in Tovra's agent files folder under their own names, fetching them from the provider "
     "when needed. Answers each file's path."},
    {"Mail", "list_identities", R, false,
     R"({"account":{"type":"string","minLength":1,"maxLength":128,"description":"An account id from list_accounts; every account's when left out."}})",
     "",
     "The addresses each account sends from: name, address, whether it is the default and verified, and whether "
     "mail can go out from it now."},
    {"Mail", "send_status", R, false,
     R"({"operation":{"type":"integer","minimum":1,"description":"The operation send_draft, send_email or send_later answered."}})",
     "operation",
     "How one send stands: held (undo_send still takes it back), scheduled, sending, sent or failed, with why it "
     "failed."},
};

#undef ORVEL_ACCOUNT
#undef ORVEL_CONVERSATION
#undef ORVEL_MESSAGE
#undef ORVEL_FOLDER

}  // namespace

std::vector<catalog::Spec> commands() { return controls::rows(kRows); }

orvel_api::list::Key key_of(const json::Value& arguments) {
  const std::string account = text_of(arguments, "account");
  const std::string conversation = text_of(arguments, "conversation");
  if (auto key = reading::conversation_of(conversation); key && (account.empty() || key->account == account))
    return std::move(*key);
  return orvel_api::list::Key(account, conversation);
}

std::optional<MailTool::Number> MailTool::of(std::string_view name) {
  for (const auto& t : kTools)
    if (t.name == name) return t.number;
  return std::nullopt;
}

boost::asio::awaitable<tools::CallResult> MailTool::run(Number number, std::shared_ptr<const http::Served> served,
                                                        fs::path profile, json::Value arguments) {
  switch (number) {
    case ReadMessage: co_return co_await read_message(*served, arguments);
    case ListMessageLinks: co_return co_await list_links(*served, arguments);
    case SaveMessageEml: co_return co_await save_eml(*served, profile, arguments);
    case SaveAttachments: co_return co_await save_attachments(*served, profile, arguments);
    case ListIdentities: co_return co_await list_identities(*served, arguments);
    case SendStatus: co_return co_await send_status(*served, arguments);
  }
  co_return tools::refusal(kUnreadable);
}

}  // namespace orvel_server::agents::messages
