#include "orvel_core/data/cards.hpp"

#include <array>
#include <memory>

#include "orvel_core/data/directory.hpp"
#include "orvel_core/html_text.hpp"
#include "orvel_core/json/json.hpp"
#include "orvel_text/ascii.hpp"

namespace orvel_core::data::cards {
namespace {

using model::Body;
using model::Category;

constexpr int64_t MINUTE = 60'000;
constexpr int64_t HOUR = 60 * MINUTE;

// The senders. Every one is made up; so is every host.
constexpr std::string_view CODE_SERVICE = "Notely";
constexpr std::string_view CODE_SERVICE_FROM = "no-reply@notely.example";
constexpr std::string_view LINK_SERVICE = "Tallyboard";
constexpr std::string_view LINK_SERVICE_FROM = "no-reply@tallyboard.example";
constexpr std::string_view LINK_SERVICE_SITE = "https://tallyboard.example";
constexpr std::string_view LINK_TOKEN = "tb_8fK2qW7xT4bZ";
constexpr std::string_view BANK = "Meridian Bank";
constexpr std::string_view BANK_FROM = "security@meridianbank.example";
constexpr std::string_view TOOL = "Forgekit";
constexpr std::string_view TOOL_FROM = "no-reply@forgekit.example";
constexpr std::string_view TOOL_DEVICE_PAGE = "https://forgekit.example/login/device";
constexpr std::string_view AIRLINE = "Skylark Airways";
constexpr std::string_view AIRLINE_CODE = "YL";
constexpr std::string_view AIRLINE_FROM = "reservations@skylarkairways.example";
constexpr std::string_view HALL = "The Lantern Hall";
constexpr std::string_view HALL_STREET = "14 Quay Street";
constexpr std::string_view HALL_TOWN = "Eastbridge";
constexpr std::string_view HALL_FROM = "tickets@lanternhall.example";
constexpr std::string_view BAND = "The Paper Moths";
constexpr std::string_view DESIGN_STUDIO = "Marlow Finch Studio";
constexpr std::string_view DESIGN_STUDIO_FROM = "billing@marlowfinch.example";
constexpr std::string_view IMPOSTOR_DOMAIN = "quickpost.example";  // another free mail provider
constexpr std::string_view NEWSLETTER = "The Workbench Letter";
constexpr std::string_view NEWSLETTER_FROM = "issue@workbenchletter.example";
constexpr std::string_view NEWSLETTER_SITE = "https://workbenchletter.example";
constexpr std::string_view NEWSLETTER_IMAGES = "https://images.workbenchletter.example";
constexpr std::string_view NEWSLETTER_OPENS = "https://open.workbenchletter.example";
constexpr std::string_view SEARCH_REDIRECT = "https://www.search.example/url?q=";

constexpr std::string_view SYSTEM_FONTS = "-apple-system, Helvetica, Arial, sans-serif";

constexpr std::array<std::string_view, 12> MONTHS = {
    "January", "February", "March",     "April",   "May",      "June",
    "July",    "August",   "September", "October", "November", "December"};

std::string pad(int64_t n, std::size_t width) {
  std::string digits = std::to_string(n < 0 ? -n : n);
  if (digits.size() < width) digits.insert(0, width - digits.size(), '0');
  return n < 0 ? "-" + digits : digits;
}

// "2027-03-14T09:30:00" and the given zone suffix, from the local civil time.
std::string machine(const time::LocalClock& clock, int64_t ms, std::string_view suffix) {
  const time::Civil c = clock.civil(ms);
  std::string out = pad(c.year, 4) + "-" + pad(c.month, 2) + "-" + pad(c.day, 2) + "T" +
                    pad(c.hour, 2) + ":" + pad(c.minute, 2) + ":00";
  out += suffix;
  return out;
}

// "March 14, 2027".
std::string human(const time::LocalClock& clock, int64_t ms) {
  const time::Civil c = clock.civil(ms);
  return std::string(MONTHS[(c.month - 1) % 12]) + " " + std::to_string(c.day) + ", " +
         std::to_string(c.year);
}

// Percent-encodes everything but the unreserved characters.
std::string percent(std::string_view text) {
  constexpr char HEX[] = "0123456789ABCDEF";
  std::string out;
  for (const char ch : text) {
    const auto b = static_cast<unsigned char>(ch);
    if ((b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == '-' ||
        b == '.' || b == '_' || b == '~') {
      out += ch;
    } else {
      out += '%';
      out += HEX[b >> 4];
      out += HEX[b & 15];
    }
  }
  return out;
}

using orvel_text::ascii_lower;

// The personal mail domain with its first "o" made a zero.
std::string look_alike(std::string_view domain) {
  std::string out(domain);
  if (const auto at = out.find('o'); at != std::string::npos) out[at] = '0';
  return out;
}

std::string json_text(std::string_view text) {
  return json::to_text(std::string(text));
}

std::string ld_script(const std::string& json) {
  return "<script type=\"application/ld+json\">" + json + "</script>";
}

// The white booking wrapper around rows of one cell each.
std::string booking(std::string_view rows) {
  std::string out = "<div style=\"background:#ffffff;padding:32px 20px;font-family:";
  out += SYSTEM_FONTS;
  out +=
      ";color:#1f1f1f\">\n<table role=\"presentation\" width=\"100%\" "
      "style=\"max-width:520px;margin:0 auto\">\n";
  out += rows;
  out += "</table>\n</div>";
  return out;
}

std::string row(std::string_view style, std::string_view content) {
  std::string out = "<tr><td style=\"";
  out += style;
  out += "\">";
  out += content;
  out += "</td></tr>\n";
  return out;
}

Body sign_in_link(std::string_view first_name) {
  const std::string service(LINK_SERVICE);
  const std::string href = std::string(LINK_SERVICE_SITE) +
                           "/auth/magic?token=" + std::string(LINK_TOKEN) +
                           "&amp;email=" + ascii_lower(first_name);
  std::string html = "<div style=\"background:#f4f4f2;padding:40px 20px;font-family:";
  html += SYSTEM_FONTS;
  html +=
      ";color:#1f1f1f\">\n<table role=\"presentation\" width=\"100%\" "
      "style=\"max-width:480px;margin:0 auto;background:#ffffff;border-radius:12px\">\n";
  html += row("padding:32px 32px 8px;font-size:22px;font-weight:bold", "Sign in to " + service);
  html += row("padding:0 32px 24px;font-size:15px;line-height:1.5",
              "Use the button below to sign in. This link expires in 15 minutes and can only "
              "be used once.");
  html += row("padding:0 32px 24px",
              "<a href=\"" + href +
                  "\" style=\"display:inline-block;background:#1f1f1f;color:#ffffff;"
                  "padding:12px 24px;border-radius:8px;text-decoration:none;font-weight:bold\">"
                  "Sign in to " +
                  service + "</a>");
  html += row("padding:0 32px 32px;font-size:12px;color:#8a8a8a",
              "If you didn't try to sign in, you can ignore this email. Someone may have typed "
              "your address by mistake.");
  html += "</table>\n</div>";
  return Body::Html{std::move(html)};
}

Body flight(const time::LocalClock& clock, std::string_view owner, int64_t departs,
            int64_t arrives) {
  const std::string json =
      "{\"@context\":\"http://schema.org\",\"@type\":\"FlightReservation\","
      "\"reservationNumber\":\"R5J8TW\",\"underName\":{\"@type\":\"Person\",\"name\":" +
      json_text(owner) +
      "},\"reservationFor\":{\"@type\":\"Flight\",\"flightNumber\":\"418\","
      "\"airline\":{\"@type\":\"Airline\",\"name\":" +
      json_text(AIRLINE) + ",\"iataCode\":" + json_text(AIRLINE_CODE) +
      "},\"departureAirport\":{\"@type\":\"Airport\",\"name\":\"San Francisco\","
      "\"iataCode\":\"SFO\"},\"departureTime\":\"" +
      machine(clock, departs, "-08:00") +
      "\",\"arrivalAirport\":{\"@type\":\"Airport\",\"name\":\"New York JFK\","
      "\"iataCode\":\"JFK\"},\"arrivalTime\":\"" +
      machine(clock, arrives, "-05:00") + "\"}}";
  std::string rows;
  rows +=
      row("padding:0 0 8px;font-size:24px;font-weight:bold;color:#111111", "Your trip is booked");
  rows += row("padding:0 0 20px;font-size:14px;color:#6b6b6b", "Confirmation R5J8TW");
  rows += row("padding:0 0 6px;font-size:16px;font-weight:600",
              std::string(AIRLINE_CODE) + " 418 \xC2\xB7 San Francisco (SFO) to New York (JFK)");
  rows += row("padding:0 0 20px;font-size:15px",
              "Departs " + human(clock, departs) + " at 9:30 AM \xC2\xB7 arrives 6:05 PM");
  rows += row("font-size:13px;color:#9a9a9a",
              "Check in opens 24 hours before departure. " + std::string(AIRLINE));
  return Body::Html{ld_script(json) + booking(rows)};
}

Body concert(const time::LocalClock& clock, std::string_view owner, int64_t starts) {
  const std::string json =
      "{\"@context\":\"http://schema.org\",\"@type\":\"EventReservation\","
      "\"reservationNumber\":\"TK-58316\",\"underName\":{\"@type\":\"Person\",\"name\":" +
      json_text(owner) +
      "},\"reservationFor\":{\"@type\":\"MusicEvent\",\"name\":" + json_text(BAND) +
      ",\"startDate\":\"" + machine(clock, starts, "-05:00") +
      "\",\"location\":{\"@type\":\"Place\",\"name\":" + json_text(HALL) +
      ",\"address\":{\"@type\":\"PostalAddress\",\"streetAddress\":" + json_text(HALL_STREET) +
      ",\"addressLocality\":" + json_text(HALL_TOWN) + "}}}}";
  std::string rows;
  rows += row("padding:0 0 8px;font-size:24px;font-weight:bold",
              "You're going to " + std::string(BAND));
  rows += row("padding:0 0 16px;font-size:15px",
              human(clock, starts) + " \xC2\xB7 doors 7:30 PM \xC2\xB7 " + std::string(HALL) +
                  ", " + std::string(HALL_STREET));
  rows += row("font-size:14px;color:#6b6b6b",
              "2 tickets \xC2\xB7 booking TK-58316. Show this email at the door.");
  return Body::Html{ld_script(json) + booking(rows)};
}

Body newsletter() {
  const std::string name(NEWSLETTER);
  const std::string issue = std::string(SEARCH_REDIRECT) +
                            percent(std::string(NEWSLETTER_SITE) + "/issue/48") + "&amp;sa=D";
  const std::string unsubscribe =
      std::string(SEARCH_REDIRECT) + percent(std::string(NEWSLETTER_SITE) + "/unsubscribe");
  std::string html =
      "<div style=\"background:#ffffff;padding:28px 20px;font-family:Georgia, serif;"
      "color:#1f1f1f\">\n<table role=\"presentation\" width=\"100%\" "
      "style=\"max-width:560px;margin:0 auto\">\n";
  html += row("padding:0 0 20px", "<img src=\"" + std::string(NEWSLETTER_IMAGES) +
                                      "/masthead.png\" width=\"560\" height=\"120\" alt=\"" + name +
                                      "\" style=\"display:block;width:100%;height:auto\">");
  html += row("padding:0 0 12px;font-size:26px;font-weight:bold", "Issue 48: the quiet tools");
  html += row("padding:0 0 16px;font-size:17px;line-height:1.6",
              "This week: notebooks that last a decade, a workshop that runs on one bench, and "
              "why the best instructions fit on a card.");
  html += row("padding:0 0 28px", "<a href=\"" + issue +
                                      "\" style=\"color:#1f1f1f;font-weight:bold\">"
                                      "Read the issue</a>");
  html += row("font-size:12px;color:#8a8a8a",
              "You're getting " + name + " because you subscribed. <a href=\"" + unsubscribe +
                  "\" style=\"color:#8a8a8a\">Unsubscribe</a>");
  html += "</table>\n<img src=\"" + std::string(NEWSLETTER_OPENS) +
          "/o/9f2c4e.gif\" width=\"1\" height=\"1\" alt=\"\">\n</div>";
  return Body::Html{std::move(html)};
}

std::vector<Card> build(const time::LocalClock& clock, std::string_view owner) {
  const int64_t now = clock.now_ms;
  const int64_t today = clock.day_of(now);
  const int64_t departs = clock.instant(today + 3, 9, 30);
  const int64_t arrives = clock.instant(today + 3, 18, 5);
  const int64_t concert_starts = clock.instant(today + 12, 20, 0);
  const int64_t due = clock.instant(today + 16, 0, 0);

  const std::string first(owner.substr(0, owner.find(' ')));
  const std::string code_service(CODE_SERVICE);
  const std::string bank(BANK);
  const std::string tool(TOOL);
  const std::string provider(directory::PERSONAL_PROVIDER);
  const std::string phishing_domain = look_alike(directory::PERSONAL_DOMAIN);

  // The impostor borrows the close friend's name but not her address.
  const model::Address friend_ = directory::person("sofia");
  const std::string friend_first = friend_.name.substr(0, friend_.name.find(' '));
  const std::string friend_local = friend_.email.substr(0, friend_.email.find('@'));

  auto text = [](std::string s) { return Body(Body::Text{std::move(s)}); };

  std::vector<Card> out;
  out.push_back({"personal", "Your " + code_service + " sign-in code",
                 addr(CODE_SERVICE, CODE_SERVICE_FROM),
                 text("Your sign-in code is 615047.\n\nIt expires in 10 minutes. If you didn't "
                      "try to sign in to " +
                      code_service + ", you can ignore this message.\n\n" + code_service),
                 now - 75 * MINUTE, true, Category::Notifications});
  out.push_back({"personal", "Sign in to " + std::string(LINK_SERVICE),
                 addr(LINK_SERVICE, LINK_SERVICE_FROM), sign_in_link(first), now - 1 * MINUTE, true,
                 Category::Notifications});
  out.push_back({"personal", "Your " + bank + " verification code", addr(BANK, BANK_FROM),
                 text("Your " + bank +
                      " verification code is 860349.\n\nIt expires in 10 "
                      "minutes. " +
                      bank +
                      " will never call, text or email to ask you for this "
                      "code.\n\nIf you didn't try to sign in, call the number on the back of "
                      "your card.\n\n" +
                      bank),
                 now - 4 * MINUTE, true, Category::Notifications});
  out.push_back(
      {"personal", "Your " + tool + " device code", addr(TOOL, TOOL_FROM),
       text("Hi " + first + ",\n\nSomeone (hopefully you) is signing in to the " + tool +
            " CLI on another device. Enter this code at " + std::string(TOOL_DEVICE_PAGE) +
            " to finish:\n\nH7M4-RZ8C\n\nThe code expires in 15 minutes. If this "
            "wasn't you, you can ignore this email.\n\n" +
            tool),
       now - 7 * MINUTE, true, Category::Notifications});
  out.push_back({"personal", "Your trip to New York: confirmation R5J8TW",
                 addr(AIRLINE, AIRLINE_FROM), flight(clock, owner, departs, arrives),
                 now - 160 * MINUTE, true, Category::Notifications});
  out.push_back({"personal", "Your tickets for " + std::string(BAND), addr(HALL, HALL_FROM),
                 concert(clock, owner, concert_starts), now - 6 * HOUR, false,
                 Category::Notifications});
  out.push_back({"studio", "Invoice INV-2041 from " + std::string(DESIGN_STUDIO),
                 addr(DESIGN_STUDIO, DESIGN_STUDIO_FROM),
                 text("Hi " + first +
                      ",\n\nHere's invoice INV-2041 for November.\n\n"
                      "Design retainer \xE2\x82\xAC"
                      "1.000,00\nIllustration \xE2\x82\xAC"
                      "204,00\n"
                      "Amount due: \xE2\x82\xAC"
                      "1.204,00\nDue date: " +
                      human(clock, due) + "\n\nThank you,\n" + std::string(DESIGN_STUDIO)),
                 now - 5 * HOUR, true, Category::Receipts});
  out.push_back({"personal", "Quick favour",
                 addr(friend_.name, friend_local + ".desk@" + std::string(IMPOSTOR_DOMAIN)),
                 text("Hi " + first +
                      ",\n\nAre you around? I'm stuck in a meeting and need two "
                      "gift cards for a client today. Could you pick them up and send me the "
                      "numbers? I'll pay you back tonight.\n\n" +
                      friend_first),
                 now - 50 * MINUTE, true, Category::People});
  out.push_back({"personal", "Your " + provider + " password expires today",
                 addr(provider + " Security", "security@" + phishing_domain),
                 text("Your " + provider +
                      " password expires today. Keep your current password "
                      "to avoid losing access to your mail:\n\nhttps://" +
                      phishing_domain + "/keep-password\n\n" + provider + " Security"),
                 now - 4 * HOUR, true, Category::Notifications});
  out.push_back({"personal", std::string(NEWSLETTER) + ": the quiet tools",
                 addr(NEWSLETTER, NEWSLETTER_FROM), newsletter(), now - 35 * MINUTE, true,
                 Category::Newsletters});
  return out;
}

}  // namespace

model::Address addr(std::string_view name, std::string_view email) {
  return {std::string(name), std::string(email)};
}

std::vector<model::Thread> threads(const time::LocalClock& clock,
                                   std::span<const model::Account> accounts, std::string_view owner,
                                   const std::function<model::ThreadId()>& next_id) {
  std::vector<model::Thread> out;
  for (auto& card : build(clock, owner)) {
    const model::Account* account = nullptr;
    for (const auto& a : accounts) {
      if (a.id == card.account) {
        account = &a;
        break;
      }
    }
    if (!account) continue;

    model::ThreadId id = next_id();
    model::Message m;
    m.id = id.value + "-m0";
    m.from = std::move(card.from);
    m.to.push_back(model::Address{std::string(owner), account->address});
    m.text = body_text(card.body);
    m.body = std::move(card.body);
    m.preview = preview(m.text);
    m.date = card.date;

    model::Thread thread;
    thread.id = std::move(id);
    thread.account = account->id;
    thread.subject = std::move(card.subject);
    thread.mailboxes = mailboxes_for(*account, std::nullopt, std::span<const std::string>{});
    thread.messages = std::make_shared<const std::vector<model::Message>>(1, std::move(m));
    thread.date = card.date;
    thread.unread = card.unread;
    thread.category = card.category;
    out.push_back(std::move(thread));
  }
  return out;
}

}  // namespace orvel_core::data::cards
