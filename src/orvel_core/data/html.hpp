#pragma once

// HTML bodies of the demonstration mailbox's machine-sent mail, in the style
// of commercial e-mail: a centred table layout with inline styles and a few
// class names that a dark-mode style block can address. The renderers make no
// choices of their own and read no clock: the same input gives the same text.
// Inputs are inserted unescaped; callers pass texts free of "<", "&" and '"'.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace orvel_core::data::html {

// One newsletter story.
struct Story {
  std::string_view title;
  std::string_view summary;
};

// A product shown in a promotion; a price of 0 or less reads "Included".
struct Product {
  std::string_view name;
  double price = 0;  // pounds
};

// A line of a receipt.
struct Item {
  std::string_view name;
  uint32_t quantity = 1;
  double price = 0;  // unit price in pounds
};

// One newsletter issue. Colours are "#rrggbb".
struct Issue {
  std::string_view name;
  std::string_view subtitle;  // issue number and date
  std::string_view background;
  std::string_view ink;   // name, story titles and summaries
  std::string_view link;  // story links
  std::string_view intro;  // empty for none
  std::span<const Story* const> stories;
  std::string_view slug;  // forms the newsletter's web host
};

// One shop promotion.
struct Promo {
  std::string_view shop;
  std::string_view colour;  // hero block background
  std::string_view headline;
  std::string_view subline;
  std::string_view button;
  std::string_view slug;
  std::span<const Product> products;
};

// One order receipt.
struct Receipt {
  std::optional<double> delivery;  // delivery charge in pounds
  std::string_view merchant;
  std::string_view colour;
  std::string_view order;  // the order label
  std::string_view date;   // already rendered
  std::span<const Item> items;
  bool dark = false;  // prepend the dark-mode style block
};

// One parcel notice.
struct Parcel {
  std::string_view courier;
  std::string_view colour;
  std::string_view headline;
  std::string_view detail;
  std::string_view tracking;
  uint32_t stage = 0;  // current step of the tracking bar, 0 to 3
};

// The made-up web and mail host of a sender with this slug; it never resolves.
std::string host(std::string_view slug);

// "£" and the amount with exactly two decimals, correctly rounded.
std::string money(double pounds);

std::string newsletter(const Issue& issue);
std::string promo(const Promo& promo);
// A social network's notice; its links go to the host of the network name lower-cased.
std::string social(std::string_view network, std::string_view colour, std::string_view headline,
                   std::optional<std::string_view> quote, std::string_view button);
std::string receipt(const Receipt& receipt);
std::string delivery(const Parcel& parcel);

}  // namespace orvel_core::data::html
