// The work-notification section of the demonstration automated mail: what a
// software team's code host, build service, error tracker and site host send,
// and the owner's new-sign-in alerts. All bodies are plain text.

#include <charconv>
#include <cstdint>
#include <iterator>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "orvel_core/data/automated.hpp"
#include "orvel_core/data/directory.hpp"
#include "orvel_core/data/html.hpp"
#include "orvel_core/random.hpp"

namespace orvel_core::data::automated {
namespace {

using random::chance;
using random::pick;

constexpr std::string_view CODE_HOST = "Codeberth";
constexpr std::string_view CODE_HOST_SLUG = "codeberth";
constexpr std::string_view CI = "Relay CI";
constexpr std::string_view CI_SLUG = "relayci";
constexpr std::string_view TRACKER = "Faultline";
constexpr std::string_view TRACKER_SLUG = "faultline";
// One address sends the sign-in alerts of all three providers.
constexpr std::string_view SECURITY_ADDRESS = "security@accountguard.example";

constexpr std::string_view REPOS[] = {"atlas", "atlas-android", "sync-core", "web"};

struct PullRequest {
  std::string_view title;
  std::string_view description;
};

constexpr PullRequest PULLS[] = {
    {"Fix flaky offline merge test",
     "Pins the clock in the merge fixture and removes the retry wrapper that was hiding the "
     "failure."},
    {"Batch sync uploads in groups of 50",
     "Cuts round trips for large notebooks. Median sync time drops from 2.1 s to 1.4 s in "
     "staging."},
    {"Show conflict markers in the editor",
     "First pass at inline conflict markers. Uses an icon and a label as well as colour."},
    {"Drop support for Android 9", "Usage is under 0.4% and it blocks the new storage API."},
    {"Retry uploads with backoff",
     "Replaces the fixed 5 s retry with exponential backoff and jitter."},
    {"Export notebooks as CSV", "Adds CSV export behind a flag. Dates are written as ISO 8601."},
    {"Fix date parsing in export",
     "Exports were shifting dates by one day for people west of UTC."},
    {"Upgrade the HTTP client", "Routine upgrade. No behaviour change expected."},
};

// The owner's colleagues who write code, from the cast.
constexpr std::string_view COLLEAGUES[] = {"jonas", "aiko", "luis", "omar", "wei"};

constexpr std::string_view REVIEW_COMMENTS[] = {"Looks good to me. One nit inline about naming.",
                                                "Can we add a test for the empty notebook case?",
                                                "Approved. Nice cleanup.",
                                                "I'd hold this until after the freeze."};

constexpr std::string_view BUILD_STEPS[] = {"test:android", "test:sync-core", "lint", "build:web"};

constexpr std::string_view ERRORS[] = {
    "NullPointerException in SyncQueue.flush",     "Timeout in NotebookStore.load",
    "IllegalStateException: cursor closed",        "OutOfMemoryError in ImageCache",
    "SQLiteFullException in AttachmentStore",      "SocketTimeoutException in UploadWorker",
    "ConcurrentModificationException in EntryList"};

// The studio's client sites, as the site host names them.
constexpr std::string_view SITES[] = {"copperkettle-preview", "linden-architects",
                                      "wheelhouse-cycles"};

constexpr std::string_view SIGN_IN_ACCOUNTS[] = {"personal", "work", "studio"};

std::string name_of(std::string_view key) {
  return directory::person(key).name;
}

std::string first_name(std::string_view key) {
  const std::string name = name_of(key);
  return name.substr(0, name.find(' '));
}

model::Address code_host_sender(const std::string& person) {
  return addr(person + " (" + std::string(CODE_HOST) + ")",
              "notifications@" + html::host(CODE_HOST_SLUG));
}

std::string hex(uint64_t n) {
  char buf[20];
  auto r = std::to_chars(std::begin(buf), std::end(buf), n, 16);
  return std::string(buf, r.ptr);
}

std::string sign_in_sender(std::string_view account) {
  if (account == "work") return std::string(directory::EMPLOYER) + " IT";
  if (account == "studio") return std::string(directory::STUDIO_PROVIDER);
  return std::string(directory::PERSONAL_PROVIDER);
}

}  // namespace

void notifications(std::vector<AutoThread>& out, uint32_t& state, uint64_t scale) {
  const std::string org(directory::EMPLOYER_SLUG);
  const std::string code_host(CODE_HOST);
  for (uint64_t i = 0; i < 63 * scale; ++i) {
    const uint64_t k = i % 9;
    const std::string repo = org + "/" + std::string(pick(state, REPOS));
    const PullRequest& pr = pick(state, PULLS);
    const std::string number = std::to_string(random::floor(state, 141) + 380);
    const std::string_view author_key = pick(state, COLLEAGUES);
    const std::string author = name_of(author_key);
    const std::string link =
        "https://" + html::host(CODE_HOST_SLUG) + "/" + repo + "/pull/" + number;
    const std::string short_name = repo.substr(repo.rfind('/') + 1);
    const std::string title(pr.title);

    if (k <= 2) {
      const std::string files = std::to_string(random::floor(state, 9) + 1);
      const std::string added = std::to_string(random::floor(state, 237) + 4);
      const std::string removed = std::to_string(random::floor(state, 121));
      std::string body = author + " requested your review on " + repo + "#" + number + ".\n\n" +
                         title + "\n\n" + std::string(pr.description) + "\n\n" + files +
                         " files changed, +" + added + " \u2212" + removed + "\n\nView it on " +
                         code_host + ":\n" + link +
                         "\n\nYou are receiving this because your review was requested.";
      AutoThread t = one("work", model::Category::Notifications,
                         "[" + repo + "] " + title + " (#" + number + ")", code_host_sender(author),
                         model::Body::Text{std::move(body)});
      if (chance(state, 0.5)) {
        std::vector<std::string_view> others;
        for (auto key : COLLEAGUES)
          if (key != author_key) others.push_back(key);
        const std::string_view reviewer = pick(state, std::span<const std::string_view>(others));
        const std::string_view comment = pick(state, REVIEW_COMMENTS);
        t.messages.push_back(AutoMessage{
            model::Body::Text{std::string(comment) +
                              "\n\n\u2014\nReply to this email directly or view it on " +
                              code_host + ":\n" + link},
            code_host_sender(name_of(reviewer)),
            {}});
      }
      if (chance(state, 0.3)) {
        t.messages.push_back(AutoMessage{
            model::Body::Text{"Merged #" + number + " into main.\n\n\u2014\nView it on " +
                              code_host + ":\n" + link},
            code_host_sender(author),
            {}});
      }
      out.push_back(std::move(t));
    } else if (k <= 4) {
      const bool failed = k == 3 || chance(state, 0.3);
      const std::string build = std::to_string(random::floor(state, 301) + 3000);
      const bool filed = chance(state, 0.5);
      const std::string minutes = std::to_string(random::floor(state, 12) + 3);
      const std::string seconds = std::to_string(random::floor(state, 60));
      std::string failed_line;
      if (failed) failed_line = "Failed step: " + std::string(pick(state, BUILD_STEPS)) + "\n";
      const std::string commit = hex(random::floor(state, 251658240) + 16777216);
      std::string body = repo + " \u00B7 build #" + build + " " + (failed ? "failed" : "passed") +
                         " in " + minutes + "m " + seconds + "s\n\n" + failed_line +
                         "Commit: " + commit + " " + title + " (" + author +
                         ")\n\nView build:\nhttps://" + html::host(CI_SLUG) + "/" + repo +
                         "/builds/" + build;
      const std::string subject = failed ? "Build failed: " + short_name + " \u00B7 main"
                                         : "Build passed: " + short_name + " \u00B7 release/4.13";
      AutoThread t =
          one("work", model::Category::Notifications, subject,
              addr(CI, "builds@" + html::host(CI_SLUG)), model::Body::Text{std::move(body)});
      if (filed) t.folder = "builds";
      out.push_back(std::move(t));
    } else if (k == 5) {
      const std::string error(pick(state, ERRORS));
      const std::string patch = std::to_string(random::floor(state, 5));
      const std::string events = std::to_string(random::floor(state, 138) + 3);
      const std::string users = std::to_string(random::floor(state, 59) + 2);
      const std::string id = std::to_string(random::floor(state, 90000) + 10000);
      std::string body = "A new issue was seen in atlas-android (production).\n\n" + error +
                         "\n\nFirst seen: version 4.12." + patch +
                         "\nEvents in the last hour: " + events + "\nUsers affected: " + users +
                         "\n\nView issue:\nhttps://" + html::host(TRACKER_SLUG) + "/" + org +
                         "/atlas-android/issues/" + id;
      out.push_back(one(
          "work", model::Category::Notifications, "New issue in atlas-android: " + error,
          addr(TRACKER, "alerts@" + html::host(TRACKER_SLUG)), model::Body::Text{std::move(body)}));
    } else if (k == 6) {
      const std::string site(pick(state, SITES));
      const std::string seconds = std::to_string(random::floor(state, 69) + 12);
      std::string body = "Your site " + site +
                         " was deployed successfully.\n\nBuild time: " + seconds +
                         " s\nPreview: https://" + site + "." + html::host(SITE_HOST_SLUG) +
                         "\n\n" + std::string(SITE_HOST);
      out.push_back(one("studio", model::Category::Notifications, "Deploy succeeded: " + site,
                        addr(SITE_HOST, "deploys@" + html::host(SITE_HOST_SLUG)),
                        model::Body::Text{std::move(body)}));
    } else if (k == 7) {
      const std::string device = [&] {
        const std::string personal_app =
            "the " + std::string(directory::PERSONAL_PROVIDER) + " app on Android";
        const std::string_view devices[] = {"Firefox on Linux", "Safari on iPhone",
                                            "Chrome on Windows", personal_app};
        return std::string(pick(state, devices));
      }();
      const std::string_view account = pick(state, SIGN_IN_ACCOUNTS);
      std::string body = "We noticed a new sign-in to your account from " + device +
                         ".\n\nIf this was you, you don't need to do anything. If not, change "
                         "your password and review your devices.\n\nSecurity team";
      out.push_back(one(account, model::Category::Notifications, "New sign-in to your account",
                        addr(sign_in_sender(account), SECURITY_ADDRESS),
                        model::Body::Text{std::move(body)}));
    } else {
      const std::string duplicates = "This fixes the duplicate entries " + first_name("omar") +
                                     " mentioned. Confirmed against the support logs.";
      const std::string_view comments[] = {
          "I tried this on a slow connection and the progress bar never reaches 100%. Can you "
          "take a look?",
          "Can we split the migration into its own pull request?", duplicates,
          "Let's pair on this tomorrow morning."};
      const std::string comment(pick(state, comments));
      std::string body = author + " commented on " + repo + "#" + number + ":\n\n" + comment +
                         "\n\n\u2014\nView it on " + code_host + ":\n" + link;
      out.push_back(one("work", model::Category::Notifications,
                        author + " commented on \"" + title + "\"", code_host_sender(author),
                        model::Body::Text{std::move(body)}));
    }
  }
}

}  // namespace orvel_core::data::automated
