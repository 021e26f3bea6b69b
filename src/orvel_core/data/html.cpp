#include "orvel_core/data/html.hpp"

#include <charconv>
#include <initializer_list>
#include <iterator>
#include <system_error>

#include "orvel_core/data/directory.hpp"
#include "orvel_text/ascii.hpp"

namespace orvel_core::data::html {
namespace {

constexpr std::string_view FONT =
    "-apple-system,BlinkMacSystemFont,'Segoe UI',Helvetica,Arial,sans-serif";
constexpr std::string_view DARK =
    "<style>@media (prefers-color-scheme: dark){.wrap{background:#17191c!important}"
    ".cell,.title{color:#ececec!important}}</style>";

// The owner's made-up postal address, in receipt footers.
constexpr std::string_view STREET = "27 Linden Walk";
constexpr std::string_view TOWN = "Ashcombe";

constexpr std::string_view STEPS[] = {"Ordered", "Shipped", "Out for delivery", "Delivered"};

struct Attr {
  std::string_view name;
  std::string_view value;
};
using Attrs = std::initializer_list<Attr>;

// Appends texts to one output; the named helpers write the markup forms every
// renderer shares, so attribute order and spacing stay uniform.
class Out {
 public:
  Out& put(std::string_view s) {
    s_.append(s);
    return *this;
  }
  template <class... T>
  Out& cat(const T&... parts) {
    (s_.append(std::string_view(parts)), ...);
    return *this;
  }
  Out& lf() { return put("\n"); }
  Out& open(std::string_view tag, Attrs attrs) {
    s_ += '<';
    s_.append(tag);
    attributes(attrs);
    s_ += '>';
    return *this;
  }
  Out& close(std::string_view tag) { return cat("</", tag, ">"); }
  Out& element(std::string_view tag, Attrs attrs, std::string_view content) {
    return open(tag, attrs).put(content).close(tag);
  }
  // A table row of one cell: its content is written by the caller between
  // row_open and row_close.
  Out& row_open(Attrs cell) {
    s_.append("<tr><td");
    attributes(cell);
    s_ += '>';
    return *this;
  }
  Out& row_close() { return put("</td></tr>"); }
  Out& row(Attrs cell, std::string_view content) { return row_open(cell).put(content).row_close(); }
  Out& row2(Attrs a, std::string_view ca, Attrs b, std::string_view cb) {
    row_open(a).put(ca).put("</td><td");
    attributes(b);
    return put(">").put(cb).row_close();
  }
  std::string take() { return std::move(s_); }

 private:
  void attributes(Attrs attrs) {
    for (const auto& a : attrs) cat(" ", a.name, "=\"", a.value, "\"");
  }
  std::string s_;
};

std::string link(std::string_view slug, std::string_view path) {
  return "https://" + host(slug) + std::string(path);
}

std::string join(std::initializer_list<std::string_view> parts) {
  std::string s;
  for (auto p : parts) s.append(p);
  return s;
}

std::string decimal(uint64_t n) {
  char buf[24];
  auto r = std::to_chars(std::begin(buf), std::end(buf), n);
  return std::string(buf, r.ptr);
}

// The opening page wrapper and the centred table every layout starts with.
void frame(Out& o, std::optional<std::string_view> cls, std::string_view page_style,
           std::string_view table_style) {
  std::string style = join({page_style, ";font-family:", FONT});
  if (cls)
    o.open("div", {{"class", *cls}, {"style", style}});
  else
    o.open("div", {{"style", style}});
  o.lf().open("table", {{"role", "presentation"}, {"width", "100%"}, {"style", table_style}}).lf();
}

}  // namespace

std::string host(std::string_view slug) {
  return std::string(slug) + ".example";
}

std::string money(double pounds) {
  char buf[400];  // room for the largest double written in full
  auto r = std::to_chars(std::begin(buf), std::end(buf), pounds, std::chars_format::fixed, 2);
  std::string s = "\u00A3";
  if (r.ec == std::errc{}) s.append(buf, r.ptr);
  return s;
}

std::string newsletter(const Issue& issue) {
  Out o;
  frame(o, "wrap", join({"background:", issue.background, ";padding:36px 20px"}),
        "max-width:580px;margin:0 auto");
  o.row({{"class", "ink"}, {"style", join({"font-size:30px;font-weight:700;color:", issue.ink})}},
        issue.name)
      .lf();
  o.row({{"class", "muted"}, {"style", "font-size:13px;padding:6px 0 18px"}}, issue.subtitle).lf();
  if (!issue.intro.empty())
    o.row({{"class", "ink"}, {"style", "padding:20px 0 4px;font-size:16px"}}, issue.intro);
  const std::string title_style = join({"margin:0 0 8px;font-size:21px;color:", issue.ink});
  const std::string summary_style =
      join({"margin:0 0 10px;font-size:16px;line-height:25px;color:", issue.ink});
  const std::string link_style = join({"color:", issue.link});
  uint64_t n = 0;
  for (const Story* story : issue.stories) {
    const std::string href = link(issue.slug, "/issue/" + decimal(++n));
    o.row_open({{"style", "padding-top:24px"}})
        .element("h2", {{"class", "ink"}, {"style", title_style}}, story->title)
        .element("p", {{"class", "ink"}, {"style", summary_style}}, story->summary)
        .element("a", {{"class", "link"}, {"href", href}, {"style", link_style}}, "Read more")
        .row_close();
  }
  o.lf()
      .row_open({{"class", "muted"}, {"style", "padding-top:32px;font-size:12px"}})
      .cat("You're receiving ", issue.name, " because you subscribed. ")
      .element("a", {{"href", link(issue.slug, "/unsubscribe")}}, "Unsubscribe")
      .row_close()
      .lf();
  return o.put("</table></div>").take();
}

std::string promo(const Promo& p) {
  Out o;
  frame(o, std::nullopt, "background:#f4f4f2;padding:28px 16px",
        "max-width:580px;margin:0 auto;background:#ffffff");
  o.row_open({{"style", "padding:20px 24px"}})
      .element("span", {{"style", "font-size:17px;font-weight:700"}}, p.shop)
      .row_close()
      .lf();
  o.row_open({{"style", join({"background:", p.colour, ";padding:40px 28px;text-align:center"})}})
      .element("div", {{"style", "font-size:30px;font-weight:800"}}, p.headline)
      .element("div", {{"style", "font-size:16px;padding:10px 0 22px"}}, p.subline)
      .element("a",
               {{"href", link(p.slug, "/sale")}, {"style", "padding:12px 22px;border-radius:6px"}},
               p.button)
      .row_close()
      .lf();
  o.row_open({{"style", "padding:18px"}})
      .open("table", {{"role", "presentation"}, {"width", "100%"}})
      .put("<tr>");
  for (const Product& product : p.products) {
    o.open("td", {{"width", "33%"}, {"style", "padding:6px"}})
        .open("img", {{"width", "160"}, {"height", "120"}, {"alt", ""}})
        .element("div", {{"style", "font-size:14px"}}, product.name)
        .element("div", {{"style", "font-size:14px;font-weight:700"}},
                 product.price > 0 ? money(product.price) : std::string("Included"))
        .close("td");
  }
  o.put("</tr>").close("table").row_close().lf();
  o.row_open({{"style", "padding:8px 24px 24px;font-size:12px;color:#8a8a8a"}})
      .cat("You're getting this because you have an account with ", p.shop, ". ")
      .element("a", {{"href", link(p.slug, "/preferences")}}, "Email preferences")
      .row_close()
      .lf();
  return o.put("</table></div>").take();
}

std::string social(std::string_view network, std::string_view colour, std::string_view headline,
                   std::optional<std::string_view> quote, std::string_view button) {
  std::string slug = orvel_text::ascii_lower(network);
  Out o;
  frame(o, std::nullopt, "background:#ffffff;padding:28px 20px", "max-width:480px;margin:0 auto");
  o.row_open({{"style", "padding-bottom:20px"}})
      .open("img", {{"width", "32"},
                    {"height", "32"},
                    {"alt", ""},
                    {"style", join({"border-radius:16px;background:", colour})}})
      .row_close()
      .lf();
  o.row({{"style", "font-size:19px;font-weight:600;color:#14171a"}}, headline).lf();
  if (quote)
    o.row({{"style", "font-size:16px;color:#3d4247;padding:12px 0 0"}},
          join({"&ldquo;", *quote, "&rdquo;"}));
  o.lf();
  o.row_open({{"style", "padding-top:22px"}})
      .element("a",
               {{"href", link(slug, "/notifications")},
                {"style", join({"background:", colour,
                                ";color:#ffffff;padding:10px 20px;border-radius:999px"})}},
               button)
      .row_close()
      .lf();
  o.row({{"style", "padding-top:28px;font-size:12px;color:#8a8f94"}},
        join({network, " &middot; Manage which emails you get in settings."}))
      .lf();
  return o.put("</table></div>").take();
}

std::string receipt(const Receipt& r) {
  Out o;
  if (r.dark) o.put(DARK);
  frame(o, "wrap", "background:#ffffff;padding:32px 20px", "max-width:520px;margin:0 auto");
  o.row_open({{"style", "padding-bottom:28px"}})
      .open("img", {{"width", "40"},
                    {"height", "40"},
                    {"style", join({"border-radius:10px;background:", r.colour})}})
      .row_close()
      .lf();
  o.row({{"class", "title"}, {"style", "font-size:24px;font-weight:700;color:#111111"}},
        "Thanks for your order")
      .lf();
  o.row({{"class", "muted"}, {"style", "font-size:14px;color:#6b6b6b;padding-bottom:24px"}},
        join({r.order, " &middot; ", r.date}))
      .lf();
  o.put("<tr><td>").open("table", {{"role", "presentation"}, {"width", "100%"}});
  double total = 0;
  for (const Item& item : r.items) {
    const double line = static_cast<double>(item.quantity) * item.price;
    total += line;
    std::string name(item.name);
    if (item.quantity >= 2)
      name += " <span class=\"muted\" style=\"color:#777777\">&times; " + decimal(item.quantity) +
              "</span>";
    o.row2({{"class", "cell"},
            {"style", "padding:12px 0;border-top:1px solid #ececec;font-size:15px;color:#1f1f1f"}},
           name,
           {{"class", "cell"},
            {"style", "padding:12px 0;border-top:1px solid #ececec;text-align:right"}},
           money(line));
  }
  if (r.delivery) {
    o.row2({{"class", "cell muted"}, {"style", "padding:12px 0;color:#6b6b6b"}}, "Delivery",
           {{"class", "cell muted"}, {"style", "padding:12px 0;text-align:right"}},
           money(*r.delivery));
  }
  total += r.delivery.value_or(0);
  o.lf();
  o.row2(
       {{"class", "cell"},
        {"style", "padding:14px 0;border-top:2px solid #1f1f1f;font-weight:700"}},
       "Total",
       {{"class", "cell"},
        {"style", "padding:14px 0;border-top:2px solid #1f1f1f;font-weight:700;text-align:right"}},
       money(total))
      .lf();
  o.put("</table></td></tr>").lf();
  o.row({{"class", "muted"}, {"style", "padding-top:28px;font-size:13px;color:#6b6b6b"}},
        join({directory::OWNER, "<br>", STREET, "<br>", TOWN}))
      .lf();
  o.row({{"class", "muted"}, {"style", "padding-top:20px;font-size:12px;color:#8a8a8a"}},
        join({r.merchant, " &middot; Questions about this order? Reply to this email."}))
      .lf();
  return o.put("</table></div>").take();
}

std::string delivery(const Parcel& p) {
  std::string courier_slug;
  for (char c : p.courier) {
    if (c == ' ') continue;
    courier_slug += orvel_text::ascii_lower(c);
  }
  Out o;
  frame(o, std::nullopt, "background:#ffffff;padding:32px 20px", "max-width:520px;margin:0 auto");
  o.row_open({{"style", "padding-bottom:24px"}})
      .open("img", {{"width", "36"},
                    {"height", "36"},
                    {"alt", ""},
                    {"style", join({"background:", p.colour})}})
      .row_close()
      .lf();
  o.row({{"style", "font-size:23px;font-weight:700;color:#111111"}}, p.headline).lf();
  o.row({{"style", "font-size:15px;color:#444444;padding:8px 0 24px"}}, p.detail).lf();
  o.put("<tr><td>").open("table", {{"role", "presentation"}, {"width", "100%"}}).put("<tr>");
  for (uint32_t i = 0; i < std::size(STEPS); ++i) {
    const std::string bar =
        join({"height:6px;border-radius:3px;background:", i <= p.stage ? p.colour : "#e3e3e3"});
    const std::string label =
        join({"font-size:12px;padding-top:8px;font-weight:", i == p.stage ? "700" : "400"});
    o.open("td", {{"style", "padding:0 4px;width:25%"}})
        .element("div", {{"style", bar}}, "")
        .element("div", {{"style", label}}, STEPS[i])
        .close("td");
  }
  o.put("</tr>").close("table").row_close().lf();
  o.row_open({{"style", "padding-top:28px;font-size:14px"}})
      .put("Tracking number ")
      .element("b", {}, p.tracking)
      .row_close()
      .lf();
  o.row_open({{"style", "padding-top:20px"}})
      .element("a",
               {{"href", join({"https://", host(courier_slug), "/track/", p.tracking})},
                {"style", join({"background:", p.colour, ";color:#ffffff;padding:11px 20px"})}},
               "Track parcel")
      .row_close()
      .lf();
  o.row({{"style", "padding-top:24px;font-size:12px;color:#8a8a8a"}}, p.courier).lf();
  return o.put("</table></div>").take();
}

}  // namespace orvel_core::data::html
