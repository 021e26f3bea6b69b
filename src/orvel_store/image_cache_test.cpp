// The image cache on disk with its limits, the picture headers it reads, and
// the recent inbox messages whose remote images are fetched ahead.

#include "orvel_store/image_cache.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "orvel_store/facts/images.hpp"
#include "orvel_store/schema/schema_steps.hpp"
#include "orvel_store/testing.hpp"

namespace orvel_store::image_cache {
namespace image_cache_test {

std::string png(std::uint32_t w, std::uint32_t h, std::size_t body = 0) {
  std::string b("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR", 16);
  for (std::uint32_t v : {w, h})
    for (int shift = 24; shift >= 0; shift -= 8) b.push_back(static_cast<char>((v >> shift) & 0xFF));
  b.append(body, 'x');
  return b;
}

TEST(PictureHeaders, SizesOfTheKnownKindsAndTheLimits) {
  struct Case {
    const char* name;
    std::string bytes;
    std::optional<Dimensions> size;
    bool too_large;
  };
  const std::string gif = std::string("GIF89a\x20\x03\x58\x02", 10) + "rest";
  const std::string jpeg = std::string("\xFF\xD8\xFF\xE0\x00\x04\x00\x00\xFF\xC0\x00\x11\x08\x01\xE0\x02\x80", 17);
  const std::string webp = std::string("RIFF\0\0\0\0WEBPVP8X\x0a\0\0\0\0\0\0\0\x3f\x01\0\xef\0\0", 30);
  const std::string bmp = std::string("BM", 2) + std::string(16, '\0') + std::string("\x10\0\0\0\xf0\xff\xff\xff", 8);
  for (const auto& c : std::vector<Case>{
           {"png", png(640, 480), Dimensions{640, 480}, false},
           {"gif", gif, Dimensions{800, 600}, false},
           {"jpeg", jpeg, Dimensions{640, 480}, false},
           {"webp", webp, Dimensions{320, 240}, false},
           {"bmp upside down", bmp, Dimensions{16, 16}, false},
           {"zero side", png(0, 10), Dimensions{0, 10}, true},
           {"too wide", png(16385, 1), Dimensions{16385, 1}, true},
           {"too many pixels", png(4097, 4096), Dimensions{4097, 4096}, true},
           {"largest", png(4096, 4096), Dimensions{4096, 4096}, false},
           {"not a picture", "<html>", std::nullopt, true},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(image_size(c.bytes), c.size);
    EXPECT_EQ(is_picture(c.bytes), c.size.has_value());
    EXPECT_EQ(image_too_large(c.bytes), c.too_large);
  }
}

TEST(ImageCache, StoresByTheAddressDigestWithSizesAndReopens) {
  testing::TempDir tmp;
  auto cache = ImageDiskCache::open(tmp.path());
  const std::string url = "https://img.example.com/a.png";
  EXPECT_FALSE(cache->contains(url));
  ASSERT_TRUE(cache->put(url, png(2, 3), Dimensions{2, 3}));
  EXPECT_TRUE(cache->contains(url));
  // The lower-case hex SHA-256 of the address.
  EXPECT_EQ(cache->file_for(url).filename().string(),
            "45c4c9f4fbb4c73d75f0d96c901da540b440c8ce1532d84c1fa188bd1856e6b9");
  EXPECT_EQ(cache->file_for(url).parent_path(), tmp.path() / "cache" / "images");
  std::ifstream in(cache->file_for(url), std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  EXPECT_EQ(bytes.str(), png(2, 3));
  EXPECT_FALSE(cache->put(url, "", std::nullopt));

  auto again = ImageDiskCache::open(tmp.path());
  EXPECT_TRUE(again->contains(url));
  EXPECT_EQ(again->dimensions(url), (Dimensions{2, 3}));
  std::ifstream dims(tmp.path() / "cache" / "images" / "dims.tsv");
  std::string line;
  ASSERT_TRUE(std::getline(dims, line));
  EXPECT_EQ(line, cache->file_for(url).filename().string() + "\t2\t3");
}

TEST(ImageCache, TheOldestImagesGoWhenTheCacheIsFull) {
  testing::TempDir tmp;
  auto cache = ImageDiskCache::open(tmp.path());
  // Three images of 48 MiB: the third pushes the first out of 128 MiB.
  const std::string big = png(10, 10, 48u << 20);
  for (const char* u : {"https://a.example/1.png", "https://a.example/2.png", "https://a.example/3.png"})
    ASSERT_TRUE(cache->put(u, big, Dimensions{10, 10}));
  EXPECT_FALSE(cache->contains("https://a.example/1.png"));
  EXPECT_FALSE(cache->dimensions("https://a.example/1.png"));
  EXPECT_TRUE(cache->contains("https://a.example/2.png"));
  EXPECT_TRUE(cache->contains("https://a.example/3.png"));
  EXPECT_FALSE(cache->put("https://a.example/huge.png", std::string(ImageDiskCache::kMaxBytes + 1, 'x'), std::nullopt));
}

struct Profile {
  Profile() {
    auto opened = Store::create(tmp.path(), std::nullopt, false);
    EXPECT_TRUE(opened);
    s.emplace(std::move(*opened));
    EXPECT_TRUE(s->schema_steps().init_outbox());
    exec("INSERT INTO accounts VALUES('acct','Mail','imap','Me','me@example.com',0,'folders',1);"
         "INSERT INTO collections VALUES('acct','acct:inbox','Inbox','inbox'),('acct','acct:junk','Junk','junk'),"
         "('acct','acct:trash','Trash','trash'),('acct','acct:drafts','Drafts','drafts'),"
         "('acct','acct:arch','Archive','archive');"
         "INSERT INTO conversations VALUES('acct','c','Hi',1,'People',0);");
  }
  void exec(const std::string& sql) { EXPECT_TRUE(s->connection().batch(sql)) << sql; }
  // A message of conversation c dated `date` in `box`, with an HTML body
  // unless `html` is false.
  void message(const std::string& id, std::int64_t date, bool unread, const std::string& box, bool html = true) {
    exec("INSERT INTO entries(a,id,conversation,author,endpoint,date_ms,preview,unread,starred) VALUES('acct','" + id +
         "','c','Ann','ann@x.example'," + std::to_string(date) + ",'p'," + (unread ? "1" : "0") + ",0);"
         "INSERT INTO memberships VALUES('acct','" + id + "','" + box + "');"
         "INSERT INTO parts(a,entry,id,mime,filename,size,downloadable,original) VALUES('acct','" + id + "','1','" +
         (html ? "text/html" : "text/plain") + "',NULL,3,0,X'3c703e');");
  }
  std::vector<std::string> ids(std::int64_t since, std::int64_t limit) {
    auto got = images::image_prefetch_candidates(s->connection(), since, limit);
    EXPECT_TRUE(got) << got.error().message();
    std::vector<std::string> out;
    if (got)
      for (const auto& c : *got) out.push_back(c.message);
    return out;
  }
  testing::TempDir tmp;
  std::optional<Store> s;
};

TEST(ImagePrefetchCandidates, RecentInboxHtmlUnreadFirstThenNewest) {
  Profile p;
  p.message("old", 100, true, "acct:inbox");
  p.message("read-new", 400, false, "acct:inbox");
  p.message("unread-a", 300, true, "acct:inbox");
  p.message("unread-b", 350, true, "acct:inbox");
  p.message("plain", 500, true, "acct:inbox", false);
  p.message("archived", 500, true, "acct:arch");
  p.message("junk", 500, true, "acct:inbox");
  p.exec("INSERT INTO memberships VALUES('acct','junk','acct:junk');");
  p.message("drafted", 500, true, "acct:drafts");
  p.exec("INSERT INTO memberships VALUES('acct','drafted','acct:inbox');");
  p.message("trashing", 500, true, "acct:inbox");
  p.exec("INSERT INTO write_group VALUES(1,'acct',0,0);"
         "INSERT INTO write_job(j,op,entry,thread,verb,dest,state) VALUES(1,1,'trashing','c','move','acct:trash',"
         "'queued');"
         "INSERT INTO write_patch VALUES(1,'box:acct:trash',0,1);");
  // A finished move no longer holds it back.
  p.message("moved-back", 450, false, "acct:inbox");
  p.exec("INSERT INTO write_job(j,op,entry,thread,verb,dest,state) VALUES(2,1,'moved-back','c','move',"
         "'acct:trash','applied');"
         "INSERT INTO write_patch VALUES(2,'box:acct:trash',0,1);");
  EXPECT_EQ(p.ids(200, 40), (std::vector<std::string>{"unread-b", "unread-a", "moved-back", "read-new"}));
  EXPECT_EQ(p.ids(200, 2), (std::vector<std::string>{"unread-b", "unread-a"}));

  auto one = images::arrival_image_candidate(p.s->connection(), "acct", "unread-a");
  ASSERT_TRUE(one);
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ(one->front(), (images::PrefetchCandidate{"acct", "c", "unread-a", 300, "Ann", "ann@x.example", "p"}));
  auto none = images::arrival_image_candidate(p.s->connection(), "acct", "plain");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

}  // namespace image_cache_test
}  // namespace orvel_store::image_cache
