#pragma once

// What the drafting and reply-suggestion tests share: a profile connected to
// a stand-in for the agent server's text route that answers as scripted and
// keeps what it was asked, and a mailbox with one conversation whose newest
// message asks the person a question, plus one message the person sent.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "orvel_core/json/json.hpp"
#include "orvel_core/task/select.hpp"
#include "orvel_engine/log.hpp"
#include "orvel_engine/worker/accounts/testing.hpp"
#include "orvel_engine/worker/agents/agent_link.hpp"
#include "orvel_engine/worker/agents/agent_testing.hpp"
#include "orvel_engine/worker/agents/drafting.hpp"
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

struct Rig : testing::AccountRig {
  Rig() : AccountRig(true, {&orvel_store::schema::Steps::init_credentials}) {
    agent_testing::offer_one_model(w(), rig.folder());
    w().agents().link().http = stand_in(server, w().agents().link().generation);
    // The engine's start makes the signal table the reply test reads.
    EXPECT_TRUE(w().store.schema_steps().init_submissions());
    EXPECT_TRUE(rig.sql(
        "INSERT INTO accounts VALUES('acct','Account','imap','Me','me@example.com',0.5,'folders',1);"
        "INSERT INTO collections VALUES('acct','acct:inbox','INBOX','inbox');"
        "INSERT INTO collections VALUES('acct','acct:sent','Sent','sent');"
        "INSERT INTO conversations VALUES('acct','s','Market',1764000000000,'People',0);"
        "INSERT INTO entries(a,id,conversation,author,endpoint,date_ms,preview,unread,starred) "
        "VALUES('acct','sent-1','s','Mia Park','me@example.com',1764000000000,'',0,0);"
        "INSERT INTO memberships VALUES('acct','sent-1','acct:sent');"
        "INSERT INTO recipients VALUES('acct','sent-1','to',0,'Ann','ann@example.com');"
        "INSERT INTO parts(a,entry,id,mime,filename,size,downloadable,readable) "
        "VALUES('acct','sent-1','1','text/plain',NULL,1,1,'Thanks Ann, see you at the market on Saturday.')"));
  }
  // Adds to conversation `conversation` (made when new) a message `id` from
  // Ann to the person, `minute` minutes into the conversation.
  void message(const std::string& conversation, const std::string& id, const std::string& text, int minute = 0) {
    const std::string at = std::to_string(1765000000000 + minute * 60'000);
    EXPECT_TRUE(rig.sql(
        "INSERT OR IGNORE INTO conversations VALUES('acct','" + conversation + "','Friday'," + at +
        ",'People',0);"
        "INSERT INTO entries(a,id,conversation,author,endpoint,date_ms,preview,unread,starred) "
        "VALUES('acct','" + id + "','" + conversation + "','Ann Lee','ann@example.com'," + at + ",'',1,0);"
        "INSERT INTO memberships VALUES('acct','" + id + "','acct:inbox');"
        "INSERT INTO recipients VALUES('acct','" + id + "','to',0,'Me','me@example.com');"
        "INSERT INTO parts(a,entry,id,mime,filename,size,downloadable,readable) "
        "VALUES('acct','" + id + "','1','text/plain',NULL,1,1,'" + text + "')"));
  }
  void connect() {
    const Outcome got = run(agent_testing::connect_by_address());
    ASSERT_TRUE(got);
    ASSERT_TRUE(std::holds_alternative<orvel_api::answer::Answer::Morvane>(got->v));
  }
  // The detail of the newest log line labelled `label`, or "".
  static std::string logged(std::string_view label) {
    std::string detail;
    for (const auto& line : log::recent_log())
      if (line.label == label) detail = line.detail;
    return detail;
  }

  std::shared_ptr<Server> server = std::make_shared<Server>();
};

}  // namespace orvel_engine::worker::writing_rig
