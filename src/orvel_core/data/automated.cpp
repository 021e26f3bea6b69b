#include "orvel_core/data/automated.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <iterator>

#include "orvel_core/data/directory.hpp"
#include "orvel_core/data/html.hpp"
#include "orvel_core/random.hpp"
#include "orvel_text/ascii.hpp"

namespace orvel_core::data::automated {
namespace {

using model::Body;
using model::Category;
using random::chance;
using random::draw;
using random::pick;

// A sender: display name, the slug its mail and web host are made from, and
// the local part of its address.
struct Sender {
  std::string_view name;
  std::string_view slug;
  std::string_view local;

  model::Address address() const { return addr(name, std::string(local) + "@" + html::host(slug)); }
};

constexpr std::string_view COFFEE = "Fernhill Coffee";
constexpr std::string_view BOOKSHOP = "Hartley Books";
constexpr std::string_view HARDWARE = "Hatch Hardware";
constexpr std::string_view OUTDOOR = "Northtrail Outfitters";
constexpr std::string_view TEXTILE = "Loom House";
constexpr std::string_view STREAMING = "Lantern TV";  // its short name is "Lantern"

// ---- Receipts and statements ------------------------------------------------

struct Merchant {
  Sender sender;
  std::string_view colour;
  std::string_view account;
  std::span<const html::Item> items;
  bool dark;
};

constexpr html::Item COFFEE_ITEMS[] = {{"Flat white", 2, 3.4},
                                       {"Cardamom bun", 1, 3.2},
                                       {"House blend, 250 g", 1, 9.5},
                                       {"Oat cortado", 1, 3.1}};
constexpr html::Item GROCER_ITEMS[] = {
    {"Sourdough loaf", 1, 3.8}, {"Free-range eggs, 12", 1, 4.2}, {"Whole milk, 2 l", 2, 1.65},
    {"Apples, 1 kg", 1, 2.4},   {"Basmati rice, 1 kg", 1, 3.1},  {"Tinned tomatoes", 4, 0.85}};
constexpr html::Item BOOK_ITEMS[] = {{"Salt and Distance (paperback)", 1, 10.99},
                                     {"The Lighthouse Keeper's Almanac", 1, 14.99},
                                     {"Gift wrap", 1, 2.0}};
constexpr html::Item RIDE_ITEMS[] = {{"Ride, 6.2 km", 1, 11.4}, {"Booking fee", 1, 1.5}};
constexpr html::Item HOST_ITEMS[] = {{"Studio plan, monthly", 1, 18.0}, {"Extra site", 2, 4.0}};
constexpr html::Item RAIL_ITEMS[] = {{"Off-peak return", 1, 46.3}, {"Seat reservation", 1, 0.0}};

// By position in each block of eight; 3 and 7 are statements.
constexpr std::array<std::optional<Merchant>, 8> MERCHANTS = {{
    Merchant{{COFFEE, "fernhillcoffee", "receipts"}, "#6b4423", "personal", COFFEE_ITEMS, true},
    Merchant{{"Pantry Lane", "pantrylane", "orders"}, "#2f6b3a", "family", GROCER_ITEMS, false},
    Merchant{{BOOKSHOP, "hartleybooks", "hello"}, "#1f5f5b", "personal", BOOK_ITEMS, false},
    std::nullopt,
    Merchant{{"Loop Rides", "looprides", "receipts"}, "#1b1f24", "personal", RIDE_ITEMS, false},
    Merchant{{SITE_HOST, SITE_HOST_SLUG, "billing"}, "#0f766e", "studio", HOST_ITEMS, true},
    Merchant{{"Westmoor Rail", "westmoorrail", "tickets"}, "#a31d3a", "work", RAIL_ITEMS, false},
    std::nullopt,
}};

struct Biller {
  Sender sender;
  std::string_view account;
  std::string_view label;
};

constexpr Biller BILLERS[] = {
    {{directory::ENERGY_COMPANY, "greenfieldenergy", "statements"}, "family", "energy statement"},
    {{"Beacon Mobile", "beaconmobile", "billing"}, "personal", "phone bill"},
    {{STREAMING, "lanterntv", "account"}, "personal", "membership receipt"},
};

constexpr std::string_view MONTHS[] = {"January",   "February", "March",    "April",
                                       "May",       "June",     "July",     "August",
                                       "September", "October",  "November", "December"};

using orvel_text::ascii_lower;

AutoThread receipt(uint32_t& state, const time::LocalClock& clock, const Merchant& m) {
  const uint64_t n = m.items.size();
  const uint64_t count = random::floor(state, std::min<uint64_t>(n, 4)) + 1;
  const uint64_t start = random::floor(state, n - count + 1);
  const std::string order = "Order " + std::to_string(random::floor(state, 90000) + 10000);
  const std::string subject =
      chance(state, 0.5) ? "Your receipt from " + std::string(m.sender.name) : order + " confirmed";
  const int64_t days = static_cast<int64_t>(random::floor(state, 2));
  const std::string date = clock.long_date(clock.now_ms - days * time::MS_PER_DAY);
  const std::optional<double> delivery =
      m.account == "family" ? std::optional<double>(3.5) : std::nullopt;
  const std::string markup = html::receipt(
      {delivery, m.sender.name, m.colour, order, date, m.items.subspan(start, count), m.dark});
  return one(m.account, Category::Receipts, subject, m.sender.address(), Body::Html{markup});
}

AutoThread statement(uint32_t& state, const time::LocalClock& clock, const Biller& b) {
  const double amount = static_cast<double>(random::floor(state, 9001)) / 100 + 20;
  const int64_t days = static_cast<int64_t>(random::floor(state, 51));
  const std::string_view month =
      MONTHS[clock.civil(clock.now_ms - days * time::MS_PER_DAY).month - 1];
  std::string body = "Hi ";
  body.append(directory::OWNER_FIRST).append(",\n\nYour ").append(month).append(" ");
  body.append(b.label).append(" is ready. The total is ").append(html::money(amount));
  body.append(" and will be collected by direct debit on the 1st.\n\n");
  body.append("You can see the full breakdown in your account.\n\n").append(b.sender.name);
  AutoThread t =
      one(b.account, Category::Receipts, "Your " + std::string(month) + " " + std::string(b.label),
          b.sender.address(), Body::Text{std::move(body)});
  std::string file = ascii_lower(b.sender.name);
  std::replace(file.begin(), file.end(), ' ', '-');
  file += "-" + ascii_lower(month) + ".pdf";
  t.messages.front().files.emplace_back(std::move(file), random::floor(state, 161) + 60);
  return t;
}

// ---- Deliveries --------------------------------------------------------------

struct Courier {
  Sender sender;
  std::string_view colour;
};

constexpr Courier COURIERS[] = {
    {{"Dashpost", "dashpost", "updates"}, "#c2410c"},
    {{"Blue Arrow", "bluearrow", "tracking"}, "#0369a1"},
};

constexpr std::string_view DELIVERY_SHOPS[] = {BOOKSHOP, HARDWARE, OUTDOOR, COFFEE, TEXTILE};
constexpr uint32_t STAGES[] = {1, 2, 2, 3, 3};
constexpr std::string_view WINDOW_STARTS[] = {"8:00", "10:00", "12:00", "14:00"};
constexpr std::string_view WINDOW_ENDS[] = {"14:00", "16:00", "18:00"};
constexpr std::string_view PLACES[] = {"with a neighbour at number 12", "in your safe place",
                                       "at the front door", "in the porch"};
// Link host of a text notice whose courier address lacks a domain.
constexpr std::string_view FALLBACK_TRACKING_HOST = "tracking.example";

AutoThread parcel(uint32_t& state, uint64_t i) {
  const Courier& c = COURIERS[i % 2];
  const std::string shop(pick(state, DELIVERY_SHOPS));
  const uint32_t stage = pick(state, STAGES);
  const std::string tracking = std::string(c.sender.name.substr(0, 1)) +
                               std::to_string(random::floor(state, 900000000) + 100000000);
  // Drawn for every stage, though only the out-for-delivery texts use it.
  const std::string_view window_start = pick(state, WINDOW_STARTS);
  const std::string_view window_end = pick(state, WINDOW_ENDS);
  const std::string window = std::string(window_start) + " and " + std::string(window_end);
  std::string headline, detail, subject;
  if (stage == 1) {
    headline = "Your " + shop + " order has shipped";
    detail =
        "It should arrive within 2 working days. We'll email you on the day with a delivery "
        "window.";
    subject = "Shipped: your " + shop + " order";
  } else if (stage == 2) {
    headline = "Your parcel is out for delivery";
    detail = "Your parcel from " + shop + " will arrive today between " + window + ".";
    subject = "Arriving today between " + window;
  } else {
    const std::string_view place = pick(state, PLACES);
    headline = "Delivered";
    detail = "Your parcel from " + shop + " was left " + std::string(place) + ".";
    subject = "Delivered: your parcel from " + shop;
  }
  const model::Address from = c.sender.address();
  Body body;
  if (chance(state, 0.75)) {
    body = Body::Html{html::delivery({c.sender.name, c.colour, headline, detail, tracking, stage})};
  } else {
    const auto at = from.email.find('@');
    const std::string host =
        at == std::string::npos ? std::string(FALLBACK_TRACKING_HOST) : from.email.substr(at + 1);
    body =
        Body::Text{headline + "\n\n" + detail + "\n\nTracking number: " + tracking + "\nhttps://" +
                   host + "/track/" + tracking + "\n\n" + std::string(c.sender.name)};
  }
  return one(i % 5 == 4 ? "family" : "personal", Category::Deliveries, subject, from,
             std::move(body));
}

// ---- Promotions --------------------------------------------------------------

struct Offer {
  std::string_view headline;
  std::string_view subline;
};

struct Shop {
  Sender sender;
  std::string_view account;
  std::string_view colour;
  std::span<const Offer> offers;
  std::span<const html::Product> products;
};

constexpr Offer HARDWARE_OFFERS[] = {
    {"Winter sale: 25% off tools", "This weekend only, in store and online."},
    {"Everything for the garden shed", "Storage, shelving and hooks, from \u00A34."},
    {"Get your home ready for winter", "Draught excluders, radiator keys and more."},
    {"New in: hand tools that last", "Forged steel, lifetime guarantee."}};
constexpr Offer OUTDOOR_OFFERS[] = {
    {"Layers for colder mornings", "New merino base layers, made to last."},
    {"Up to 40% off last season", "Jackets, boots and packs while stocks last."},
    {"Repair, don't replace", "Free repairs on any jacket we've sold."},
    {"Gift ideas under \u00A350", "For walkers, climbers and people who just like pockets."}};
constexpr Offer COFFEE_OFFERS[] = {
    {"The winter blend is back", "Dark chocolate, dried cherry, a little spice."},
    {"Free mug with any subscription", "This month only."},
    {"Meet the farmers behind your coffee", "A short film from our trip to the highlands."}};
constexpr Offer BOOK_OFFERS[] = {
    {"Staff picks for winter", "Twelve books we can't stop recommending."},
    {"Gift cards, delivered instantly", "For the reader who has everything."},
    {"Signed copies, while they last", "Six authors signed stock for us this month."}};
constexpr Offer STREAMING_OFFERS[] = {
    {"New this month on Lantern", "Three new series and a documentary about lighthouses."},
    {"Your year on Lantern", "Forty-one films and one very long series."}};

constexpr html::Product HARDWARE_PRODUCTS[] = {
    {"Cordless drill", 64.0}, {"Work boots", 48.0}, {"Toolbox", 29.0}};
constexpr html::Product OUTDOOR_PRODUCTS[] = {
    {"Merino crew", 55.0}, {"Trail boot", 120.0}, {"Head torch", 32.0}};
constexpr html::Product COFFEE_PRODUCTS[] = {
    {"Winter blend, 250 g", 9.5}, {"Stoneware mug", 14.0}, {"Pour-over kit", 38.0}};
constexpr html::Product BOOK_PRODUCTS[] = {
    {"Salt and Distance", 10.99}, {"A Year of Small Rooms", 12.99}, {"Reading lamp", 34.0}};
constexpr html::Product STREAMING_PRODUCTS[] = {
    {"The Keeper", 0.0}, {"Harbour Lights", 0.0}, {"Small Rooms", 0.0}};

constexpr Shop SHOPS[] = {
    {{HARDWARE, "hatchhardware", "offers"},
     "family",
     "#1f3a2e",
     HARDWARE_OFFERS,
     HARDWARE_PRODUCTS},
    {{OUTDOOR, "northtrail", "news"}, "personal", "#e8efe6", OUTDOOR_OFFERS, OUTDOOR_PRODUCTS},
    {{COFFEE, "fernhillcoffee", "news"}, "personal", "#3b2417", COFFEE_OFFERS, COFFEE_PRODUCTS},
    {{BOOKSHOP, "hartleybooks", "picks"}, "personal", "#f3efe6", BOOK_OFFERS, BOOK_PRODUCTS},
    {{STREAMING, "lanterntv", "hello"},
     "personal",
     "#1d1530",
     STREAMING_OFFERS,
     STREAMING_PRODUCTS},
};

AutoThread promotion(uint32_t& state, uint64_t i) {
  const Shop& p = SHOPS[i % std::size(SHOPS)];
  const Offer& offer = pick(state, p.offers);
  const std::string_view button = p.sender.name == STREAMING ? "Start watching" : "Shop now";
  std::string markup = html::promo(
      {p.sender.name, p.colour, offer.headline, offer.subline, button, p.sender.slug, p.products});
  return one(p.account, Category::Promotions, offer.headline, p.sender.address(),
             Body::Html{std::move(markup)});
}

// ---- Social --------------------------------------------------------------------

// The network's slug is its name lower-cased, as its notices' links are made.
constexpr Sender PRO_NETWORK = {"Guildline", "guildline", "updates"};
constexpr std::string_view PRO_COLOUR = "#0a5c8a";
constexpr Sender SOCIAL_NETWORK = {"Murmur", "murmur", "notify"};
constexpr std::string_view SOCIAL_COLOUR = "#d0434b";

// Friends from the cast.
constexpr std::string_view FRIENDS[] = {"sofia", "ben", "nadia", "tom", "chloe", "maya"};
// A colleague whose work anniversary the professional network announces.
constexpr std::string_view ANNIVERSARY_COLLEAGUE = "hannah";
constexpr std::string_view QUOTES[] = {"Ha, the reservoir trail is the best one.",
                                       "Save me a seat next time!", "That cake looks incredible."};

struct Variant {
  std::string headline;
  std::optional<std::string> quote;
  std::string button;
};

AutoThread social_notice(uint32_t& state, uint64_t i) {
  const std::string friend_name = directory::person(pick(state, FRIENDS)).name;
  if (i % 3 == 2) {
    const std::string n = std::to_string(random::floor(state, 27) + 4);
    const Variant variants[] = {
        {"You appeared in " + n + " searches this week", std::nullopt, "See who's looking"},
        {"Congratulate " + directory::person(ANNIVERSARY_COLLEAGUE).name + " on 3 years at " +
             std::string(directory::EMPLOYER),
         std::nullopt, "Say congrats"},
        {friend_name + " shared a post about offline-first apps",
         "We tried five sync engines so you don't have to. Here's what we learned.", "Read post"},
    };
    const Variant& v = pick(state, variants);
    const std::optional<std::string_view> quote =
        v.quote ? std::optional<std::string_view>(*v.quote) : std::nullopt;
    std::string markup = html::social(PRO_NETWORK.name, PRO_COLOUR, v.headline, quote, v.button);
    return one("work", Category::Social, v.headline, PRO_NETWORK.address(),
               Body::Html{std::move(markup)});
  }
  const std::string quote(pick(state, QUOTES));
  const std::string n = std::to_string(random::floor(state, 8) + 2);
  const std::string handle = "@" + ascii_lower(directory::OWNER_FIRST);
  const Variant variants[] = {
      {friend_name + " replied to you", quote, ""},
      {friend_name + " tagged you in a photo", std::nullopt, ""},
      {"You have " + n + " new followers", std::nullopt, ""},
      {friend_name + " mentioned you in a comment", handle + " you need to see this.", ""},
  };
  const Variant& v = pick(state, variants);
  const std::string network(SOCIAL_NETWORK.name);
  Body body;
  if (chance(state, 0.7)) {
    const std::optional<std::string_view> q =
        v.quote ? std::optional<std::string_view>(*v.quote) : std::nullopt;
    body = Body::Html{html::social(network, SOCIAL_COLOUR, v.headline, q, "Open " + network)};
  } else {
    const std::string tail = v.quote ? ":\n\n\u201C" + *v.quote + "\u201D" : std::string(".");
    body = Body::Text{v.headline + tail + "\n\nOpen " + network + " to reply.\nhttps://" +
                      html::host(SOCIAL_NETWORK.slug) + "/notifications"};
  }
  return one("personal", Category::Social, v.headline, SOCIAL_NETWORK.address(), std::move(body));
}

}  // namespace

model::Address addr(std::string_view name, std::string_view email) {
  return model::Address{std::string(name), std::string(email)};
}

AutoThread one(std::string_view account, model::Category category, std::string_view subject,
               model::Address from, model::Body body) {
  AutoThread t;
  t.subject = std::string(subject);
  t.messages.push_back(AutoMessage{std::move(body), std::move(from), {}});
  t.account = std::string(account);
  t.category = category;
  return t;
}

std::vector<AutoThread> automated(uint32_t& state, const time::LocalClock& clock, uint64_t scale) {
  const uint64_t s = scale == 0 ? 1 : scale;
  std::vector<AutoThread> out;
  out.reserve(207 * s);
  for (uint64_t i = 0; i < 32 * s; ++i) {
    const uint64_t p = i % 8;
    out.push_back(p == 3 || p == 7 ? statement(state, clock, BILLERS[(i / 4) % 3])
                                   : receipt(state, clock, *MERCHANTS[p]));
  }
  for (uint64_t i = 0; i < 22 * s; ++i) out.push_back(parcel(state, i));
  newsletters(out, state, clock, s);
  notifications(out, state, s);
  for (uint64_t i = 0; i < 30 * s; ++i) out.push_back(promotion(state, i));
  for (uint64_t i = 0; i < 24 * s; ++i) out.push_back(social_notice(state, i));
  return out;
}

std::vector<model::Message> messages(const AutoThread& thread, const model::ThreadId& id,
                                     const model::Address& owner, std::span<const int64_t> times) {
  // The generation computes one time per message; fewer is a bug upstream.
  if (times.size() < thread.messages.size()) std::abort();
  std::vector<model::Message> out;
  out.reserve(thread.messages.size());
  for (std::size_t k = 0; k < thread.messages.size(); ++k) {
    const AutoMessage& m = thread.messages[k];
    model::Message msg;
    msg.id = id.value + "-m" + std::to_string(k);
    msg.from = m.from;
    msg.to = {owner};
    msg.body = m.body;
    msg.text = body_text(m.body);
    msg.attachments = files(id, k, m.files);
    msg.preview = preview(msg.text);
    msg.date = times[k];
    out.push_back(std::move(msg));
  }
  return out;
}

}  // namespace orvel_core::data::automated
