#include "web/web.h"

#include <array>
#include <string>

#include "common/text.h"
#include "web/static_files.h"

namespace vorl::web {

namespace {

struct Page {
  std::string_view path;
  std::string_view file;
  std::string_view contentType;
};

// Only these paths name files; the static/ folder itself is never exposed.
constexpr std::array<Page, 3> kPages{{
    {"/", "index.html", "text/html; charset=utf-8"},
    {"/styles.css", "styles.css", "text/css; charset=utf-8"},
    {"/app.js", "app.js", "text/javascript; charset=utf-8"},
}};

// The decoded path of a request target, so "/app%2Ejs" names the same file as
// "/app.js"; a malformed escape names no file.
bool decodePath(std::string_view target, std::string& out) {
  return text::percentDecode(target.substr(0, target.find_first_of("?#")), out);
}

}  // namespace

httpd::Reply Handler(std::string_view /*method*/, std::string_view target) {
  std::string path;
  if (!decodePath(target, path)) return httpd::notFoundReply();
  httpd::Reply reply;
  if (path == "/index.html") {
    // Relative, so the page also works behind a proxy that mounts it under a prefix.
    reply.status = 301;
    reply.set("Location", "./");
    return reply;
  }
  for (const Page& page : kPages) {
    if (page.path != path) continue;
    if (auto bytes = embeddedFile(page.file)) {
      reply.contentType = page.contentType;
      reply.body.assign(*bytes);
      return reply;
    }
  }
  return httpd::notFoundReply();
}

}  // namespace vorl::web
