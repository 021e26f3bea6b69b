#include "orvel_api/mail_header.hpp"

#include "orvel_core/json/json.hpp"

namespace orvel_api::mail {

void json_debug(std::string& out, const FileInfo& f) {
  using orvel_core::json::debug;
  out += "FileInfo { id: ";
  debug(out, f.id);
  out += ", name: ";
  debug(out, f.name);
  out += ", size: ";
  debug(out, f.size);
  out += ", mime: ";
  debug(out, f.mime);
  out += ", downloadable: ";
  debug(out, f.downloadable);
  out += ", inline: ";
  debug(out, f.inline_);
  out += ", cached: ";
  debug(out, f.cached);
  out += ", detected: ";
  debug(out, f.detected);
  out += ", size_estimated: ";
  debug(out, f.size_estimated);
  out += ", too_large: ";
  debug(out, f.too_large);
  out += ", calendar: ";
  debug(out, f.calendar);
  out += ", message: ";
  debug(out, f.message);
  out += ", original_name: ";
  debug(out, f.original_name);
  out += " }";
}

}  // namespace orvel_api::mail
