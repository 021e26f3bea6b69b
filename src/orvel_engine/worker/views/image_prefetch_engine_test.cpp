// The engine's prefetching of a new message's images from a loopback HTTPS
// server into the image cache, with its caps, its byte share per message,
// and its failures.

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>

#include "orvel_core/task/select.hpp"
#include "orvel_core/time.hpp"
#include "orvel_engine/worker/mail/job_rig.hpp"
#include "orvel_engine/worker/upkeep/maintenance.hpp"
#include "orvel_engine/worker/views/image_prefetch.hpp"
#include "orvel_engine/worker/views/image_prefetch_state.hpp"
#include "orvel_engine/worker/views/image_server_testing.hpp"
#include "orvel_engine/worker/views/viewer.hpp"
#include "orvel_store/facts/images.hpp"
#include "orvel_store/image_cache.hpp"
#include "orvel_store/upkeep/owner_upkeep.hpp"
#include "orvel_testing/servers.hpp"

namespace orvel_engine::worker::image_prefetch {

namespace image_prefetch_engine_test {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using image_testing::ImageServer;
using image_testing::Response;
using namespace std::chrono_literals;
using Keys = std::set<std::string, std::less<>>;

// A PNG header of the given size followed by `fill` bytes.
std::string picture(std::uint32_t w, std::uint32_t h, std::size_t fill = 16) {
  std::string b("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR", 16);
  for (std::uint32_t v : {w, h})
    for (int shift = 24; shift >= 0; shift -= 8) b.push_back(static_cast<char>((v >> shift) & 0xFF));
  b.append(fill, 'p');
  return b;
}

Response ok(std::string body) { return ImageServer::status(http::status::ok, std::move(body)); }

// Lets the worker's image downloads run to their end on the rig's runtime,
// handing each push to the owner as its loop does and finishing the jobs it
// starts; `stored` collects the addresses of the images pushed as stored.
asio::awaitable<void> settle(Worker& w, orvel_core::task::Receiver<Push>& pushes, std::vector<std::string>& stored) {
  namespace task = orvel_core::task;
  // A bound on the turns, so that a fault shows as a failed test.
  for (int turn = 0; turn < 6000; ++turn) {
    w.viewer().start_arrival_bodies();
    auto& tasks = w.viewer().prefetcher().state().tasks;
    const bool downloading =
        std::any_of(tasks.begin(), tasks.end(), [](const task::AbortHandle& t) { return !t.is_finished(); });
    std::optional<Push> push;
    if (!w.jobs.is_empty()) {
      auto got = co_await task::select(task::recv(pushes), task::join_next(w.jobs), task::sleep_for(10ms));
      if (got.index() == 0) {
        push = std::move(std::get<0>(got));
      } else if (got.index() == 1) {
        auto job = std::move(std::get<1>(got));
        if (job && *job) co_await w.finish(std::move(**job));
      }
    } else {
      auto got = co_await task::select(task::recv(pushes), task::sleep_for(10ms));
      if (got.index() == 0) push = std::move(std::get<0>(got));
      else if (!downloading) co_return;
    }
    if (push) {
      if (auto* s = std::get_if<Push::ImageStored>(&push->v)) stored.push_back(s->what);
      co_await w.push_page(std::move(*push));
    }
  }
  ADD_FAILURE() << "the downloads did not end";
}

std::string file_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// A worker on a demonstration profile in a test profile whose downloads
// trust the image server, with messages of our own in its inbox.
struct Inbox {
  Inbox() : r(20261229) {
    r.w().settings.prefetch = true;
    auto& state = r.w().viewer().prefetcher().state();
    state.fixture = true;
    state.test_ca = ca.ca_pem();
    auto box = r.w().store.connection().query_one<std::string>(
        "SELECT id FROM collections WHERE a=?1 AND role='inbox'", r.account);
    EXPECT_TRUE(box);
    if (box) inbox = *box;
  }
  // A new unread inbox message whose HTML shows `paths` of the image server.
  orvel_store::images::PrefetchCandidate message(const std::string& name, const std::vector<std::string>& paths) {
    std::string html = "<p>Hi</p>";
    for (const auto& p : paths) html += "<img src=\"" + server.url(p) + "\">";
    return message_of(name, html);
  }
  orvel_store::images::PrefetchCandidate message_of(const std::string& name, const std::string& html) {
    const std::string id = r.account + ":" + name;
    const std::string conv = "c-" + name;
    EXPECT_TRUE(r.w().store.connection().batch(
        "INSERT INTO conversations VALUES('" + r.account + "','" + conv + "','Hi',1,'People',0);"
        "INSERT INTO entries(a,id,conversation,author,endpoint,date_ms,preview,unread,starred) VALUES('" + r.account +
        "','" + id + "','" + conv + "','Ann','ann@x.example'," + std::to_string(orvel_core::time::now_ms()) +
        ",'p',1,0);"
        "INSERT INTO memberships VALUES('" + r.account + "','" + id + "','" + inbox + "');"));
    EXPECT_TRUE(r.w().store.connection().execute(
        "INSERT INTO parts(a,entry,id,mime,filename,size,downloadable,original) VALUES(?1,?2,'1','text/html',NULL,?3,0,?4)",
        r.account, id, static_cast<std::int64_t>(html.size()), orvel_store::Blob{html}));
    EXPECT_TRUE(r.w().store.connection().execute(
        "INSERT INTO mime_descriptor(a,entry,part,charset,cid) VALUES(?1,?2,'1','utf-8',NULL)", r.account, id));
    return {r.account, conv, id, 0, "Ann", "ann@x.example", "p"};
  }
  // The message noted as a new arrival, as the store notes one it takes in.
  void arrive(const orvel_store::images::PrefetchCandidate& c) {
    EXPECT_TRUE(r.w().store.connection().execute("INSERT INTO arrival(a,entry,conversation,at_ms) VALUES(?1,?2,?3,1)",
                                                  c.account, c.message, c.conversation));
  }
  Keys schedule(const std::vector<orvel_store::images::PrefetchCandidate>& c, bool force) {
    return r.rt->block_on([](Worker& w, std::vector<orvel_store::images::PrefetchCandidate> c, bool force)
                              -> asio::awaitable<Keys> { co_return w.viewer().schedule_images(c, force); }(r.w(), c, force));
  }
  std::vector<std::string> settle() {
    std::vector<std::string> stored;
    r.rt->block_on(image_prefetch_engine_test::settle(r.w(), *r.rig.pushes, stored));
    return stored;
  }

  orvel_testing::TestAuthority ca;
  ImageServer server{ca};
  job_rig::JobRig r;
  std::string inbox;
};

TEST(ImagePrefetchEngine, ANewMessagesImagesAreCachedBeforeItsNoticeGoes) {
  Inbox g;
  ASSERT_TRUE(g.server.ok());
  auto newest = g.r.w().store.owner_upkeep().newest_arrival();
  ASSERT_TRUE(newest);
  g.r.w().upkeep().arrivals().cursor = *newest;
  const std::string a = picture(40, 30), b = picture(8, 8);
  g.server.route("/a.png", [a] { return ok(a); });
  g.server.route("/b.png", [b] { return ok(b); });
  g.server.route("/busy.png", [] { return ImageServer::status(http::status::service_unavailable); });
  g.server.route("/pixel.gif", [] { return ok(picture(1, 1)); });
  g.server.route("/mail/open.gif", [] { return ok(picture(1, 1)); });
  // A redirect to an open tracker is refused at its hop.
  g.server.route("/c.png", [&g] { return ImageServer::redirect(g.server.url("/mail/open.gif")); });
  const auto news = g.message_of(
      "news", "<html><body><p>Sale</p><img src=\"" + g.server.url("/a.png") + "\"><img src=\"" + g.server.url("/b.png") +
                  "\"><img src=\"" + g.server.url("/busy.png") + "\"><img src=\"" + g.server.url("/c.png") +
                  "\"><img src=\"" + g.server.url("/pixel.gif") + "\" width=\"1\" height=\"1\"></body></html>");
  // A second arrival that shows only the two good images: both stored, its
  // notice is free to go.
  const auto shown = g.message_of("shown", "<img src=\"" + g.server.url("/a.png") + "\"><img src=\"" +
                                               g.server.url("/b.png") + "\">");
  g.arrive(news);
  g.arrive(shown);
  g.r.rt->block_on([](Worker& w) -> asio::awaitable<void> {
    EXPECT_TRUE(w.upkeep().prepare_arrivals());
    co_return;
  }(g.r.w()));
  EXPECT_EQ(g.r.w().upkeep().arrivals().gates.size(), 2u);
  const auto stored = g.settle();

  // The images shown are stored and announced once; the pixel, the tracker
  // behind a redirect and the busy server's image are not.
  EXPECT_EQ(stored.size(), 2u);
  EXPECT_EQ(Keys(stored.begin(), stored.end()), (Keys{g.server.url("/a.png"), g.server.url("/b.png")}));
  auto& state = g.r.w().viewer().prefetcher().state();
  auto& cache = *state.cache;
  EXPECT_EQ(file_text(cache.file_for(g.server.url("/a.png"))), a);
  EXPECT_EQ(cache.dimensions(g.server.url("/a.png")), (orvel_store::image_cache::Dimensions{40, 30}));
  EXPECT_TRUE(cache.contains(g.server.url("/b.png")));
  EXPECT_FALSE(cache.contains(g.server.url("/busy.png")));
  EXPECT_FALSE(cache.contains(g.server.url("/c.png")));
  EXPECT_EQ(cache.file_for(g.server.url("/a.png")).parent_path(), g.r.w().profile / "cache" / "images");
  EXPECT_TRUE(std::filesystem::exists(g.r.w().profile / "cache" / "images" / "dims.tsv"));
  EXPECT_EQ(g.server.asked("/pixel.gif"), 0);
  EXPECT_EQ(g.server.asked("/mail/open.gif"), 0);
  EXPECT_EQ(g.server.asked("/c.png"), 1);
  EXPECT_EQ(g.server.asked("/a.png"), 1);
  EXPECT_EQ(g.server.asked("/b.png"), 1);
  // The arrival whose images are all stored was let go by the pushes; the
  // other waits for its deadline.
  for (const auto& [seq, gate] : g.r.w().upkeep().arrivals().gates) {
    ASSERT_TRUE(gate.images);
    EXPECT_EQ(*gate.images, (Keys{g.server.url("/busy.png"), g.server.url("/c.png")}));
  }
  EXPECT_LE(g.r.w().upkeep().arrivals().gates.size(), 1u);

  // The busy image waits five minutes; the refused redirect is given up.
  {
    auto shared = state.shared->lock();
    EXPECT_TRUE(shared->pending.empty());
    ASSERT_TRUE(shared->fails.contains(g.server.url("/busy.png")));
    const auto& busy = shared->fails.at(g.server.url("/busy.png"));
    EXPECT_FALSE(busy.permanent);
    EXPECT_EQ(busy.failures, 1);
    EXPECT_GT(busy.until, std::chrono::steady_clock::now() + 290s);
    ASSERT_TRUE(shared->fails.contains(g.server.url("/c.png")));
    EXPECT_TRUE(shared->fails.at(g.server.url("/c.png")).permanent);
  }

  // Asked again for the message, the prefetcher answers what is not yet
  // cached but fetches none of it now.
  EXPECT_EQ(g.schedule({news}, true), (Keys{g.server.url("/busy.png"), g.server.url("/c.png")}));
  g.settle();
  EXPECT_EQ(g.server.asked("/busy.png"), 1);
  EXPECT_EQ(g.server.asked("/c.png"), 1);
}

TEST(ImagePrefetchEngine, AtMost48ImagesAMessageAndTwelveMegabytesBetweenThem) {
  Inbox g;
  ASSERT_TRUE(g.server.ok());
  std::vector<std::string> many;
  for (int i = 0; i < 60; ++i) {
    many.push_back("/many/" + std::to_string(i) + ".png");
    g.server.route(many.back(), [] { return ok(picture(2, 2)); });
  }
  const auto sixty = g.message("sixty", many);
  // Three images of nearly 5 MB: the third one done is past the message's
  // share and is dropped, whichever it is.
  const std::vector<std::string> large = {"/large/1.png", "/large/2.png", "/large/3.png"};
  for (const auto& p : large) g.server.route(p, [] { return ok(picture(1000, 1000, 5000000)); });
  const auto three = g.message("three", large);

  const auto wanted = g.schedule({sixty, three}, true);
  EXPECT_EQ(wanted.size(), 63u);
  EXPECT_EQ(g.r.w().viewer().prefetcher().state().tasks.size(), 51u);
  const auto stored = g.settle();
  auto& cache = *g.r.w().viewer().prefetcher().state().cache;
  int cached = 0;
  for (const auto& p : many) cached += cache.contains(g.server.url(p)) ? 1 : 0;
  EXPECT_EQ(cached, 48);
  int large_cached = 0;
  for (const auto& p : large) large_cached += cache.contains(g.server.url(p)) ? 1 : 0;
  EXPECT_EQ(large_cached, 2);
  EXPECT_EQ(stored.size(), 50u);
  // Nothing failed: the dropped one may be asked for again.
  EXPECT_TRUE(g.r.w().viewer().prefetcher().state().shared->lock()->fails.empty());
  EXPECT_TRUE(g.r.w().viewer().prefetcher().state().shared->lock()->pending.empty());
}

TEST(ImagePrefetchEngine, APassLooksAtAMessageOnceAndTurningTheSettingOnLooksAgain) {
  Inbox g;
  ASSERT_TRUE(g.server.ok());
  g.server.route("/once.png", [] { return ImageServer::status(http::status::not_found); });
  g.message("once", {"/once.png"});
  const auto pass = [&g](bool force) {
    g.r.rt->block_on([](Worker& w, bool force) -> asio::awaitable<void> {
      w.viewer().prefetch_images(force);
      co_return;
    }(g.r.w(), force));
    g.settle();
  };
  pass(true);
  EXPECT_EQ(g.server.asked("/once.png"), 1);
  {
    auto shared = g.r.w().viewer().prefetcher().state().shared->lock();
    ASSERT_TRUE(shared->fails.contains(g.server.url("/once.png")));
    EXPECT_TRUE(shared->fails.at(g.server.url("/once.png")).permanent);
    // Past its wait, the address could be asked again; only the message
    // having been looked at holds it back.
    shared->fails.clear();
  }
  pass(true);
  EXPECT_EQ(g.server.asked("/once.png"), 1);
  g.r.rt->block_on([](Worker& w) -> asio::awaitable<void> {
    w.viewer().set_auto_images(true);
    co_return;
  }(g.r.w()));
  g.settle();
  EXPECT_EQ(g.server.asked("/once.png"), 2);
  // Off, no pass runs.
  g.r.w().viewer().prefetcher().set_auto_images(g.r.w().profile, false);
  g.r.w().viewer().prefetcher().state().shared->lock()->fails.clear();
  g.r.w().viewer().prefetcher().forget_message(g.r.account, g.r.account + ":once");
  pass(true);
  EXPECT_EQ(g.server.asked("/once.png"), 2);
}

TEST(ImagePrefetchEngine, AMeteredNetworkAbortsTheDownloadsButKeepsWhatWasLookedAt) {
  Inbox g;
  ASSERT_TRUE(g.server.ok());
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> reached{false};
  g.server.route("/slow.png", [released, &reached] {
    reached = true;
    released.wait();
    return ok(picture(2, 2));
  });
  const auto slow = g.message("slow", {"/slow.png"});
  using orvel_api::accounts::NetworkPath;
  g.r.rt->block_on([](Worker& w, std::atomic<bool>& reached) -> asio::awaitable<void> {
    w.viewer().prefetch_images(true);
    // The download waits in the server's answer.
    for (int turn = 0; turn < 6000 && !reached.load(); ++turn) co_await orvel_core::task::sleep(5ms);
    EXPECT_TRUE(w.set_network(NetworkPath::Metered));
  }(g.r.w(), reached));
  auto& state = g.r.w().viewer().prefetcher().state();
  EXPECT_TRUE(reached.load());
  EXPECT_TRUE(state.tasks.empty());
  EXPECT_TRUE(state.shared->lock()->pending.empty());
  EXPECT_TRUE(state.seen.contains(std::pair<std::string, std::string>(slow.account, slow.message)));
  release.set_value();
  EXPECT_TRUE(g.settle().empty());
  // An aborted download records nothing and stores nothing.
  EXPECT_TRUE(state.shared->lock()->fails.empty());
  EXPECT_FALSE(state.cache->contains(g.server.url("/slow.png")));

  // Back on an unmetered network, the message looked at is not scheduled
  // again until it is forgotten.
  g.r.rt->block_on([](Worker& w) -> asio::awaitable<void> {
    EXPECT_TRUE(w.set_network(NetworkPath::Unmetered));
    co_return;
  }(g.r.w()));
  g.settle();
  EXPECT_EQ(g.server.asked("/slow.png"), 1);
  g.r.w().viewer().prefetcher().forget_message(slow.account, slow.message);
  g.r.rt->block_on([](Worker& w) -> asio::awaitable<void> {
    w.viewer().prefetch_images(false);
    co_return;
  }(g.r.w()));
  EXPECT_EQ(g.settle().size(), 1u);
  EXPECT_EQ(g.server.asked("/slow.png"), 2);
  EXPECT_TRUE(state.cache->contains(g.server.url("/slow.png")));
}

}  // namespace image_prefetch_engine_test

}  // namespace orvel_engine::worker::image_prefetch
