#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <functional>

#include "orvel_core/json/json.hpp"
#include "orvel_mail/compose.hpp"
#include "orvel_store/drafts_blobs.hpp"
#include "orvel_store/sending/drafts_compose.hpp"
#include "orvel_store/sending/outbox.hpp"
#include "orvel_store/testing.hpp"

namespace orvel_store {
namespace drafts_compose_test {

using orvel_mail::Draft;
using testing::StartedProfile;

constexpr std::string_view kRows = R"sql(
INSERT INTO accounts VALUES('a','Work','imap','Me','me@work.example',0.1,'folders',1);
INSERT INTO conversations VALUES('a','c1','Lunch',1000,'p',0);
INSERT INTO entries(a,id,conversation,author,endpoint,date_ms,preview,unread,starred)
  VALUES('a','m1','c1','Ann "A" <x>','ann@x.example',1700000000000,'p',0,0),
        ('a','m2','c1','Bob','bob@x.example',1700000001000,'p',0,0);
INSERT INTO recipients VALUES('a','m1','to',0,'Me','me@work.example'),('a','m1','cc',0,'cat@x.example','cat@x.example');
INSERT INTO compose_headers(a,entry,mid,refs,reply_to,subject) VALUES('a','m1','<m1@x.example>','[]','[]','Lunch'),
  ('a','m2','<m2@x.example>','[]','[]','Later');
INSERT INTO parts VALUES('a','m1','1','text/plain',NULL,5,0,NULL,'hello');
)sql";

std::string error_text(const Error& e) { return e.message(); }

Draft stored_new(StartedProfile& p) {
  auto d = orvel_mail::make_draft("a", {"me@work.example"}, orvel_mail::Mode::New, std::nullopt);
  EXPECT_TRUE(d);
  auto r = p.s.outbox().save_new_draft(*d);
  EXPECT_TRUE(r) << r.error().message();
  return *d;
}

orvel_mail::DraftAttachment attachment(std::string id) {
  orvel_mail::DraftAttachment a;
  a.id = std::move(id);
  a.name = a.id + ".txt";
  a.mime = "text/plain";
  return a;
}

TEST(ComposeDrafts, SavesMoveTheRevisionAndAnOldRevisionIsStale) {
  StartedProfile p(kRows);
  Draft d = stored_new(p);
  orvel_mail::Fields f;
  f.to = {" ann@x.example ", ""};
  f.subject = "Hi";
  auto saved = p.s.outbox().save_draft(d.id, 1, f, std::nullopt);
  ASSERT_TRUE(saved) << saved.error().message();
  EXPECT_EQ(saved->revision, 2);
  EXPECT_EQ(saved->fields.to, std::vector<std::string>{"ann@x.example"});

  f.subject = "Other";
  auto stale = p.s.outbox().save_draft(d.id, 1, f, std::nullopt);
  ASSERT_FALSE(stale);
  EXPECT_EQ(error_text(stale.error()), "stale draft");
  auto now = p.s.outbox().draft(d.id);
  ASSERT_TRUE(now);
  EXPECT_EQ(now->fields.subject, "Hi");
  EXPECT_EQ(now->revision, 2);
  EXPECT_EQ(p.count("SELECT revision FROM compose_draft"), 2);
}

TEST(ComposeDrafts, SaveRefusals) {
  StartedProfile p(kRows);
  Draft d = stored_new(p);
  struct Case {
    const char* name;
    std::string id;
    orvel_mail::Fields fields;
    std::optional<std::string> from;
    std::optional<std::string> quote;
    std::string want;
  };
  orvel_mail::Fields too_long;
  too_long.body.assign(1048577, 'x');
  orvel_mail::Fields near_limit;
  near_limit.body.assign(1048570, 'x');
  const std::vector<Case> cases = {
      {"limits come before a missing draft", "nobody", too_long, {}, {}, "draft exceeds limits"},
      {"a missing draft", "nobody", {}, {}, {}, "no row"},
      {"body and quote together over the limit", d.id, near_limit, {}, std::string(10, 'q'), "draft exceeds limits"},
      {"a sender that is not the account's", d.id, {}, "eve@x.example", {}, "from not verified"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = p.s.outbox().save_draft_parts(c.id, 1, c.fields, c.from, c.quote);
    ASSERT_FALSE(r);
    if (c.want == "no row") {
      EXPECT_TRUE(is_no_row(r.error())) << r.error().message();
    } else {
      EXPECT_EQ(error_text(r.error()), c.want);
    }
  }
  EXPECT_EQ(p.count("SELECT revision FROM compose_draft"), 1);
}

TEST(ComposeDrafts, QuoteIsKeptWhileTheBodyEndsWithIt) {
  StartedProfile p(kRows);
  Draft d = stored_new(p);
  orvel_mail::Fields f;
  f.body = "mine";
  auto parts = p.s.outbox().save_draft_parts(d.id, 1, f, std::nullopt, std::string("> old"));
  ASSERT_TRUE(parts) << parts.error().message();
  EXPECT_EQ(parts->fields.body, "mine\n\n> old");
  f.body = "edited\n\n> old";
  auto kept = p.s.outbox().save_draft(d.id, 2, f, "me@work.example");
  ASSERT_TRUE(kept) << kept.error().message();
  EXPECT_EQ(kept->quote, "> old");
  EXPECT_EQ(kept->from, std::optional<std::string>("me@work.example"));
  f.body = "quote gone";
  auto cleared = p.s.outbox().save_draft(d.id, 3, f, std::nullopt);
  ASSERT_TRUE(cleared);
  EXPECT_EQ(cleared->quote, "");
}

TEST(ComposeDrafts, AQuoteTheBodyNoLongerEndsWithIsLookedForAgain) {
  StartedProfile p(kRows);
  Draft d = stored_new(p);
  d.mode = orvel_mail::Mode::Reply;
  d.id = orvel_mail::new_id();
  ASSERT_TRUE(p.s.outbox().save_new_draft(d));
  orvel_mail::Fields f;
  f.body = "mine";
  ASSERT_TRUE(p.s.outbox().save_draft_parts(d.id, 1, f, std::nullopt, std::string("ann@x.example wrote:\n> old")));
  f.body = "mine\n\nBob <bob@x.example> wrote:\n> new\n";
  auto saved = p.s.outbox().save_draft(d.id, 2, f, std::nullopt);
  ASSERT_TRUE(saved) << saved.error().message();
  EXPECT_EQ(saved->quote, "Bob <bob@x.example> wrote:\n> new\n");
  EXPECT_EQ(saved->fields.body, f.body);
}

TEST(ComposeDrafts, OlderDraftsTakeTheirQuoteOnceAtTheNextStart) {
  StartedProfile p(kRows);
  Draft d = stored_new(p);
  d.mode = orvel_mail::Mode::Reply;
  d.fields.body = "mine\n\nann@x.example wrote:\n> old\n";
  d.quote = "";
  // 40 older drafts (more than one batch) and one submission keep no quote
  // member; one draft has a null quote, which counts as present.
  p.run("DELETE FROM compose_draft");
  const std::string json = orvel_core::json::to_text(d);
  ASSERT_TRUE(p.c.execute("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<40) "
                          "INSERT INTO compose_draft SELECT 'd'||i,'a',1,json_remove(?1,'$.quote') FROM n",
                          json));
  ASSERT_TRUE(p.c.execute("INSERT INTO compose_draft VALUES('nil','a',1,json_set(?1,'$.quote',json('null')))", json));
  ASSERT_TRUE(p.c.execute("INSERT INTO submission(a,state,due,mid,draft,raw,envelope,sender,name,reply) "
                          "VALUES('a','held',1,'<s@x>',json_remove(?1,'$.quote'),x'','[]','me@x','Me',1)",
                          json));
  p.run("DELETE FROM draft_migration");
  auto started = p.s.schema_steps().init_submissions();
  ASSERT_TRUE(started) << started.error().message();
  const std::string quote = "ann@x.example wrote:\n> old\n";
  EXPECT_EQ(p.count("SELECT count(*) FROM compose_draft WHERE json_extract(data,'$.quote')=" +
                    std::string("'ann@x.example wrote:'||char(10)||'> old'||char(10)")),
            40);
  EXPECT_EQ(p.text("SELECT json_type(data,'$.quote') FROM compose_draft WHERE id='nil'"), "null");
  EXPECT_EQ(p.text("SELECT json_extract(draft,'$.quote') FROM submission"), quote);
  EXPECT_EQ(p.text("SELECT name FROM draft_migration"), "structured-quote-v1");

  // Done once: a draft stored without a quote member later is left alone.
  ASSERT_TRUE(p.c.execute("UPDATE compose_draft SET data=json_remove(data,'$.quote') WHERE id='d1'"));
  ASSERT_TRUE(p.s.schema_steps().init_submissions());
  EXPECT_EQ(p.text("SELECT coalesce(json_type(data,'$.quote'),'none') FROM compose_draft WHERE id='d1'"), "none");
}

TEST(ComposeDrafts, AnUnreadableOlderDraftStopsTheStartAndTheMigrationRunsAgain) {
  StartedProfile p(kRows);
  p.run("INSERT INTO compose_draft VALUES('bad','a',1,'{\"id\":\"bad\"}');"
        "INSERT INTO discarded_draft VALUES('old','a',0,'{}');"
        "DELETE FROM draft_migration;");
  auto started = p.s.schema_steps().init_submissions();
  ASSERT_FALSE(started);
  EXPECT_EQ(error_text(started.error()), "invalid compose data");
  EXPECT_EQ(p.count("SELECT count(*) FROM draft_migration"), 0);
  EXPECT_EQ(p.count("SELECT count(*) FROM discarded_draft"), 1);
  p.run("DELETE FROM compose_draft WHERE id='bad'");
  ASSERT_TRUE(p.s.schema_steps().init_submissions());
  EXPECT_EQ(p.count("SELECT count(*) FROM draft_migration"), 1);
  EXPECT_EQ(p.count("SELECT count(*) FROM discarded_draft"), 0);
}

TEST(ComposeDrafts, AThreadIsUsableWhileItHoldsAMessageThatIsNoDraft) {
  StartedProfile p(kRows);
  // c1 holds ordinary mail; "drafts" only a message of the drafts mailbox;
  // "continued" only a server draft a local draft continues; "mixed" a draft
  // and one ordinary message.
  p.run(R"sql(
INSERT INTO collections VALUES('a','a:drafts','Drafts','drafts');
INSERT INTO conversations VALUES('a','drafts','x',1,'p',0),('a','continued','x',1,'p',0),('a','mixed','x',1,'p',0);
INSERT INTO entries(a,id,conversation,author,endpoint,date_ms,preview,unread,starred) VALUES
  ('a','d1','drafts','Me','me@work.example',1,'p',0,0),('a','k1','continued','Me','me@work.example',1,'p',0,0),
  ('a','d2','mixed','Me','me@work.example',1,'p',0,0),('a','r2','mixed','Ann','ann@x.example',2,'p',0,0);
INSERT INTO memberships VALUES('a','d1','a:drafts'),('a','d2','a:drafts');
INSERT INTO draft_continues(id,a,entry) VALUES('local','a','k1');
)sql");
  struct Case {
    std::optional<std::string> conversation;
    bool usable;
  };
  const std::vector<Case> cases = {
      {"c1", true}, {"drafts", false}, {"continued", false}, {"mixed", true}, {"unknown", false}, {std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.conversation.value_or("none"));
    auto got = p.s.outbox().usable_thread("a", c.conversation);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.usable ? c.conversation : std::nullopt);
  }
}

TEST(ComposeDrafts, DiscardUndoWindow) {
  struct Case {
    const char* name;
    std::int64_t after;
    std::int64_t revision;
    bool restored;
  };
  const std::vector<Case> cases = {
      {"just inside the window", 9999, 1, true},
      {"the window's end", 10000, 1, false},
      {"another revision", 10, 2, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StartedProfile p(kRows);
    Draft d = stored_new(p);
    p.run("INSERT INTO draft_continues(id,a,entry) VALUES('" + d.id + "','a','m2')");
    ASSERT_FALSE(p.s.outbox().discard_draft_at(d.id, 5, 1000));  // not the stored revision
    ASSERT_TRUE(p.s.outbox().discard_draft_at(d.id, 1, 1000));
    EXPECT_EQ(p.count("SELECT count(*) FROM compose_draft"), 0);
    EXPECT_EQ(p.count("SELECT due FROM draft_cleanup"), 11000);
    auto back = p.s.outbox().undo_discard(d.id, c.revision, 1000 + c.after);
    EXPECT_EQ(static_cast<bool>(back), c.restored);
    if (c.restored) {
      EXPECT_EQ(back->revision, 2);
      EXPECT_EQ(p.count("SELECT count(*) FROM draft_cleanup"), 0);
      auto ids = p.s.outbox().drafts("a");
      ASSERT_TRUE(ids);
      EXPECT_EQ(*ids, std::vector<std::string>{d.id});
    } else {
      EXPECT_EQ(error_text(back.error()), "discard undo expired");
      EXPECT_EQ(p.count("SELECT count(*) FROM compose_draft"), 0);
    }
  }
}

TEST(ComposeDrafts, AttachmentListChanges) {
  struct Case {
    const char* name;
    std::vector<std::string> order;  // empty: remove `remove`
    std::string remove;
    std::string want;  // error text, or the ids after
  };
  const std::vector<Case> cases = {
      {"reorder", {"y", "z", "x"}, "", "y,z,x"},
      {"an id twice", {"x", "x", "y"}, "", "no such attachment"},
      {"an unknown id", {"x", "y", "q"}, "", "no such attachment"},
      {"one left out", {"z", "x"}, "", "every attachment once"},
      {"remove", {}, "y", "x,z"},
      {"remove an unknown id", {}, "q", "no such attachment"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StartedProfile p(kRows);
    Draft d = stored_new(p);
    for (const char* id : {"x", "y", "z"}) ASSERT_TRUE(p.s.outbox().add_attachment(d.id, attachment(id)));
    auto r = c.order.empty() ? p.s.outbox().remove_attachment(d.id, c.remove) : p.s.outbox().reorder_attachments(d.id, c.order);
    auto now = p.s.outbox().draft(d.id);
    ASSERT_TRUE(now);
    if (!r) {
      EXPECT_EQ(error_text(r.error()), c.want);
      EXPECT_EQ(now->revision, 4);
      EXPECT_EQ(now->attachments.size(), 3u);
      continue;
    }
    std::string ids;
    for (const auto& a : r->attachments) ids += (ids.empty() ? "" : ",") + a.id;
    EXPECT_EQ(ids, c.want);
    EXPECT_EQ(r->revision, 5);
    EXPECT_EQ(*now, *r);
  }
}

TEST(ComposeDrafts, AHundredAttachmentsAtMost) {
  StartedProfile p(kRows);
  Draft d = stored_new(p);
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(p.s.outbox().add_attachment(d.id, attachment(std::to_string(i))));
  auto r = p.s.outbox().add_attachment(d.id, attachment("one more"));
  ASSERT_FALSE(r);
  EXPECT_EQ(error_text(r.error()), "tooManyAttachments");
}

TEST(ComposeDrafts, OriginAndKeepLocal) {
  StartedProfile p(kRows);
  auto m1 = p.s.outbox().origin("a", "m1");
  ASSERT_TRUE(m1) << m1.error().message();
  ASSERT_TRUE(*m1);
  EXPECT_EQ((*m1)->from, "Ann A x <ann@x.example>");
  EXPECT_EQ((*m1)->to, std::vector<std::string>{"Me <me@work.example>"});
  EXPECT_EQ((*m1)->cc, std::vector<std::string>{"cat@x.example"});
  EXPECT_EQ((*m1)->text, "hello");
  auto m2 = p.s.outbox().origin("a", "m2");
  ASSERT_FALSE(m2);
  EXPECT_EQ(error_text(m2.error()), "hydrate original first");
  auto none = p.s.outbox().origin("a", "m9");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_EQ(*p.s.outbox().has_compose_headers("a", "m1"), true);
  EXPECT_EQ(*p.s.outbox().has_compose_headers("a", "m9"), false);

  p.run("INSERT INTO draft_remote(id,a,state) VALUES('d1','a','conflict'),('d2','a','saved')");
  EXPECT_EQ(*p.s.outbox().draft_keep_local("d1"), true);
  EXPECT_EQ(*p.s.outbox().draft_keep_local("d2"), false);
  EXPECT_EQ(p.text("SELECT state||force FROM draft_remote WHERE id='d1'"), "pending1");
}

TEST(ComposeDrafts, ProviderDraftsAndTheirContinuation) {
  StartedProfile p(kRows);
  p.run(R"sql(
INSERT INTO collections VALUES('a','Drafts','Drafts','drafts');
INSERT INTO entries(a,id,conversation,author,endpoint,date_ms,preview,unread,starred)
  VALUES('a','s1','c1','Me',' me@work.example ',1,'p',0,0),('a','s2','c1','Me',NULL,2,'p',0,0),
        ('a','s3','c1','Me',NULL,3,'p',0,0);
INSERT INTO memberships VALUES('a','s1','Drafts'),('a','s2','Drafts'),('a','s3','Drafts');
INSERT INTO recipients VALUES('a','s1','to',0,'Ann','ann@x.example');
INSERT INTO compose_headers(a,entry,mid,refs,reply_to,subject,bcc) VALUES('a','s1','<s1@x>','["<r@x>"]','[]','Plan','["b@x"]');
INSERT INTO parts(a,entry,id,mime,filename,size,downloadable,original,readable)
  VALUES('a','s1','1','text/plain',NULL,1,0,NULL,'text'),('a','s2','1','text/html',NULL,1,0,NULL,NULL);
)sql");
  auto s1 = p.s.outbox().provider_draft("a", "s1");
  ASSERT_TRUE(s1) << s1.error().message();
  EXPECT_EQ(s1->fields.to, std::vector<std::string>{"Ann <ann@x.example>"});
  EXPECT_EQ(s1->fields.bcc, std::vector<std::string>{"b@x"});
  EXPECT_EQ(s1->fields.subject, "Plan");
  EXPECT_EQ(s1->fields.body, "text");
  EXPECT_EQ(s1->refs, std::vector<std::string>{"<r@x>"});
  EXPECT_EQ(s1->from, std::optional<std::string>("me@work.example"));
  auto s2 = p.s.outbox().provider_draft("a", "s2");
  ASSERT_FALSE(s2);
  EXPECT_EQ(error_text(s2.error()), "hydrate original first");
  auto s3 = p.s.outbox().provider_draft("a", "s3");  // no body parts, no compose headers
  ASSERT_TRUE(s3);
  EXPECT_EQ(s3->fields.body, "");
  EXPECT_EQ(s3->fields.subject, "Lunch");
  auto m1 = p.s.outbox().provider_draft("a", "m1");
  ASSERT_FALSE(m1);
  EXPECT_EQ(error_text(m1.error()), "not a provider draft");

  Draft d = stored_new(p);
  ASSERT_TRUE(p.s.outbox().link_continuation(d.id, "a", "s1"));
  EXPECT_EQ(*p.s.outbox().continuation("a", "s1"), std::optional<std::string>(d.id));
  ASSERT_TRUE(p.s.outbox().discard_draft_at(d.id, 1, 1000));
  EXPECT_EQ(*p.s.outbox().continuation("a", "s1"), std::optional<std::string>(d.id));  // still restorable
  p.run("DELETE FROM discarded_draft");
  EXPECT_EQ(*p.s.outbox().continuation("a", "s1"), std::nullopt);
}

TEST(ComposeDrafts, CarriedDraftsReplaceOnlyOlderOnes) {
  StartedProfile p(kRows);
  Draft d = stored_new(p);
  d.revision = 5;
  d.fields.subject = "five";
  ASSERT_TRUE(p.s.outbox().put_carried_draft(d));
  d.revision = 4;
  d.fields.subject = "four";
  auto r = p.s.outbox().put_carried_draft(d);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->fields.subject, "five");
  EXPECT_EQ(r->revision, 5);
}

TEST(ComposeDrafts, ACarriedIdOfAnotherAccountIsNeverWritten) {
  StartedProfile p(std::string(kRows) + "INSERT INTO accounts VALUES('b','Home','imap','Me','me@home.example',0.1,"
                                        "'folders',1);");
  Draft d = stored_new(p);
  d.revision = 3;
  d.fields.subject = "mine";
  ASSERT_TRUE(p.s.outbox().put_carried_draft(d));
  // The same revision replaces the data too.
  d.fields.subject = "mine again";
  auto same = p.s.outbox().put_carried_draft(d);
  ASSERT_TRUE(same) << same.error().message();
  EXPECT_EQ(same->fields.subject, "mine again");

  for (const std::int64_t revision : {2, 3, 9}) {
    SCOPED_TRACE(revision);
    Draft theirs = d;
    theirs.account = "b";
    theirs.revision = revision;
    theirs.fields.subject = "theirs";
    auto r = p.s.outbox().put_carried_draft(theirs);
    ASSERT_FALSE(r);
    EXPECT_EQ(error_text(r.error()), "draft account");
    EXPECT_EQ(p.text("SELECT a||'/'||revision||'/'||json_extract(data,'$.fields.subject') FROM compose_draft WHERE "
                     "id='" + d.id + "'"),
              "a/3/mine again");
  }
}

TEST(ComposeDrafts, ACarriedDraftIsReadOnlyWhenStoredAndReadable) {
  StartedProfile p(kRows);
  EXPECT_EQ(*p.s.outbox().carried_draft("7c0a4f7e-6a37-4f0e-9c1e-2b6f8f5f1d2a"), std::nullopt);
  Draft d = stored_new(p);
  auto got = p.s.outbox().carried_draft(d.id);
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_TRUE(*got);
  EXPECT_EQ(**got, d);
  p.run("UPDATE compose_draft SET data='{not a draft'");
  auto bad = p.s.outbox().carried_draft(d.id);
  ASSERT_FALSE(bad);
  EXPECT_EQ(error_text(bad.error()), "invalid compose data");
}

TEST(ComposeDrafts, ADraftHasGoneOutWhileItsSendLivesOrTheServerSentIt) {
  struct Case {
    const char* state;
    const char* failure;  // SQL text
    bool gone;
  };
  const Case cases[] = {
      {"held", "NULL", true},
      {"scheduled", "NULL", true},
      {"submitting", "NULL", true},
      {"uncertain", "NULL", true},
      {"unconfirmed", "NULL", true},
      {"accepted", "NULL", true},
      {"relayed", "NULL", true},
      {"canceled", "NULL", false},
      {"rejected", "NULL", false},
      {"rejected", "'\"RecipientRefused\"'", false},
      {"rejected", "'{\"SentElsewhere\":{\"entry\":null}}'", true},
      {"rejected", "'{\"MaybeSentElsewhere\":{\"entry\":null}}'", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.state) + " " + c.failure);
    StartedProfile p(kRows);
    Draft d = stored_new(p);
    EXPECT_FALSE(*p.s.outbox().draft_gone_out(d.id));
    p.run("INSERT INTO submission(a,state,due,mid,draft,raw,envelope,sender,name,reply,failure) VALUES('a','" +
          std::string(c.state) + "',0,'<m@x>',json_object('id','" + d.id + "'),x'','[]','me','Me',0," + c.failure +
          ")");
    EXPECT_EQ(*p.s.outbox().draft_gone_out(d.id), c.gone);
  }
  // The server's word that the draft went out counts without any send.
  StartedProfile p(kRows);
  Draft d = stored_new(p);
  p.run("INSERT INTO draft_remote(id,a,state) VALUES('" + d.id + "','a','saved')");
  EXPECT_FALSE(*p.s.outbox().draft_gone_out(d.id));
  p.run("UPDATE draft_remote SET state='sent'");
  EXPECT_TRUE(*p.s.outbox().draft_gone_out(d.id));
  EXPECT_FALSE(*p.s.outbox().draft_gone_out("never-seen"));
}

TEST(OutgoingBlobs, TheFolderHoldsEveryEntrysLength) {
  testing::TempDir tmp;
  EXPECT_EQ(blobs::held(tmp.path()), 0u);  // no folder
  std::filesystem::create_directories(blobs::folder(tmp.path()));
  EXPECT_EQ(blobs::held(tmp.path()), 0u);
  std::ofstream(blobs::folder(tmp.path()) / "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d", std::ios::binary) << "0123456789";
  std::ofstream(blobs::folder(tmp.path()) / "tmp-0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4e", std::ios::binary) << "abcde";
  EXPECT_EQ(blobs::held(tmp.path()), 15u);
}

class CountingDigest : public blobs::Digest {
 public:
  void update(std::span<const std::uint8_t> bytes) override { n_ += bytes.size(); }
  std::string hex() override { return std::to_string(n_); }

 private:
  std::size_t n_ = 0;
};

TEST(OutgoingBlobs, TakeStoresWholeBlobsWithinTheLimit) {
  testing::TempDir tmp;
  struct Case {
    const char* name;
    std::uint64_t size;
    bool from_file;
    std::string want;  // empty: stored
  };
  const std::vector<Case> cases = {
      {"empty", 0, false, ""},
      {"exactly the limit", blobs::kBlobLimit, false, ""},
      {"one byte more", blobs::kBlobLimit + 1, false, "attachmentTooLarge"},
      {"from a file", 300000, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint8_t> bytes(c.size, 7);
    Result<blobs::Taken> r = Err(Error(Error::Busy{}));
    if (c.from_file) {
      const auto file = tmp.path() / "source";
      std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
      const int fd = ::open(file.c_str(), O_RDONLY);
      r = blobs::take(tmp.path(), blobs::FileSource{fd}, std::nullopt, std::make_unique<CountingDigest>());
      ::close(fd);
    } else {
      r = blobs::take(tmp.path(), std::span<const std::uint8_t>(bytes), c.size, std::make_unique<CountingDigest>());
    }
    if (c.want.empty()) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->size, c.size);
      EXPECT_EQ(r->sha256, std::to_string(c.size));
      EXPECT_TRUE(orvel_mail::is_uuid(r->blob));
      EXPECT_EQ(std::filesystem::file_size(blobs::folder(tmp.path()) / r->blob), c.size);
      std::filesystem::remove(blobs::folder(tmp.path()) / r->blob);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(error_text(r.error()), c.want);
    }
    // Nothing half-written stays.
    EXPECT_TRUE(std::filesystem::is_empty(blobs::folder(tmp.path())));
  }
}

// A digest whose text is the bytes fed to it.
class EchoDigest : public blobs::Digest {
 public:
  void update(std::span<const std::uint8_t> bytes) override { text_.append(bytes.begin(), bytes.end()); }
  std::string hex() override { return text_; }

 private:
  std::string text_;
};

TEST(OutgoingBlobs, OnlyBlobNamesNameFilesOfTheFolder) {
  const std::filesystem::path profile = "/p";
  const std::string id = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
  EXPECT_EQ(blobs::path(profile, id), blobs::folder(profile) / id);
  EXPECT_EQ(blobs::path(profile, "0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D"),
            blobs::folder(profile) / "0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D");
  EXPECT_EQ(blobs::path(profile, std::string(36, '-')), blobs::folder(profile) / std::string(36, '-'));
  const std::vector<std::string> bad = {"tmp-" + id, id.substr(1), id + "0", "../" + id.substr(3),
                                        std::string(36, 'g'), std::string()};
  for (const auto& name : bad) EXPECT_FALSE(blobs::path(profile, name)) << name;
}

TEST(OutgoingBlobs, ReadGivesTheBytesOnlyAsTheirRecordSays) {
  testing::TempDir tmp;
  const std::string content = "hello blob";
  const std::span<const std::uint8_t> view(reinterpret_cast<const std::uint8_t*>(content.data()), content.size());
  auto taken = blobs::take(tmp.path(), view, content.size(), std::make_unique<EchoDigest>());
  ASSERT_TRUE(taken) << taken.error().message();
  const auto file = blobs::folder(tmp.path()) / taken->blob;
  orvel_mail::DraftAttachment stored = attachment("a1");
  stored.blob = taken->blob;
  stored.size = taken->size;
  stored.sha256 = taken->sha256;

  struct Case {
    const char* name;
    std::function<void(orvel_mail::DraftAttachment&)> change;
    std::string on_disk;  // the file's bytes; empty: no file
    std::string want;     // the bytes read, or the refusal
    bool read;
  };
  const std::vector<Case> cases = {
      {"as stored", {}, content, content, true},
      {"bytes changed, same length", {}, "hello blub", "attachmentDamaged", false},
      {"bytes changed without a digest", [](auto& a) { a.sha256.clear(); }, "hello blub", "hello blub", true},
      {"one byte short", [](auto& a) { a.sha256.clear(); }, "hello blo", "attachmentMissing", false},
      {"one byte more", [](auto& a) { a.sha256.clear(); }, "hello blobs", "attachmentMissing", false},
      {"no file", {}, "", "attachmentMissing", false},
      {"a name that is no blob name", [](auto& a) { a.blob = "../" + a.blob; }, content, "attachmentMissing", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(file);
    if (!c.on_disk.empty()) std::ofstream(file, std::ios::binary) << c.on_disk;
    auto a = stored;
    if (c.change) c.change(a);
    auto r = blobs::read(tmp.path(), a, std::make_unique<EchoDigest>());
    if (c.read) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(*r, c.want);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(error_text(r.error()), c.want);
    }
  }
}

}  // namespace drafts_compose_test
}  // namespace orvel_store
