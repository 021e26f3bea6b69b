#include "orvel_mail/compose.hpp"

#include <gtest/gtest.h>

namespace orvel_mail {
namespace compose_test {

TEST(FieldsFit, Limits) {
  struct Case {
    const char* name;
    Fields fields;
    bool fits;
  };
  auto with = [](auto change) {
    Fields f;
    change(f);
    return f;
  };
  const std::vector<Case> cases = {
      {"empty", {}, true},
      {"body at the limit", with([](Fields& f) { f.body.assign(1048576, 'x'); }), true},
      {"body over", with([](Fields& f) { f.body.assign(1048577, 'x'); }), false},
      {"controls in the body", with([](Fields& f) { f.body = "a\tb\r\n\x01"; }), true},
      {"subject at the limit", with([](Fields& f) { f.subject.assign(2048, 's'); }), true},
      {"subject of 2049 bytes in 683 characters",
       with([](Fields& f) {
         for (int i = 0; i < 683; ++i) f.subject += "\u20ac";
       }),
       false},
      {"tab in the subject", with([](Fields& f) { f.subject = "a\tb"; }), false},
      {"DEL in the subject", with([](Fields& f) { f.subject = "a\x7f"; }), false},
      {"U+0085 in the subject", with([](Fields& f) { f.subject = "a\u0085"; }), false},
      {"U+00A0 and U+2028 in the subject", with([](Fields& f) { f.subject = "a\u00a0\u2028"; }), true},
      {"100 recipients", with([](Fields& f) {
         f.to.assign(98, "a@b");
         f.cc = {"c@d"};
         f.bcc = {"e@f"};
       }),
       true},
      {"101 recipients", with([](Fields& f) { f.cc.assign(101, "a@b"); }), false},
      {"an entry of 512 bytes", with([](Fields& f) { f.to = {std::string(512, 'a')}; }), true},
      {"an entry of 513 bytes", with([](Fields& f) { f.to = {std::string(513, 'a')}; }), false},
      {"a line break in an entry", with([](Fields& f) { f.bcc = {"a@b\n"}; }), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fields_fit(c.fields), c.fits);
  }
}

TEST(NormalizeRecipients, EachAddressOnceInItsFirstPlace) {
  struct Case {
    const char* name;
    Fields in;
    Fields want;
  };
  const auto lists = [](std::vector<std::string> to, std::vector<std::string> cc, std::vector<std::string> bcc) {
    Fields f;
    f.to = std::move(to);
    f.cc = std::move(cc);
    f.bcc = std::move(bcc);
    return f;
  };
  const std::vector<Case> cases = {
      {"trimmed, empty ones dropped", lists({" a@x ", "", "  "}, {}, {}), lists({"a@x"}, {}, {})},
      {"a repeat across lists stays in its first place", lists({"a@x"}, {"A@X", "b@x"}, {"b@x"}),
       lists({"a@x"}, {"b@x"}, {})},
      {"a named form wins over a bare one", lists({"a@x"}, {"Ann <a@x>"}, {}), lists({"Ann <a@x>"}, {}, {})},
      {"text without an address is kept", lists({"not an address"}, {}, {}), lists({"not an address"}, {}, {})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fields f = c.in;
    normalize_recipients(f);
    EXPECT_EQ(f, c.want);
  }
}

TEST(MakeDraft, ModeAndParentGoTogether) {
  Origin parent;
  parent.mid = "<p@x>";
  EXPECT_TRUE(make_draft("a", {}, Mode::New, std::nullopt));
  EXPECT_FALSE(make_draft("a", {}, Mode::New, parent));
  EXPECT_FALSE(make_draft("a", {}, Mode::Reply, std::nullopt));
  auto d = make_draft("a", {}, Mode::New, std::nullopt);
  EXPECT_EQ(d->revision, 1);
  EXPECT_TRUE(is_uuid(d->id));
  EXPECT_EQ(d->fields, Fields{});
  EXPECT_FALSE(d->thread);
}

TEST(MakeDraft, RepliesAndForwards) {
  Origin p;
  p.conversation = "c1";
  p.mid = "<p@x.example>";
  p.refs = {"<r1@x>", "bad id", "<p@x.example>"};
  p.from = "Ann <ann@x.example>";
  p.to = {"Me <me@x.example>", "Bob <bob@x.example>"};
  p.cc = {"cat@x.example", "bob@x.example"};
  p.subject = "Lunch";
  p.text = "one\r\n>two\n";
  p.date_ms = 0;
  struct Case {
    const char* name;
    Mode mode;
    std::vector<std::string> to, cc;
    std::string subject;
    std::string quote;
  };
  const std::vector<Case> cases = {
      {"reply", Mode::Reply, {"Ann <ann@x.example>"}, {}, "Re: Lunch",
       "On Thu, 1 Jan 1970 00:00:00 +0000, Ann <ann@x.example> wrote:\n> one\n>>two\n"},
      {"reply all", Mode::ReplyAll, {"Ann <ann@x.example>", "Bob <bob@x.example>"}, {"cat@x.example"}, "Re: Lunch",
       "On Thu, 1 Jan 1970 00:00:00 +0000, Ann <ann@x.example> wrote:\n> one\n>>two\n"},
      {"forward", Mode::Forward, {}, {}, "Fwd: Lunch",
       "---------- Forwarded message ----------\nFrom: Ann <ann@x.example>\nDate: Thu, 1 Jan 1970 00:00:00 "
       "+0000\nSubject: Lunch\nTo: Me <me@x.example>, Bob <bob@x.example>\nCc: cat@x.example, "
       "bob@x.example\n\none\n>two\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = make_draft("a", {"me@x.example"}, c.mode, p);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->fields.to, c.to);
    EXPECT_EQ(d->fields.cc, c.cc);
    EXPECT_EQ(d->fields.subject, c.subject);
    EXPECT_EQ(d->quote, c.quote);
    EXPECT_EQ(d->fields.body, "\n\n" + c.quote);
    EXPECT_EQ(d->thread, std::optional<std::string>("c1"));
    EXPECT_EQ(d->parent_id, std::optional<std::string>("p@x.example"));
    EXPECT_EQ(d->refs, (std::vector<std::string>{"r1@x", "p@x.example"}));
  }
}

}  // namespace compose_test
}  // namespace orvel_mail
