#pragma once

// What the drafting and reply-suggestion tests share: a mailbox with one
// message the person sent (and one draft begun), to which conversations whose
// newest message asks the person a question are added; a profile connected to
// an in-process stand-in for the agent server's text route that answers as
// scripted and keeps what it was asked; and a profile connected through the
// real HTTP client to the loopback stand-in of the agent server
// (tests/servers/morvane.py) run as its own process.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "orvel_core/json/json.hpp"
#include "orvel_core/task/select.hpp"
#include "orvel_engine/log.hpp"
#include "orvel_engine/worker/accounts/testing.hpp"
#include "orvel_engine/worker/agents/agent_link.hpp"
#include "orvel_engine/worker/agents/agent_testing.hpp"
#include "orvel_engine/worker/agents/drafting.hpp"
#include "orvel_engine/worker/agents/morvane_http.hpp"
#include "orvel_engine/worker/agents/morvane_stand_in_testing.hpp"
#include "orvel_store/schema/schema_steps.hpp"

namespace orvel_engine::worker::writing_rig {

using Got = orvel_core::Result<morvane::Response, morvane::Failed>;

inline Got text_reply(std::string_view text) {
  return morvane::Response{200, R"({"data":{"text":)" + orvel_core::json::to_text(std::string(text)) + "}}"};
}

// What the stand-in answers and what it saw.
struct Server {
  Got answer = text_reply("Yes, Friday works.");
  // Holds the answer back while the connection's generation is this one.
  std::optional<std::uint64_t> hold_from;
  std::vector<std::string> seen;     // "METHOD path"
  std::vector<std::string> prompts;  // the prompts sent
  std::vector<std::string> bodies;
};

inline morvane::HttpCall stand_in(std::shared_ptr<Server> server,
                                  std::shared_ptr<std::atomic<std::uint64_t>> generation) {
  return [server, generation](morvane::Client, morvane::Request r) -> boost::asio::awaitable<Got> {
    server->seen.push_back(r.method + " " + r.path);
    server->bodies.push_back(r.body.value_or(""));
    auto sent = orvel_core::json::from_text<write::Request>(r.body.value_or(""));
    server->prompts.push_back(sent ? sent->prompt : "");
    if (server->hold_from) {
      for (int i = 0; i < 10'000 && generation->load() == *server->hold_from; ++i)
        co_await orvel_core::task::sleep(std::chrono::milliseconds(1));
    }
    co_return server->answer;
  };
}

// The mailbox: account "acct" with the person's sent message to Ann and a
// draft the person has begun.
inline void fill_mailbox(testing::AccountRig& r) {
  // The engine's start makes the signal table the reply test reads.
  EXPECT_TRUE(r.w().store.schema_steps().init_submissions());
  EXPECT_TRUE(r.rig.sql(
      "INSERT INTO accounts VALUES('acct','Account','imap','Me','me@example.com',0.5,'folders',1);"
      "INSERT INTO collections VALUES('acct','acct:inbox','INBOX','inbox');"
      "INSERT INTO collections VALUES('acct','acct:sent','Sent','sent');"
      "INSERT INTO conversations VALUES('acct','s','Market',1764000000000,'People',0);"
      "INSERT INTO entries(a,id,conversation,author,endpoint,date_ms,preview,unread,starred) "
      "VALUES('acct','sent-1','s','Mia Park','me@example.com',1764000000000,'',0,0);"
      "INSERT INTO memberships VALUES('acct','sent-1','acct:sent');"
      "INSERT INTO recipients VALUES('acct','sent-1','to',0,'Ann','ann@example.com');"
      "INSERT INTO parts(a,entry,id,mime,filename,size,downloadable,readable) "
      "VALUES('acct','sent-1','1','text/plain',NULL,1,1,'Thanks Ann, see you at the market on Saturday.');"
      "INSERT INTO compose_draft VALUES('draft-1','acct',3,'{\"body\":\"yes fri\"}')"));
}

// Adds to conversation `conversation` (made when new) a message `id` from
// Ann to the person, `minute` minutes into the conversation.
inline void add_message(testing::AccountRig& r, const std::string& conversation, const std::string& id,
                        const std::string& text, int minute = 0) {
  const std::string at = std::to_string(1765000000000 + minute * 60'000);
  EXPECT_TRUE(r.rig.sql(
      "INSERT OR IGNORE INTO conversations VALUES('acct','" + conversation + "','Friday'," + at +
      ",'People',0);"
      "INSERT INTO entries(a,id,conversation,author,endpoint,date_ms,preview,unread,starred) "
      "VALUES('acct','" + id + "','" + conversation + "','Ann Lee','ann@example.com'," + at + ",'',1,0);"
      "INSERT INTO memberships VALUES('acct','" + id + "','acct:inbox');"
      "INSERT INTO recipients VALUES('acct','" + id + "','to',0,'Me','me@example.com');"
      "INSERT INTO parts(a,entry,id,mime,filename,size,downloadable,readable) "
      "VALUES('acct','" + id + "','1','text/plain',NULL,1,1,'" + text + "')"));
}

// The detail of the newest log line labelled `label`, or "".
inline std::string logged(std::string_view label) {
  std::string detail;
  for (const auto& line : log::recent_log())
    if (line.label == label) detail = line.detail;
  return detail;
}

struct Rig : testing::AccountRig {
  Rig() : AccountRig(true, {&orvel_store::schema::Steps::init_credentials}) {
    agent_testing::offer_one_model(w(), rig.folder());
    w().agents().link().http = stand_in(server, w().agents().link().generation);
    fill_mailbox(*this);
  }
  void message(const std::string& conversation, const std::string& id, const std::string& text, int minute = 0) {
    add_message(*this, conversation, id, text, minute);
  }
  void connect() {
    const Outcome got = run(agent_testing::connect_by_address());
    ASSERT_TRUE(got);
    ASSERT_TRUE(std::holds_alternative<orvel_api::answer::Answer::Morvane>(got->v));
  }
  static std::string logged(std::string_view label) { return writing_rig::logged(label); }

  std::shared_ptr<Server> server = std::make_shared<Server>();
};

// One request as the stand-in process wrote it down; `body` is read as a
// text generation request.
struct Seen {
  std::string method;
  std::string path;
  std::optional<write::Request> body;
  bool auth = false;
  std::optional<std::string> content_type;
};
ORVEL_RECORD(Seen, method, path, body, auth, content_type)

// The profile connected, through the real HTTP client, to the stand-in
// process found by its registration.
struct Live : testing::AccountRig {
  static constexpr std::string_view kPassword = "Dr4ft-W1th-M0rvane";

  Live() : AccountRig(true, {&orvel_store::schema::Steps::init_credentials}) {
    EXPECT_TRUE(server.ok()) << morvane_testing::read_all(server.folder() / "log");
    w().agents().link().registrations = server.registrations();
    morvane::install_http(w().agents().link());
    fill_mailbox(*this);
  }
  void message(const std::string& conversation, const std::string& id, const std::string& text, int minute = 0) {
    add_message(*this, conversation, id, text, minute);
  }
  void connect() {
    const Outcome got = run(orvel_api::command::Command(orvel_api::command::ConnectMorvane{std::nullopt, std::nullopt}));
    ASSERT_TRUE(got);
    auto* state = std::get_if<orvel_api::answer::Answer::Morvane>(&got->v);
    ASSERT_TRUE(state);
    ASSERT_TRUE(state->value.on);
  }
  // What the stand-in answers from now on.
  void script(std::string_view json) const { server.script(json); }
  // Lets a request held by {"hold": name} be answered.
  void release(std::string_view name) const { std::ofstream(server.folder() / std::string(name)) << "go"; }
  // The requests it was sent, in order.
  std::vector<Seen> seen() const {
    std::vector<Seen> out;
    for (const auto& line : server.requests()) {
      auto one = orvel_core::json::from_text<Seen>(line);
      EXPECT_TRUE(one) << line;
      if (one) out.push_back(std::move(*one));
    }
    return out;
  }
  // The text generation requests among them.
  std::vector<Seen> asked_to_write() const {
    std::vector<Seen> out;
    for (auto& one : seen())
      if (one.path == write::kTextRoute) out.push_back(std::move(one));
    return out;
  }
  // Waits until `n` text generation requests have reached the stand-in.
  bool wait_for_writing(std::size_t n) {
    for (int i = 0; i < 1000; ++i) {
      if (asked_to_write().size() >= n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  // The mail and the drafts as they are stored.
  std::string kept() {
    std::string out;
    for (const char* q : {
             "SELECT coalesce(group_concat(v, ';'), '') FROM (SELECT a||'|'||id||'|'||conversation||'|'||author||'|'||"
             "quote(endpoint)||'|'||date_ms||'|'||unread||'|'||starred AS v FROM entries ORDER BY a, id)",
             "SELECT coalesce(group_concat(v, ';'), '') FROM (SELECT a||'|'||id||'|'||title||'|'||last_ms AS v "
             "FROM conversations ORDER BY a, id)",
             "SELECT coalesce(group_concat(v, ';'), '') FROM (SELECT a||'|'||entry||'|'||id||'|'||quote(readable) AS v "
             "FROM parts ORDER BY a, entry, id)",
             "SELECT coalesce(group_concat(v, ';'), '') FROM (SELECT a||'|'||entry||'|'||box AS v "
             "FROM memberships ORDER BY 1)",
             "SELECT coalesce(group_concat(v, ';'), '') FROM (SELECT a||'|'||id||'|'||revision||'|'||data AS v "
             "FROM compose_draft ORDER BY id)",
             "SELECT count(*)||'' FROM discarded_draft",
             "SELECT count(*)||'' FROM ops",
         }) {
      out += text(q);
      out += '\n';
    }
    return out;
  }

  morvane_testing::StandIn server{kPassword};
};

}  // namespace orvel_engine::worker::writing_rig
