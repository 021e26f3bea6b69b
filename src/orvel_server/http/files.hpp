#pragma once

// The upload routes: a client hands the service a whole file and gets its id
// back, and a file is fetched once by its id.
//
//   POST /api/files?name=NAME&mime=TYPE   files_post
//   GET  /api/files/{id}                  files_get (HEAD is answered 405)

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "orvel_core/json/describe.hpp"
#include "orvel_server/http/message.hpp"
#include "orvel_server/http/served.hpp"

namespace orvel_server::hub {
class Files;
}

namespace orvel_server::http {

inline constexpr std::size_t kUploadLimit = 67'108'864;  // 64 MiB
inline constexpr std::chrono::seconds kUploadTime{600};   // for the whole body

// The answer of an upload: the stored file's id.
struct FileId {
  std::string id;
};
ORVEL_RECORD(FileId, id)

// On the hub's table of files.
boost::asio::awaitable<Answer> files_post(std::shared_ptr<const Served> served, Request request);
boost::asio::awaitable<Answer> files_get(std::shared_ptr<const Served> served, Request request, std::string id);

// The same on a table of the caller's (none: nothing can be stored or found).
boost::asio::awaitable<Answer> files_post_to(std::shared_ptr<const Served> served, Request request,
                                             std::shared_ptr<hub::Files> files);
boost::asio::awaitable<Answer> files_get_from(std::shared_ptr<const Served> served, Request request, std::string id,
                                              std::shared_ptr<hub::Files> files);

}  // namespace orvel_server::http
