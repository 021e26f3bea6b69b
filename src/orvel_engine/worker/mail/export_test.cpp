#include "orvel_engine/worker/mail/export.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "orvel_engine/worker/mail/job_rig.hpp"
#include "orvel_engine/worker/sources_testing.hpp"
#include "orvel_engine/worker/sync/remote.hpp"
#include "orvel_engine/worker/sync/sync.hpp"
#include "orvel_testing/temp_dir.hpp"

namespace orvel_engine::worker {
namespace export_test {

namespace asio = boost::asio;
namespace cmd = orvel_api::command;
namespace fs = std::filesystem;
using drafts_testing::answered_as;
using drafts_testing::fault_of;
using orvel_api::answer::Answer;
using orvel_core::Result;

constexpr std::uint32_t kSeed = 20261221;
constexpr std::int64_t kMarch7At0905 = 1741338300000;  // 2025-03-07 09:05 UTC

std::string raw_of(std::string_view entry) { return "Subject: " + std::string(entry) + "\r\n\r\nbody\r\n"; }

// The demonstration source with a raw message made of each entry's id, so
// that every exported file's contents are known.
class RawSource : public testing::ForwardingSource {
 public:
  using ForwardingSource::ForwardingSource;
  orvel_source::Pending<std::vector<std::byte>> raw_message(std::string_view entry, std::uint64_t limit) override {
    EXPECT_EQ(limit, 67'108'864u);
    const auto text = raw_of(entry);
    const auto* p = reinterpret_cast<const std::byte*>(text.data());
    co_return std::vector<std::byte>(p, p + text.size());
  }
};

class RawOpener : public SourceOpener {
 public:
  asio::awaitable<Result<FreshSource, Fault>> open_source(const Remote& remote, const fs::path& profile) override {
    auto inner = co_await SourceOpener::open_source(remote, profile);
    if (!inner) co_return inner;
    inner->source = std::make_unique<RawSource>(std::move(inner->source));
    co_return inner;
  }
};

std::string bytes_of(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::string> names_of(const Outcome& o) {
  std::vector<std::string> out;
  const auto* files = o ? std::get_if<Answer::Files>(&o->v) : nullptr;
  if (!files) {
    ADD_FAILURE() << answered_as(o);
    return out;
  }
  for (const auto& p : files->value) out.push_back(p.value.filename().string());
  return out;
}

TEST(ExportNames, TitleDateAndAlternatives) {
  const auto utc = orvel_core::time::LocalClock::fixed(0, 0);
  const auto plus2 = orvel_core::time::LocalClock::fixed(0, 7200);
  struct Case {
    const char* name;
    std::optional<std::string> title;
    std::int64_t date;
    orvel_core::time::LocalClock clock;
    std::string want;
  } cases[] = {
      {"title and date", "Invoice", kMarch7At0905, utc, "Invoice 2025-03-07 0905.eml"},
      {"local time", "Invoice", kMarch7At0905, plus2, "Invoice 2025-03-07 1105.eml"},
      {"no title", std::nullopt, kMarch7At0905, utc, "Message 2025-03-07 0905.eml"},
      {"blank title", " \t ", kMarch7At0905, utc, "Message 2025-03-07 0905.eml"},
      {"no date", "Old", 0, utc, "Old 1970-01-01 0000.eml"},
      {"made safe", "Re: a/b?", kMarch7At0905, utc, "Re_ a_b_ 2025-03-07 0905.eml"},
      {"long title cut", std::string(200, 'x'), kMarch7At0905, utc, std::string(120, 'x') + " 2025-03-07 0905.eml"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(mail_export::file_name(c.title, c.date, c.clock), c.want);
  }
  EXPECT_EQ(mail_export::alternative("A 2025-03-07 0905.eml", 2), "A 2025-03-07 0905 2.eml");
  EXPECT_EQ(mail_export::alternative("noext", 1000), "noext 1000");
}

TEST(ExportNames, TakenNamesAreNeverOverwritten) {
  orvel_testing::TempDir tmp;
  const std::string name = "A.eml";
  const std::string one = "one";
  const auto bytes = [](const std::string& s) {
    return std::span<const std::byte>(reinterpret_cast<const std::byte*>(s.data()), s.size());
  };
  auto first = mail_export::write_message(tmp.path(), name, bytes(one));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->filename(), "A.eml");
  const std::string two = "two";
  auto second = mail_export::write_message(tmp.path(), name, bytes(two));
  ASSERT_TRUE(second);
  EXPECT_EQ(second->filename(), "A 2.eml");
  EXPECT_EQ(bytes_of(tmp.path() / "A.eml"), "one");
  EXPECT_EQ(bytes_of(tmp.path() / "A 2.eml"), "two");
  for (int n = 3; n <= 1000; ++n) std::ofstream(tmp.path() / ("A " + std::to_string(n) + ".eml")) << "x";
  auto full = mail_export::write_message(tmp.path(), name, bytes(two));
  ASSERT_FALSE(full);
  EXPECT_EQ(fault_of(full.error()), fault_of(Fault(Fault::Storage{})));
  // A folder that cannot be written is Storage too.
  auto nowhere = mail_export::write_message(tmp.path() / "missing", name, bytes(two));
  ASSERT_FALSE(nowhere);
  EXPECT_EQ(fault_of(nowhere.error()), fault_of(Fault(Fault::Storage{})));
}

TEST(ExportMessages, WritesTheRawMessagesOfAConversation) {
  job_rig::JobRig r(kSeed);
  ASSERT_TRUE(r.rt);
  r.w().sync().runs().set_opener(std::make_shared<RawOpener>());
  const std::string& a = r.account;
  // Two messages of one minute, a blank-titled conversation and one of 501.
  std::string sql = "INSERT INTO conversations VALUES('" + a + "','c-inv','Invoice',1,'p',0),('" + a +
                    "','c-blank','  ',1,'p',0),('" + a + "','c-big','Big',1,'p',0);";
  auto entry = [&](const std::string& conversation, const std::string& id, std::int64_t date) {
    sql += "INSERT INTO entries(a,id,conversation,author,endpoint,date_ms,preview,unread,starred) VALUES('" + a +
           "','" + id + "','" + conversation + "','Ann','ann@x.example'," + std::to_string(date) + ",'p',0,0);";
  };
  entry("c-inv", "inv-2", kMarch7At0905 + 1000);
  entry("c-inv", "inv-1", kMarch7At0905);
  entry("c-blank", "blank-1", kMarch7At0905);
  for (int i = 0; i < 501; ++i) entry("c-big", "big-" + std::to_string(i), kMarch7At0905 + i * 60000);
  r.run(sql);

  const auto clock = orvel_core::time::LocalClock::now();
  const auto when = [&](std::int64_t ms) {
    const auto c = clock.civil(ms);
    char out[32];
    std::snprintf(out, sizeof out, "%04lld-%02u-%02u %02u%02u", static_cast<long long>(c.year), c.month, c.day, c.hour,
                  c.minute);
    return std::string(out);
  };
  const std::string at = when(kMarch7At0905);
  const fs::path root = r.rig.folder();
  auto folder = [&](const std::string& name) {
    fs::create_directories(root / name);
    return (root / name).string();
  };
  std::ofstream(root / "a-file") << "x";
  const std::string invalid = fault_of(Fault(Fault::Invalid{}));

  struct Case {
    const char* name;
    cmd::ExportMessages command;
    std::vector<std::string> files;  // written, in order; empty: refused with `refusal`
    std::string refusal;
  } cases[] = {
      {"the whole conversation, oldest first, one minute",
       {{a, "c-inv"}, std::nullopt, folder("whole")},
       {"Invoice " + at + ".eml", "Invoice " + at + " 2.eml"},
       {}},
      {"one message", {{a, "c-inv"}, "inv-2", folder("one")}, {"Invoice " + at + ".eml"}, {}},
      {"blank title", {{a, "c-blank"}, std::nullopt, folder("blank")}, {"Message " + at + ".eml"}, {}},
      {"one of 501", {{a, "c-big"}, "big-3", folder("big-one")}, {"Big " + when(kMarch7At0905 + 180000) + ".eml"}, {}},
      {"501 messages", {{a, "c-big"}, std::nullopt, folder("big")}, {}, invalid},
      {"a message of another conversation", {{a, "c-inv"}, "blank-1", folder("other")}, {}, fault_of(Fault(Fault::Stale{}))},
      {"no messages", {{a, "c-none"}, std::nullopt, folder("none")}, {}, invalid},
      {"a file as folder", {{a, "c-inv"}, std::nullopt, (root / "a-file").string()}, {}, invalid},
      {"a missing folder", {{a, "c-inv"}, std::nullopt, (root / "missing").string()}, {}, invalid},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = c.command.dir;
    auto got = r.ask(c.command);
    if (c.files.empty()) {
      EXPECT_EQ(answered_as(got), c.refusal);
      if (fs::is_directory(dir)) { EXPECT_TRUE(fs::is_empty(dir)); }
      continue;
    }
    EXPECT_EQ(names_of(got), c.files);
    if (got) {
      for (const auto& p : std::get<Answer::Files>(got->v).value) {
        EXPECT_EQ(p.value.parent_path(), dir);
        EXPECT_TRUE(bytes_of(p.value).starts_with("Subject: ")) << p.value;
      }
    }
  }
  EXPECT_EQ(bytes_of(root / "one" / ("Invoice " + at + ".eml")), raw_of("inv-2"));
  // Again into the same folder: the next free name.
  EXPECT_EQ(names_of(r.ask(cmd::ExportMessages{{a, "c-inv"}, "inv-2", root / "one"})),
            std::vector<std::string>{"Invoice " + at + " 2.eml"});
}

}  // namespace export_test
}  // namespace orvel_engine::worker
