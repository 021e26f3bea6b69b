#include "orvel_core/data/html.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orvel_core/data/directory.hpp"
#include "orvel_core/html_text.hpp"

namespace orvel_core::data::html {
namespace {

const std::string FONT = "-apple-system,BlinkMacSystemFont,'Segoe UI',Helvetica,Arial,sans-serif";

size_t count(const std::string& s, std::string_view what) {
  size_t n = 0;
  for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + what.size())) ++n;
  return n;
}

// Every element opened is closed in order; img is the only void element used.
bool balanced(const std::string& s) {
  std::vector<std::string> open;
  for (size_t at = s.find('<'); at != std::string::npos; at = s.find('<', at + 1)) {
    size_t end = s.find_first_of(" >", at);
    if (end == std::string::npos) return false;
    if (s.compare(at, 2, "</") == 0) {
      std::string name = s.substr(at + 2, end - at - 2);
      if (open.empty() || open.back() != name) return false;
      open.pop_back();
    } else {
      std::string name = s.substr(at + 1, end - at - 1);
      if (name != "img" && name != "br") open.push_back(name);
    }
  }
  return open.empty();
}

TEST(DemoHtmlMoney, Forms) {
  struct Case {
    double v;
    const char* want;
  };
  std::vector<Case> cases = {
      {3.5, "\u00A33.50"},      {178, "\u00A3178.00"}, {10.99, "\u00A310.99"},
      {64, "\u00A364.00"},      {0, "\u00A30.00"},     {6.8, "\u00A36.80"},
      {2 * 1.65, "\u00A33.30"}, {1.005, "\u00A31.00"}, {4 * 0.85, "\u00A33.40"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(money(c.v), c.want);
  }
}

TEST(DemoHtmlNewsletter, WholeIssue) {
  const Story a{"First", "One."};
  const Story b{"Second", "Two."};
  const Story* stories[] = {&b, &a};
  Issue issue{"Weekly Thing", "Issue 140 \u00B7 3 March 2026",
              "#ffffff",      "#1b1b1b",
              "#1d5fbf",      "Hello.",
              stories,        "weeklything"};
  const std::string want =
      "<div class=\"wrap\" style=\"background:#ffffff;padding:36px 20px;font-family:" + FONT +
      "\">\n"
      "<table role=\"presentation\" width=\"100%\" style=\"max-width:580px;margin:0 auto\">\n"
      "<tr><td class=\"ink\" style=\"font-size:30px;font-weight:700;color:#1b1b1b\">Weekly "
      "Thing</td></tr>\n"
      "<tr><td class=\"muted\" style=\"font-size:13px;padding:6px 0 18px\">Issue 140 \u00B7 3 "
      "March "
      "2026</td></tr>\n"
      "<tr><td class=\"ink\" style=\"padding:20px 0 4px;font-size:16px\">Hello.</td></tr>"
      "<tr><td style=\"padding-top:24px\"><h2 class=\"ink\" style=\"margin:0 0 "
      "8px;font-size:21px;color:#1b1b1b\">Second</h2><p class=\"ink\" style=\"margin:0 0 "
      "10px;font-size:16px;line-height:25px;color:#1b1b1b\">Two.</p><a class=\"link\" "
      "href=\"https://weeklything.example/issue/1\" style=\"color:#1d5fbf\">Read "
      "more</a></td></tr>"
      "<tr><td style=\"padding-top:24px\"><h2 class=\"ink\" style=\"margin:0 0 "
      "8px;font-size:21px;color:#1b1b1b\">First</h2><p class=\"ink\" style=\"margin:0 0 "
      "10px;font-size:16px;line-height:25px;color:#1b1b1b\">One.</p><a class=\"link\" "
      "href=\"https://weeklything.example/issue/2\" style=\"color:#1d5fbf\">Read "
      "more</a></td></tr>\n"
      "<tr><td class=\"muted\" style=\"padding-top:32px;font-size:12px\">You're receiving Weekly "
      "Thing because you subscribed. <a "
      "href=\"https://weeklything.example/unsubscribe\">Unsubscribe</a></td></tr>\n"
      "</table></div>";
  EXPECT_EQ(newsletter(issue), want);

  issue.intro = "";
  const std::string plain = newsletter(issue);
  EXPECT_EQ(count(plain, "padding:20px 0 4px"), 0u);
  EXPECT_NE(plain.find("2026</td></tr>\n<tr><td style=\"padding-top:24px\"><h2"),
            std::string::npos);
  EXPECT_TRUE(balanced(plain));
}

TEST(DemoHtmlPromo, WholePromotion) {
  const Product products[] = {{"Drill", 64.0}, {"Boots", 10.99}, {"Film", 0.0}};
  Promo p{"Shop", "#1f3a2e", "Sale", "This weekend.", "Shop now", "shop", products};
  const std::string want =
      "<div style=\"background:#f4f4f2;padding:28px 16px;font-family:" + FONT +
      "\">\n"
      "<table role=\"presentation\" width=\"100%\" style=\"max-width:580px;margin:0 "
      "auto;background:#ffffff\">\n"
      "<tr><td style=\"padding:20px 24px\"><span "
      "style=\"font-size:17px;font-weight:700\">Shop</span></td></tr>\n"
      "<tr><td style=\"background:#1f3a2e;padding:40px 28px;text-align:center\"><div "
      "style=\"font-size:30px;font-weight:800\">Sale</div><div style=\"font-size:16px;padding:10px "
      "0 "
      "22px\">This weekend.</div><a href=\"https://shop.example/sale\" style=\"padding:12px "
      "22px;border-radius:6px\">Shop now</a></td></tr>\n"
      "<tr><td style=\"padding:18px\"><table role=\"presentation\" width=\"100%\"><tr>"
      "<td width=\"33%\" style=\"padding:6px\"><img width=\"160\" height=\"120\" alt=\"\"><div "
      "style=\"font-size:14px\">Drill</div><div "
      "style=\"font-size:14px;font-weight:700\">\u00A364.00</div></td>"
      "<td width=\"33%\" style=\"padding:6px\"><img width=\"160\" height=\"120\" alt=\"\"><div "
      "style=\"font-size:14px\">Boots</div><div "
      "style=\"font-size:14px;font-weight:700\">\u00A310.99</div></td>"
      "<td width=\"33%\" style=\"padding:6px\"><img width=\"160\" height=\"120\" alt=\"\"><div "
      "style=\"font-size:14px\">Film</div><div "
      "style=\"font-size:14px;font-weight:700\">Included</div></td>"
      "</tr></table></td></tr>\n"
      "<tr><td style=\"padding:8px 24px 24px;font-size:12px;color:#8a8a8a\">You're getting this "
      "because you have an account with Shop. <a href=\"https://shop.example/preferences\">Email "
      "preferences</a></td></tr>\n"
      "</table></div>";
  EXPECT_EQ(promo(p), want);
}

TEST(DemoHtmlSocial, WithAndWithoutQuote) {
  const std::string head =
      "<div style=\"background:#ffffff;padding:28px 20px;font-family:" + FONT +
      "\">\n"
      "<table role=\"presentation\" width=\"100%\" style=\"max-width:480px;margin:0 auto\">\n"
      "<tr><td style=\"padding-bottom:20px\"><img width=\"32\" height=\"32\" alt=\"\" "
      "style=\"border-radius:16px;background:#d0434b\"></td></tr>\n"
      "<tr><td style=\"font-size:19px;font-weight:600;color:#14171a\">Ana replied</td></tr>\n";
  const std::string tail =
      "\n<tr><td style=\"padding-top:22px\"><a href=\"https://circle.example/notifications\" "
      "style=\"background:#d0434b;color:#ffffff;padding:10px 20px;border-radius:999px\">Open "
      "Circle</a></td></tr>\n"
      "<tr><td style=\"padding-top:28px;font-size:12px;color:#8a8f94\">Circle &middot; Manage "
      "which "
      "emails you get in settings.</td></tr>\n"
      "</table></div>";
  const std::string quote =
      "<tr><td style=\"font-size:16px;color:#3d4247;padding:12px 0 0\">&ldquo;Hi!&rdquo;</td></tr>";
  EXPECT_EQ(social("Circle", "#d0434b", "Ana replied", "Hi!", "Open Circle"), head + quote + tail);
  const std::string bare = social("Circle", "#d0434b", "Ana replied", std::nullopt, "Open Circle");
  EXPECT_EQ(bare, head + tail);
  EXPECT_NE(bare.find("</td></tr>\n\n<tr>"), std::string::npos);
}

TEST(DemoHtmlReceipt, WholeReceipt) {
  const Item items[] = {{"Flat white", 2, 3.4}, {"Bun", 1, 3.2}};
  Receipt r{3.5, "Cafe", "#6b4423", "Order 12345", "3 March 2026", items, true};
  const std::string want =
      "<style>@media (prefers-color-scheme: "
      "dark){.wrap{background:#17191c!important}.cell,.title{color:#ececec!important}}</style>"
      "<div class=\"wrap\" style=\"background:#ffffff;padding:32px 20px;font-family:" +
      FONT +
      "\">\n"
      "<table role=\"presentation\" width=\"100%\" style=\"max-width:520px;margin:0 auto\">\n"
      "<tr><td style=\"padding-bottom:28px\"><img width=\"40\" height=\"40\" "
      "style=\"border-radius:10px;background:#6b4423\"></td></tr>\n"
      "<tr><td class=\"title\" style=\"font-size:24px;font-weight:700;color:#111111\">Thanks for "
      "your "
      "order</td></tr>\n"
      "<tr><td class=\"muted\" style=\"font-size:14px;color:#6b6b6b;padding-bottom:24px\">Order "
      "12345 "
      "&middot; 3 March 2026</td></tr>\n"
      "<tr><td><table role=\"presentation\" width=\"100%\">"
      "<tr><td class=\"cell\" style=\"padding:12px 0;border-top:1px solid "
      "#ececec;font-size:15px;color:#1f1f1f\">Flat white <span class=\"muted\" "
      "style=\"color:#777777\">&times; 2</span></td><td class=\"cell\" style=\"padding:12px "
      "0;border-top:1px solid #ececec;text-align:right\">\u00A36.80</td></tr>"
      "<tr><td class=\"cell\" style=\"padding:12px 0;border-top:1px solid "
      "#ececec;font-size:15px;color:#1f1f1f\">Bun</td><td class=\"cell\" style=\"padding:12px "
      "0;border-top:1px solid #ececec;text-align:right\">\u00A33.20</td></tr>"
      "<tr><td class=\"cell muted\" style=\"padding:12px 0;color:#6b6b6b\">Delivery</td><td "
      "class=\"cell muted\" style=\"padding:12px 0;text-align:right\">\u00A33.50</td></tr>\n"
      "<tr><td class=\"cell\" style=\"padding:14px 0;border-top:2px solid "
      "#1f1f1f;font-weight:700\">Total</td><td class=\"cell\" style=\"padding:14px "
      "0;border-top:2px "
      "solid #1f1f1f;font-weight:700;text-align:right\">\u00A313.50</td></tr>\n"
      "</table></td></tr>\n"
      "<tr><td class=\"muted\" style=\"padding-top:28px;font-size:13px;color:#6b6b6b\">" +
      std::string(directory::OWNER) +
      "<br>27 Linden Walk<br>Ashcombe</td></tr>\n"
      "<tr><td class=\"muted\" style=\"padding-top:20px;font-size:12px;color:#8a8a8a\">Cafe "
      "&middot; Questions about this order? Reply to this email.</td></tr>\n"
      "</table></div>";
  EXPECT_EQ(receipt(r), want);
}

TEST(DemoHtmlReceipt, DeliveryDarkAndQuantities) {
  const Item items[] = {{"Milk", 2, 1.65}, {"Eggs", 1, 4.2}, {"Nothing", 0, 9.0}};
  struct Case {
    const char* name;
    std::optional<double> delivery;
    bool dark;
    const char* total;
  };
  std::vector<Case> cases = {
      {"no charge, light", std::nullopt, false, "\u00A37.50"},
      {"charge, dark", 3.5, true, "\u00A311.00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string s =
        receipt({c.delivery, "Grocer", "#2f6b3a", "Order 1", "today", items, c.dark});
    EXPECT_EQ(s.starts_with("<style>"), c.dark);
    if (c.dark) {
      EXPECT_NE(s.find("</style><div class=\"wrap\""), std::string::npos);
    }
    EXPECT_EQ(count(s, ">Delivery<"), c.delivery ? 1u : 0u);
    EXPECT_NE(s.find(std::string(">") + c.total + "</td></tr>\n</table></td></tr>"),
              std::string::npos);
    EXPECT_EQ(count(s, "&times;"), 1u);  // quantities of 0 and 1 have none
    EXPECT_NE(s.find("Nothing</td>"), std::string::npos);
    EXPECT_NE(s.find("\u00A30.00"), std::string::npos);
    EXPECT_TRUE(balanced(s));
  }
}

TEST(DemoHtmlDelivery, WholeNotice) {
  Parcel p{"Swift Parcel", "#0369a1", "Delivered", "It was left in the porch.", "S123456789", 1};
  auto step = [](std::string_view bar, std::string_view weight, std::string_view label) {
    return "<td style=\"padding:0 4px;width:25%\"><div "
           "style=\"height:6px;border-radius:3px;background:" +
           std::string(bar) + "\"></div><div style=\"font-size:12px;padding-top:8px;font-weight:" +
           std::string(weight) + "\">" + std::string(label) + "</div></td>";
  };
  const std::string want =
      "<div style=\"background:#ffffff;padding:32px 20px;font-family:" + FONT +
      "\">\n"
      "<table role=\"presentation\" width=\"100%\" style=\"max-width:520px;margin:0 auto\">\n"
      "<tr><td style=\"padding-bottom:24px\"><img width=\"36\" height=\"36\" alt=\"\" "
      "style=\"background:#0369a1\"></td></tr>\n"
      "<tr><td style=\"font-size:23px;font-weight:700;color:#111111\">Delivered</td></tr>\n"
      "<tr><td style=\"font-size:15px;color:#444444;padding:8px 0 24px\">It was left in the "
      "porch.</td></tr>\n"
      "<tr><td><table role=\"presentation\" width=\"100%\"><tr>" +
      step("#0369a1", "400", "Ordered") + step("#0369a1", "700", "Shipped") +
      step("#e3e3e3", "400", "Out for delivery") + step("#e3e3e3", "400", "Delivered") +
      "</tr></table></td></tr>\n"
      "<tr><td style=\"padding-top:28px;font-size:14px\">Tracking number "
      "<b>S123456789</b></td></tr>\n"
      "<tr><td style=\"padding-top:20px\"><a "
      "href=\"https://swiftparcel.example/track/S123456789\" "
      "style=\"background:#0369a1;color:#ffffff;padding:11px 20px\">Track parcel</a></td></tr>\n"
      "<tr><td style=\"padding-top:24px;font-size:12px;color:#8a8a8a\">Swift Parcel</td></tr>\n"
      "</table></div>";
  EXPECT_EQ(delivery(p), want);
}

TEST(DemoHtmlDelivery, Stages) {
  struct Case {
    uint32_t stage;
    size_t coloured;
    const char* bold;
  };
  std::vector<Case> cases = {{0, 1, "Ordered"}, {2, 3, "Out for delivery"}, {3, 4, "Delivered"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stage);
    const std::string s = delivery({"Courier", "#c2410c", "h", "d", "C1", c.stage});
    EXPECT_EQ(count(s, "border-radius:3px;background:#c2410c"), c.coloured);
    EXPECT_EQ(count(s, "font-weight:700\">"), 1u);  // one step only
    EXPECT_NE(s.find(std::string("font-weight:700\">") + c.bold + "</div>"), std::string::npos);
  }
}

TEST(DemoHtmlRenderers, WellFormedAndReadable) {
  const Story s{"Title", "Summary."};
  const Story* stories[] = {&s};
  const Product products[] = {{"A", 1.0}};
  const Item items[] = {{"I", 1, 2.0}};
  const std::vector<std::string> all = {
      newsletter({"N", "Sub", "#ffffff", "#000000", "#0000ff", "Intro", stories, "n"}),
      promo({"P", "#ffffff", "H", "S", "Shop now", "p", products}),
      social("Net", "#d0434b", "H", "Q", "B"),
      receipt({std::nullopt, "M", "#000000", "Order 1", "today", items, true}),
      delivery({"Courier", "#000000", "H", "D", "C1", 2}),
  };
  for (size_t i = 0; i < all.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(balanced(all[i]));
    EXPECT_EQ(count(all[i], "http://"), 0u);
    // Previews and search see the cells; the dark style block is never text.
    const std::string text = html_text::html_to_text(all[i]);
    EXPECT_EQ(text.find("@media"), std::string::npos);
    EXPECT_FALSE(text.empty());
  }
}

}  // namespace
}  // namespace orvel_core::data::html
