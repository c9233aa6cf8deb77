#pragma once
// The network explorer: a read-only page (index.html, styles.css, app.js)
// compiled into the program and served by the control server for every path
// that is not an API route.

#include <string_view>
#include <utility>
#include <vector>

namespace vorl::web {

// Every view points at static storage, so a reply outlives any request.
struct Reply {
  int status = 200;
  std::string_view contentType;  // empty: no Content-Type header
  std::string_view body;
  std::vector<std::pair<std::string_view, std::string_view>> headers;  // besides Content-Type
};

// Answers any method alike. `target` is the request target; its query is
// ignored. The files carry no modification time, so no Last-Modified is sent.
Reply Handler(std::string_view method, std::string_view target);

}  // namespace vorl::web
