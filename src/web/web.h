#pragma once
// The network explorer: a read-only page (index.html, styles.css, app.js)
// compiled into the program and served by the control server for every path
// that is not an API route.

#include <string_view>

#include "httpd/httpd.h"

namespace vorl::web {

// Answers any method alike. `target` is the request target; its query is
// ignored. The files carry no modification time, so no Last-Modified is sent.
httpd::Reply Handler(std::string_view method, std::string_view target);

}  // namespace vorl::web
