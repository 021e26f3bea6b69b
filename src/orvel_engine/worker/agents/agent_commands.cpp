// The owner's arms of the agent-server commands: connecting, disconnecting,
// the connection's status and model, and the features that ask the server
// (questions over mail, drafting, reply suggestions): what is answered at
// once, and the jobs that ask the server.

#include "orvel_engine/worker/agents/agent_link.hpp"

#include "orvel_core/task/runtime.hpp"
#include "orvel_engine/log.hpp"
#include "orvel_engine/read/ask.hpp"
#include "orvel_engine/worker/agents/ask_write.hpp"
#include "orvel_engine/worker/agents/chips.hpp"
#include "orvel_engine/worker/agents/drafting.hpp"
#include "orvel_engine/worker/agents/interpret.hpp"
#include "orvel_engine/worker/agents/morvane.hpp"
#include "orvel_engine/worker/jobs/done.hpp"
#include "orvel_engine/worker/network/connectivity.hpp"
#include "orvel_engine/worker/owner.hpp"
#include "orvel_store/error.hpp"
#include "orvel_store/knowing/knowledge.hpp"
#include "orvel_store/search.hpp"
#include "orvel_text/space.hpp"

namespace orvel_engine::worker {

namespace asio = boost::asio;
namespace cmd = orvel_api::command;
using morvane::Failed;
using orvel_api::answer::Answer;
using orvel_api::answer::MorvaneProblem;
using orvel_core::Err;
using orvel_core::Result;

namespace {

Fault agent_invalid() { return Fault(Fault::Invalid{}); }

std::string trimmed_address(std::string_view text) {
  text = orvel_text::trim_white_space(text);
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return std::string(text);
}

// The connect job: the server found by its registration (without an
// address) or at the address given, asked for its models.
asio::awaitable<Done> connect_job(morvane::ModelsCall models, std::optional<std::filesystem::path> registrations,
                                  std::optional<std::string> address, std::optional<orvel_core::SecretText> password,
                                  std::uint64_t request, std::shared_ptr<morvane::ConnectSlot> slot,
                                  morvane::Connected out) {
  morvane::Client client;
  bool found = true;
  if (!address) {
    // A password given with the command is not the registered server's.
    password.reset();
    auto registration = registrations ? morvane::local_in(*registrations) : morvane::local();
    if (!registration) {
      found = false;
      out.result = Err(Failed::Unreachable);
    } else {
      client = morvane::Client{std::move(registration->url), std::move(registration->password)};
    }
  } else if (!password) {
    found = false;
    out.result = Err(Failed::Password);
  } else {
    client = morvane::Client{trimmed_address(*address), std::move(*password)};
  }
  if (found) {
    if (!models) {
      // No HTTP client can be built.
      out.result = Err(Failed::Unreachable);
    } else {
      // Made before it is awaited: GCC 12 frees a temporary argument of a co_await twice.
      auto asking = models(morvane::Client{client.address, client.password});
      auto offered = co_await std::move(asking);
      if (!offered)
        out.result = Err(offered.error());
      else
        out.result = std::make_pair(std::move(client), std::move(*offered));
    }
  }
  *slot->lock() = std::move(out);
  co_return Done(Done::AgentConnected{request, {}});
}

}  // namespace

bool AgentLink::ensure_client() {
  auto& open = open_;
  if (open.client) return true;
  morvane::Client client;
  if (!open.link.address) {
    auto registration = open.registrations ? morvane::local_in(*open.registrations) : morvane::local();
    if (!registration) {
      open.absent = true;
      return false;
    }
    open.absent = false;
    client = morvane::Client{std::move(registration->url), std::move(registration->password)};
  } else {
    auto password = morvane::read_password(owner_.profile(), owner_.settings().fixture);
    if (!password) return false;
    client = morvane::Client{*open.link.address, std::move(*password)};
  }
  // Without the HTTP side no client can be built; the password goes with it.
  if (!open.models) return false;
  open.client = std::move(client);
  return true;
}

orvel_api::answer::Morvane AgentLink::open_status() {
  auto& open = open_;
  open.load(owner_.store());
  orvel_api::answer::Morvane out;
  out.on = open.link.active;
  if (open.link.model) out.model = morvane::parse_model(*open.link.model);
  out.models = morvane::read_models(open.link.models);
  out.address = open.link.address;
  if (!open.link.address) {
    auto registration = open.registrations ? morvane::local_in(*open.registrations) : morvane::local();
    out.absent = !registration;
  }
  out.problem = open.problem;
  if (open.link.until_ms && *open.link.until_ms > orvel_core::time::now_ms()) out.resumes_at_ms = open.link.until_ms;
  return out;
}

Result<void, Fault> AgentLink::open_connect(std::uint64_t request, std::optional<std::string> address,
                                            std::optional<orvel_core::SecretText> password) {
  auto& open = open_;
  open.load(owner_.store());
  if (address) {
    address = std::string(orvel_text::trim_white_space(*address));
    if (!morvane::allowed(*address)) {
      open.problem = MorvaneProblem::Address;
      owner_.reply(request, Outcome(Answer(Answer::Morvane{open_status()})));
      return {};
    }
  }
  const std::uint64_t generation = open.generation->fetch_add(1) + 1;
  if (password && password->empty()) password.reset();
  auto* rt = orvel_core::task::Runtime::current();
  if (!rt) return Err(Fault(Fault::Closed{}));
  auto slot = std::make_shared<morvane::ConnectSlot>();
  open.connecting.insert_or_assign(request, slot);
  morvane::Connected out;
  out.generation = generation;
  out.addressed = address.has_value();
  owner_.jobs().spawn(rt->executor(), connect_job(open.models, open.registrations, std::move(address),
                                                  std::move(password), request, std::move(slot), std::move(out)));
  return {};
}

void AgentLink::open_connected(std::uint64_t request) {
  auto& open = open_;
  auto found = open.connecting.find(request);
  if (found == open.connecting.end()) return;
  auto slot = std::move(found->second);
  open.connecting.erase(found);
  std::optional<morvane::Connected> connected = std::move(*slot->lock());
  if (!connected) {
    owner_.reply(request, Outcome(Err(Fault(Fault::Closed{}))));
    return;
  }
  // A later connect or a disconnect came since: this attempt is superseded.
  if (connected->generation != open.generation->load()) {
    owner_.reply(request, Outcome(Err(Fault(Fault::Stale{}))));
    return;
  }
  if (!connected->result) {
    open.link.active = false;
    open.client.reset();
    switch (connected->result.error()) {
      case Failed::Unreachable:
        if (connected->addressed) {
          open.problem = MorvaneProblem::Address;
          open.absent = false;
        } else {
          open.problem.reset();
          open.absent = true;
        }
        break;
      case Failed::Password:
        open.problem = MorvaneProblem::Password;
        break;
      case Failed::BadAnswer:
        open.problem = MorvaneProblem::Address;
        break;
    }
    (void)morvane::save_link(owner_.store(), open.link);
    owner_.reply(request, Outcome(Answer(Answer::Morvane{open_status()})));
    return;
  }
  auto& [client, offered] = *connected->result;
  open.problem.reset();
  open.absent = false;
  std::string lines;
  for (const auto& model : offered) {
    if (!lines.empty()) lines += '\n';
    lines += morvane::model_line(model);
  }
  open.link.models = std::move(lines);
  std::optional<std::string> chosen;
  if (open.link.model) {
    if (auto stored = morvane::parse_model(*open.link.model)) {
      const bool still_offered = std::any_of(offered.begin(), offered.end(), [&](const auto& m) {
        return m.provider == stored->provider && m.id == stored->id;
      });
      if (still_offered) chosen = open.link.model;
    }
  }
  if (!chosen) {
    auto preferred = std::find_if(offered.begin(), offered.end(), [](const auto& m) {
      return m.provider == "morvane" && m.id == morvane::kPreferredModel;
    });
    if (preferred != offered.end())
      chosen = morvane::model_line(*preferred);
    else if (!offered.empty())
      chosen = morvane::model_line(offered.front());
  }
  open.link.model = std::move(chosen);
  open.link.address = connected->addressed ? std::optional<std::string>(client.address) : std::nullopt;
  const std::int64_t now_ms = orvel_core::time::now_ms();
  if (open.link.until_ms && *open.link.until_ms <= now_ms) open.link.until_ms.reset();
  open.link.at_ms = now_ms;
  open.link.active = true;
  if (auto r = morvane::save_link(owner_.store(), open.link); !r)
    log::note("Morvane's connection not kept", orvel_store::to_fault(r.error()));
  if (connected->addressed) morvane::keep_password(owner_.profile(), client.password, owner_.settings().fixture);
  open.due = morvane::Clock::now();
  open.wait = std::chrono::seconds(4);
  open.client = std::move(client);
  open.more = true;
  owner_.reply(request, Outcome(Answer(Answer::Morvane{open_status()})));
}

Result<orvel_api::answer::Morvane, Fault> AgentLink::open_disconnect() {
  auto& open = open_;
  open.load(owner_.store());
  open.generation->fetch_add(1);
  open.client.reset();
  if (open.link.address) morvane::forget_password(owner_.profile(), owner_.settings().fixture);
  open.link = morvane::Link{};
  open.problem.reset();
  if (auto r = morvane::save_link(owner_.store(), open.link); !r) return Err(orvel_store::to_fault(r.error()));
  if (auto r = morvane::forget_verdicts(owner_.store()); !r) return Err(orvel_store::to_fault(r.error()));
  ORVEL_TRY(owner_.changed({}, {}, Changed{}));
  return open_status();
}

Result<orvel_api::answer::Morvane, Fault> AgentLink::open_model(std::string_view provider, std::string_view id) {
  auto& open = open_;
  open.load(owner_.store());
  if (!open.link.active) return Err(Fault(Fault::Stale{}));
  const auto offered = morvane::read_models(open.link.models);
  auto found = std::find_if(offered.begin(), offered.end(),
                            [&](const auto& m) { return m.provider == provider && m.id == id; });
  if (found == offered.end()) return Err(agent_invalid());
  open.link.model = morvane::model_line(*found);
  if (auto r = morvane::save_link(owner_.store(), open.link); !r) return Err(orvel_store::to_fault(r.error()));
  return open_status();
}

std::optional<morvane::Client> AgentLink::open_writer() {
  auto& open = open_;
  if (!open.link.active || needs_.connectivity().network() == orvel_api::accounts::NetworkPath::Offline) return std::nullopt;
  if (!ensure_client() || !open.client || !open.prompt) return std::nullopt;
  return *open.client;
}

Result<void, Fault> AgentLink::know(std::uint64_t request, orvel_api::know::Know question) {
  using orvel_api::know::KnowAnswer;
  auto& open = open_;
  open.load(owner_.store());
  auto& v = question.v;
  auto* rt = orvel_core::task::Runtime::current();
  if (auto* write = std::get_if<orvel_api::know::Know::Write>(&v)) {
    auto asked = std::move(write->asked);
    std::optional<morvane::Client> client;
    if (asked.can_write && !asked.sources.empty() && rt) client = open_writer();
    if (!client) {
      // Answered as without the server; a record is never written twice.
      asked.can_write = false;
      owner_.reply(request, Outcome(Answer(Answer::Know{KnowAnswer(KnowAnswer::Asked{std::move(asked)})})));
      return {};
    }
    std::string text = knowing::prompt(asked, orvel_core::time::LocalClock::now());
    owner_.jobs().spawn(rt->executor(),
                        asking::write_job(open.prompt, std::move(*client), std::move(asked), std::move(text), request,
                                          open.generation, open.generation->load(), asking::kWriteLimit));
    return {};
  }
  if (auto* interpret = std::get_if<orvel_api::know::Know::Interpret>(&v)) {
    std::string text(orvel_text::trim_white_space(interpret->text));
    std::optional<morvane::Client> client;
    if (!text.empty() && text.size() <= interpreting::kSearchBytes && rt) client = open_writer();
    if (!client) {
      owner_.reply(request, Outcome(Answer(Answer::Know{
                                KnowAnswer(KnowAnswer::Interpreted{std::move(text), std::nullopt, false})})));
      return {};
    }
    const auto today = orvel_core::time::LocalClock::now();
    std::string asked = interpreting::prompt(text, today.civil(today.now_ms));
    owner_.jobs().spawn(rt->executor(),
                        interpreting::rewrite_job(open.prompt, std::move(*client), std::move(text), std::move(asked),
                                                  request, open.generation, open.generation->load(),
                                                  interpreting::kRewriteLimit));
    return {};
  }
  // Questions and the briefing come to the owner only when it is asked directly.
  auto known = knowing::read(owner_.store(), question, orvel_core::time::LocalClock::now());
  if (!known) return Err(std::move(known).error());
  owner_.reply(request, Outcome(Answer(Answer::Know{std::move(*known)})));
  return {};
}

Result<void, Fault> AgentLink::write_draft(std::uint64_t request, const cmd::WriteDraft& c) {
  auto& open = open_;
  open.load(owner_.store());
  using orvel_api::answer::WriteProblem;
  auto at_once = [&](WriteProblem why) {
    owner_.reply(request, Outcome(Answer(Answer::Written{orvel_api::answer::Written{"", why, std::nullopt}})));
    return Result<void, Fault>{};
  };
  if (!open.link.active) return at_once(WriteProblem::Off);
  if (!ensure_client() || !open.client || !open.http) return at_once(WriteProblem::Away);
  std::optional<std::string_view> anchor;
  if (c.message) anchor = *c.message;
  auto context = owner_.store().knowledge().writing_context(c.account, c.conversation.value_or(""), anchor);
  if (!context) return Err(orvel_store::to_fault(context.error()));

  std::vector<std::string> recipients;
  if (!c.to.empty()) {
    for (const auto& to : c.to) recipients.push_back(orvel_store::search::lowercase(orvel_text::trim_white_space(to)));
  } else {
    recipients = context->to;
  }
  // The note goes into the search for examples as the person wrote it.
  const std::string query = write::example_query(*context, write::kQueryBytes, c.instruction);
  std::optional<std::string_view> leave_out;
  if (c.conversation) leave_out = *c.conversation;
  auto examples = owner_.store().knowledge().style_examples(c.account, leave_out, recipients, query, write::kExamples);
  if (!examples) return Err(orvel_store::to_fault(examples.error()));

  auto* rt = orvel_core::task::Runtime::current();
  if (!rt) return Err(Fault(Fault::Closed{}));
  const bool signature_set = !orvel_text::trim_white_space(c.signature).empty();
  std::string text = write::prompt(*context, *examples, c.draft, c.instruction, recipients, signature_set,
                                   orvel_core::time::now_ms());
  log::note_text("Morvane: writing a draft", std::to_string(context->said.size()) + " message(s), " +
                                                 std::to_string(examples->size()) + " example(s)");
  owner_.jobs().spawn(rt->executor(), write::write_job(open.http, *open.client, std::move(text), c.signature, request,
                                                       open.generation, open.generation->load()));
  return {};
}

Result<void, Fault> AgentLink::suggest_replies(std::uint64_t request, std::string_view account,
                                               std::string_view conversation) {
  auto& open = open_;
  open.load(owner_.store());
  auto suggested = [&](std::string message, std::vector<std::string> replies = {}) {
    owner_.reply(request, Outcome(Answer(Answer::Suggested{orvel_api::answer::Suggested{std::move(message),
                                                                                        std::move(replies)}})));
    return Result<void, Fault>{};
  };
  if (!open.link.active) return suggested("");
  auto invited = owner_.store().knowledge().invites_reply(account, conversation);
  if (!invited) return Err(orvel_store::to_fault(invited.error()));
  if (!*invited) return suggested("");
  std::string message = std::move(**invited);
  if (auto known = chips::asked(account, message)) return suggested(std::move(message), std::move(*known));
  // A server that cannot be reached gives no replies; the message is still named.
  if (!ensure_client() || !open.client || !open.http) return suggested(std::move(message));
  morvane::Client client = *open.client;

  auto context = owner_.store().knowledge().writing_context(account, conversation, std::string_view(message));
  if (!context) return Err(orvel_store::to_fault(context.error()));
  auto& said = context->said;
  if (said.size() > chips::kMessages)
    said.erase(said.begin(), said.end() - static_cast<std::ptrdiff_t>(chips::kMessages));
  if (said.empty()) return suggested(std::move(message));
  const std::string query = write::example_query(*context, chips::kQueryBytes, std::nullopt);
  const std::vector<std::string> recipients = {
      orvel_store::search::lowercase(orvel_text::trim_white_space(said.back().endpoint))};
  auto examples = owner_.store().knowledge().style_examples(account, conversation, recipients, query, chips::kExamples);
  if (!examples) return Err(orvel_store::to_fault(examples.error()));

  auto* rt = orvel_core::task::Runtime::current();
  if (!rt) return Err(Fault(Fault::Closed{}));
  std::string text = chips::prompt(*context, *examples, orvel_core::time::now_ms());
  log::note_text("Morvane: short replies", std::to_string(said.size()) + " message(s)");
  owner_.jobs().spawn(rt->executor(),
                      chips::suggest_job(open.http, std::move(client), std::move(text), std::string(account),
                                         std::move(message), request, open.generation, open.generation->load()));
  return {};
}

Result<std::optional<Answer>, Fault> AgentLink::agent_command(std::uint64_t id, cmd::Command& command) {
  auto& v = command.v;
  if (auto* c = std::get_if<cmd::ConnectMorvane>(&v)) {
    ORVEL_TRY(open_connect(id, std::move(c->address), std::move(c->password)));
    return std::optional<Answer>();
  }
  if (std::holds_alternative<cmd::DisconnectMorvane>(v)) {
    ORVEL_TRY_ASSIGN(auto state, open_disconnect());
    owner_.reply(id, Outcome(Answer(Answer::Morvane{std::move(state)})));
    return std::optional<Answer>();
  }
  if (std::holds_alternative<cmd::MorvaneStatus>(v))
    return std::optional<Answer>(Answer(Answer::Morvane{open_status()}));
  if (auto* c = std::get_if<cmd::SetMorvaneModel>(&v)) {
    ORVEL_TRY_ASSIGN(auto state, open_model(c->provider, c->id));
    owner_.reply(id, Outcome(Answer(Answer::Morvane{std::move(state)})));
    return std::optional<Answer>();
  }
  if (auto* c = std::get_if<cmd::Know>(&v)) {
    ORVEL_TRY(know(id, std::move(c->value)));
    return std::optional<Answer>();
  }
  if (auto* c = std::get_if<cmd::WriteDraft>(&v)) {
    ORVEL_TRY(write_draft(id, *c));
    return std::optional<Answer>();
  }
  if (auto* c = std::get_if<cmd::SuggestReplies>(&v)) {
    ORVEL_TRY(suggest_replies(id, c->account, c->conversation));
    return std::optional<Answer>();
  }
  return Err(agent_invalid());
}

}  // namespace orvel_engine::worker
