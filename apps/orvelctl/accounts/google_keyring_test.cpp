// A Google account added end to end on a normal profile: the engine signs
// in at Google's own addresses (Google's stand-in, a process of its own,
// where Google's names lead to loopback), and the refresh grant lands in the
// Secret Service of the session bus, nowhere else. Runs as the CTest test
// google_keyring; skipped elsewhere.

#include <gtest/gtest.h>

#include "orvel_store/store.hpp"
#include "orvelctl/google_hosts_testing.hpp"

namespace orvelctl::engine {
namespace google_keyring_test {

using orvel_api::answer::Answer;

TEST(GoogleHostsKeyring, AnAddedAccountKeepsItsGrantInTheSecretService) {
  if (auto why = testing::google_hosts_missing()) GTEST_SKIP() << *why;
  testing::GoogleProcess google;
  std::string page;
  {
    testing::RunningEngine e(google.profile);
    ASSERT_TRUE(e.link);
    auto added = testing::add_google(*e.link, google.client_file, &page);
    ASSERT_TRUE(added) << added.error();
    EXPECT_EQ(*added, Answer(Answer::Connected{}));
    EXPECT_FALSE(testing::google_account_id(*e.link).empty());
  }
  // The browser came back to the engine, which said it worked.
  EXPECT_NE(page.find("200 Google let Tovra in. You can close this page."), std::string::npos) << page;
  // Google was asked at its own addresses: the code exchanged once.
  ASSERT_EQ(google.grants().size(), 1u) << google.requests();
  const std::string grant = google.grants()[0];

  auto store = orvel_store::Store::open(google.profile, false);
  ASSERT_TRUE(store) << store.error().message();
  auto rows = store->connection().query_rows<std::string, std::optional<std::string>>(
      "SELECT credential,api_base FROM google_accounts");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  const auto& [handle, api_base] = (*rows)[0];
  EXPECT_FALSE(api_base);
  auto pending = store->connection().query_rows<std::string>("SELECT handle FROM pending_credential");
  ASSERT_TRUE(pending);
  EXPECT_TRUE(pending->empty());

  // The grant is the Secret Service's item under the account's handle; no
  // credential file was made and the database does not hold it.
  auto item = orvel_platform::secrets::open(google.profile, handle, "gmail.googleapis.com", false, false);
  ASSERT_TRUE(item) << item.error().message;
  auto kept = (*item)->get();
  ASSERT_TRUE(kept) << kept.error().message;
  EXPECT_EQ(kept->expose(), grant);
  EXPECT_FALSE(std::filesystem::exists(google.profile / "credential-files"));
  EXPECT_EQ(testing::file_text(google.profile / "orvel.sqlite").find(grant), std::string::npos);

  // A new engine signs the account in with the grant read back from there.
  {
    testing::RunningEngine e(google.profile);
    ASSERT_TRUE(e.link);
    const std::string account = testing::google_account_id(*e.link);
    auto synced = e.link->ask_id(orvel_api::command::Sync{account});
    ASSERT_TRUE(synced) << synced.error();
  }
  EXPECT_NE(google.requests().find("\"refresh_token\": \"" + grant + "\""), std::string::npos) << google.requests();
  ASSERT_TRUE((*item)->remove());
}

}  // namespace google_keyring_test
}  // namespace orvelctl::engine
