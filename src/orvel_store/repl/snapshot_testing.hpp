#pragma once

// A Gmail account "g" with one conversation of three messages that fill
// every table a conversation snapshot reads, and the record the snapshot of
// that conversation must give; shared by the snapshot and applier tests.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "orvel_store/repl/steps.hpp"
#include "orvel_store/testing.hpp"

namespace orvel_store::repl::snapshot_testing {

inline constexpr std::string_view kAccount =
    "INSERT INTO accounts VALUES('g','G','gmail','Me',NULL,0,'labels',1);"
    "INSERT INTO collections VALUES('g','INBOX','Inbox','inbox'),('g','Work','Work','label'),"
    "('g','Trash','Trash','trash');";

// Conversation "c1": m3 has a copied ordinal that puts it first; m1 carries
// every side row, m2 an invitation and a server attachment, m3 a problem.
inline constexpr std::string_view kLunch =
    "INSERT INTO conversations VALUES('g','c1','Lunch',300,'People',1);"
    "INSERT INTO thread_alias VALUES('g','old-c1','c1'),('g','a-c1','c1');"
    "INSERT INTO entries(row_id,a,id,conversation,author,endpoint,date_ms,preview,unread,starred,quote_by,"
    "quote_text,size_estimate) VALUES"
    "(10,'g','m1','c1','Ann','ann@x.test',100,'Lunch?',0,1,NULL,NULL,NULL),"
    "(11,'g','m2','c1','Bob',NULL,200,'Sure',1,0,'Ann','Lunch?',2048),"
    "(12,'g','m3','c1','Ann','ann@x.test',300,'Noon',1,0,NULL,NULL,NULL);"
    "INSERT INTO peer_entry_order VALUES('g','m3',5);"
    "INSERT INTO memberships VALUES('g','m1','Work'),('g','m1','INBOX'),('g','m2','INBOX'),('g','m3','Work');"
    "INSERT INTO recipients VALUES('g','m1','to',1,'Cy','cy@x.test'),('g','m1','cc',0,'',NULL),"
    "('g','m1','to',0,'Bob','bob@x.test');"
    "INSERT INTO parts(a,entry,id,mime,filename,size,downloadable,original,readable) VALUES"
    "('g','m1','2','application/pdf','menu.pdf',900,1,NULL,NULL),"
    "('g','m1','1','text/plain',NULL,5,0,x'68656c6c6f','hello'),"
    "('g','m2','1','text/html',NULL,7,0,x'3c703e7375726500','sure');"
    "INSERT INTO part_size_estimate VALUES('g','m1','2');"
    "INSERT INTO part_cut VALUES('g','m1','1');"
    "INSERT INTO mime_descriptor VALUES('g','m1','1','utf-8',NULL),('g','m2','1',NULL,NULL);"
    "INSERT INTO invites VALUES('g','m2','Lunch',1000,2000,NULL);"
    "INSERT INTO compose_headers(a,entry,mid,refs,reply_to,subject,delivery_addresses,delivered_to,unsub,"
    "unsub_post,bcc) VALUES('g','m1','<m1@x.test>','<m0@x.test>','','Lunch','[\"me@x.test\"]',NULL,"
    "'<https://x.test/u>',1,NULL);"
    "INSERT INTO mail_signals VALUES('g','m1',3);"
    "INSERT INTO mail_auth VALUES('g','m1','x.test');"
    "INSERT INTO entry_problem(a,entry,reason) VALUES('g','m3','unreadable');"
    "INSERT INTO mail_verdict VALUES('g','m1',1,'person',0.75,'model-1',50);"
    "INSERT INTO server_attachment VALUES('g','m2');"
    "INSERT INTO google_seen VALUES('g','m1','g7');"
    "INSERT INTO label_seen VALUES('g','m1',70,80);"
    "INSERT INTO label_due VALUES('g','m1','Work',4,1,90,NULL),('g','m1','INBOX',3,0,90,1),"
    "('g','m1','Work',2,0,85,0);";

// What the snapshot of "c1" says.
inline Conversation lunch() {
  Entry m1;
  m1.id = "m1";
  m1.order = 10;
  m1.author = "Ann";
  m1.endpoint = "ann@x.test";
  m1.date_ms = 100;
  m1.preview = "Lunch?";
  m1.starred = true;
  m1.boxes = {"INBOX", "Work"};
  m1.recipients = {{"cc", 0, "", std::nullopt}, {"to", 0, "Bob", "bob@x.test"}, {"to", 1, "Cy", "cy@x.test"}};
  m1.parts = {{"1", "text/plain", std::nullopt, 5, false, false, true, Descriptor{"utf-8", std::nullopt}},
              {"2", "application/pdf", "menu.pdf", 900, true, true, false, std::nullopt}};
  m1.headers = ComposeHeaders{"<m1@x.test>", "<m0@x.test>", "",   "Lunch", "[\"me@x.test\"]",
                              std::nullopt,  "<https://x.test/u>", true, std::nullopt};
  m1.signals = 3;
  m1.auth = "x.test";
  m1.verdict = Verdict{true, "person", 0.75, "model-1", 50};
  m1.generation = "g7";
  m1.label_seen = LabelSeen{70, 80};
  m1.label_due = {{"INBOX", 3, false, 90, true}, {"Work", 2, false, 85, false}, {"Work", 4, true, 90, std::nullopt}};

  Entry m2;
  m2.id = "m2";
  m2.order = 11;
  m2.author = "Bob";
  m2.date_ms = 200;
  m2.preview = "Sure";
  m2.unread = true;
  m2.quote_by = "Ann";
  m2.quote_text = "Lunch?";
  m2.size_estimate = 2048;
  m2.boxes = {"INBOX"};
  m2.parts = {{"1", "text/html", std::nullopt, 7, false, false, false, Descriptor{}}};
  m2.invite = Invite{"Lunch", 1000, 2000, std::nullopt};
  m2.server_attachment = true;

  Entry m3;
  m3.id = "m3";
  m3.order = 5;
  m3.author = "Ann";
  m3.endpoint = "ann@x.test";
  m3.date_ms = 300;
  m3.preview = "Noon";
  m3.unread = true;
  m3.boxes = {"Work"};
  m3.problem = Problem{"unreadable"};

  Conversation c;
  c.title = "Lunch";
  c.last_ms = 300;
  c.category = "People";
  c.team = true;
  c.aliases = {"a-c1", "old-c1"};
  c.entries = {m3, m1, m2};
  return c;
}

// The Conversation item of `id` as the profile behind `conn` holds it, read
// with `sql` (the conversation statement or a variant of it).
inline Item::Conversation snapshot(Connection& conn, std::string_view id,
                                   std::string_view sql = conversation_sql()) {
  auto st = conn.prepare(sql);
  EXPECT_TRUE(st) << st.error().message();
  if (!st) return {};
  auto item = conversation(*st, "g", id);
  EXPECT_TRUE(item) << item.error().message();
  if (!item) return {};
  auto* c = std::get_if<Item::Conversation>(&item->v);
  EXPECT_TRUE(c);
  return c ? *c : Item::Conversation{};
}

}  // namespace orvel_store::repl::snapshot_testing
