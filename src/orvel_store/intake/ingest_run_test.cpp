// A page of many messages reads the correspondents, the mailboxes' roles and
// the arrival base once and remembers what it wrote; what it stores must be
// what storing each message on its own stores.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orvel_store/ingest_testing.hpp"
#include "orvel_store/intake/ingest.hpp"
#include "orvel_store/intake/intake.hpp"

namespace orvel_store {
// Named, so that its helpers stand apart from other tests built in one unit.
namespace ingest_run_test {

using namespace orvel_store::testing;

// Every row of the tables a message writes beside itself, in a fixed order.
std::string dump(Connection& c) {
  std::string out;
  for (const char* sql :
       {"SELECT group_concat(x,'|') FROM (SELECT a||','||address||','||name||','||last_ms||','||"
        "written AS x FROM correspondent ORDER BY a,address)",
        "SELECT group_concat(x,'|') FROM (SELECT a||','||address||','||day||','||n AS x FROM "
        "correspondent_sent ORDER BY a,address,day)",
        "SELECT group_concat(x,'|') FROM (SELECT a||','||address||','||term AS x FROM "
        "correspondent_term ORDER BY a,address,term)",
        "SELECT group_concat(x,'|') FROM (SELECT a||','||entry||','||role||','||ordinal||','||"
        "name||','||coalesce(endpoint,'-') AS x FROM recipients ORDER BY a,entry,role,ordinal)",
        "SELECT group_concat(x,'|') FROM (SELECT a||','||entry||','||box AS x FROM memberships "
        "ORDER BY a,entry,box)",
        "SELECT group_concat(x,'|') FROM (SELECT a||','||entry||','||conversation AS x FROM "
        "arrival ORDER BY a,entry)"}) {
    auto v = c.query_one<std::optional<std::string>>(sql);
    EXPECT_TRUE(v) << sql << ": " << (v ? "" : v.error().message());
    out += (v && *v) ? **v : std::string("<none>");
    out += '\n';
  }
  return out;
}

orvel_source::Entry mail(const std::string& id, std::int64_t date_ms,
                         std::vector<std::string> boxes, orvel_source::Actor from,
                         std::vector<orvel_source::Actor> to,
                         std::vector<orvel_source::Actor> cc = {}) {
  orvel_source::Entry e = entry(id, "acct:t1", date_ms, std::move(boxes));
  e.author = std::move(from);
  e.to = std::move(to);
  e.cc = std::move(cc);
  return e;
}

orvel_source::Actor person(const std::string& name, const std::string& address) {
  return {name, address};
}

struct Case {
  const char* name;
  std::vector<Change> changes;
  std::optional<std::int64_t> arrival_since;  // the account's arrival base
};

std::vector<Case> cases() {
  const auto bo = person("Bo", "bo@example.com");
  const auto bo_new = person("Bo Renamed", "BO@example.com");
  const auto cy = person("Cy", "cy@example.com");
  const auto noname = person("", "dee@example.com");
  const auto me = person("Me", "me@example.com");
  std::vector<Case> out;
  out.push_back({"the same people again, newer and older, under other names",
                 {conversation("acct:t1", "Hello", 5000),
                  Change::Entry{mail("acct:m1", 3000, {"acct:inbox"}, bo, {me, cy})},
                  Change::Entry{mail("acct:m2", 1000, {"acct:inbox"}, bo_new, {me}, {cy, noname})},
                  Change::Entry{mail("acct:m3", 5000, {"acct:archive"}, bo_new, {noname, cy})},
                  Change::Entry{mail("acct:m4", 4000, {"acct:inbox"}, noname, {bo})}},
                 std::nullopt});
  out.push_back({"sent mail writes to its recipients, a draft does not",
                 {conversation("acct:t1", "Hello", 9000),
                  Change::Entry{mail("acct:m1", 2000, {"acct:inbox"}, bo, {me})},
                  Change::Entry{mail("acct:m2", 3000, {"acct:sent"}, me, {bo, cy})},
                  Change::Entry{mail("acct:m3", 4000, {"acct:drafts"}, me, {noname})},
                  Change::Entry{mail("acct:m4", 5000, {"acct:sent", "acct:drafts"}, me, {cy})},
                  Change::Entry{mail("acct:m5", 6000, {"acct:sent"}, me, {bo}, {noname})}},
                 std::nullopt});
  out.push_back({"a mailbox made in the middle of the page",
                 {conversation("acct:t1", "Hello", 9000),
                  Change::Entry{mail("acct:m1", 2000, {"acct:inbox"}, bo, {cy})},
                  Change::Collection{orvel_source::Collection{"acct:out", "Out",
                                                              orvel_source::CollectionRole::Sent}},
                  Change::Entry{mail("acct:m2", 3000, {"acct:out"}, me, {bo, cy})},
                  Change::Entry{mail("acct:m3", 4000, {"acct:inbox", "acct:out"}, bo_new, {cy})}},
                 std::nullopt});
  out.push_back({"arrivals noted from the base on, and some minutes before it",
                 {conversation("acct:t1", "Hello", 9000),
                  Change::Entry{mail("acct:m1", 100'000, {"acct:inbox"}, bo, {cy})},
                  Change::Entry{mail("acct:m2", 1'400'000, {"acct:inbox"}, bo, {cy})},
                  Change::Entry{mail("acct:m3", 1'399'999, {"acct:inbox"}, bo, {cy})},
                  Change::Entry{mail("acct:m4", 3'000'000, {"acct:inbox"}, cy, {bo})}},
                 2'000'000});
  out.push_back({"no arrival base: nothing is noted",
                 {conversation("acct:t1", "Hello", 9000),
                  Change::Entry{mail("acct:m1", 3'000'000, {"acct:inbox"}, bo, {cy})}},
                 std::nullopt});
  return out;
}

Store run_profile(const std::filesystem::path& dir, const Case& c) {
  Store s = profile_with_account(dir);
  if (c.arrival_since) {
    auto r = s.connection().execute("INSERT INTO arrival_base VALUES('acct',?1)", *c.arrival_since);
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
  }
  return s;
}

TEST(IngestRun, OnePageStoresWhatEachMessageOnItsOwnStores) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    TempDir paged_dir, alone_dir;
    Store paged = run_profile(paged_dir.path(), c);
    Store alone = run_profile(alone_dir.path(), c);

    auto r =
        paged.intake().ingest_page("acct", "main", ChangePage{c.changes, PageEnd::Done{"done"}});
    ASSERT_TRUE(r) << r.error().message();

    // Each message by itself, every other change as a page of its own.
    for (const Change& change : c.changes) {
      if (auto* e = std::get_if<Change::Entry>(&change.v)) {
        auto one = insert_entry(alone.connection(), "acct", e->value);
        ASSERT_TRUE(one) << one.error().message();
      } else {
        auto one =
            alone.intake().ingest_page("acct", "main", ChangePage{{change}, PageEnd::Done{"done"}});
        ASSERT_TRUE(one) << one.error().message();
      }
    }
    const std::string stored = dump(paged.connection());
    EXPECT_EQ(stored, dump(alone.connection()));
    EXPECT_NE(stored.find("bo@example.com"), std::string::npos) << stored;
  }
}

}  // namespace ingest_run_test
}  // namespace orvel_store
