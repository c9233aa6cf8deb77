/*
 * Checks the web handler that serves three static files for every HTTP method in kMethods. Bodies
 * must match the files under VORL_WEB_STATIC_DIR byte for byte, and content types follow the
 * extension. /index.html, with or without a query, redirects permanently to ./. Every other target
 * gets the same plain-text 404, including traversal, encoded dots, case changes, bad percent
 * escapes and targets without a leading slash. No reply carries Last-Modified.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>

#include "web/web.h"

namespace vorl::web {
namespace {

using httpd::Reply;

// Wraps Reply::header; the checks below treat an absent header as the empty string.
std::string_view header(const Reply& reply, std::string_view name) { return reply.header(name); }

constexpr const char* kMethods[] = {"GET", "POST", "PUT", "DELETE", "PATCH", "HEAD"};

TEST(WebHandler, ServesEachFileWithTypeByExtensionForAnyMethod) {
  struct Case {
    const char* target;
    const char* contentType;
    const char* mustContain;
  };
  // The query on /?refresh=1 plays no part in routing, and /app%2Ejs is decoded to /app.js before
  // the path is matched.
  const Case cases[] = {
      {"/", "text/html; charset=utf-8", "<title>VORL Network Explorer</title>"},
      {"/?refresh=1", "text/html; charset=utf-8", "<script src=\"/app.js\"></script>"},
      {"/styles.css", "text/css; charset=utf-8", "@media (max-width: 760px)"},
      {"/app.js", "text/javascript; charset=utf-8", "/api/rewards/epochs?limit=10"},
      {"/app%2Ejs", "text/javascript; charset=utf-8", "function formatBytes"},
  };
  for (const auto& c : cases) {
    for (const char* method : kMethods) {
      Reply r = Handler(method, c.target);
      SCOPED_TRACE(std::string(method) + " " + c.target);
      EXPECT_EQ(r.status, 200);
      EXPECT_EQ(r.contentType, c.contentType);
      EXPECT_NE(r.body.find(c.mustContain), std::string_view::npos);
      EXPECT_EQ(header(r, "Last-Modified"), "");
    }
  }
}

// Reads the whole file in binary mode so bytes are compared unchanged; a file that cannot be
// opened yields an empty string, which the caller rejects.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The program serves the files exactly as they are in the source tree.
TEST(WebHandler, BodiesAreTheFilesByteForByte) {
  const std::pair<const char*, const char*> files[] = {
      {"/", "index.html"}, {"/styles.css", "styles.css"}, {"/app.js", "app.js"}};
  for (const auto& [target, file] : files) {
    // VORL_WEB_STATIC_DIR locates the source copies that the served bodies must equal.
    std::string onDisk = readFile(std::string(VORL_WEB_STATIC_DIR) + "/" + file);
    ASSERT_FALSE(onDisk.empty()) << file;
    EXPECT_EQ(Handler("GET", target).body, onDisk) << file;
  }
}

TEST(WebHandler, IndexHtmlRedirectsPermanentlyToTheFolder) {
  for (const char* method : kMethods) {
    for (const char* target : {"/index.html", "/index.html?x=1"}) {
      Reply r = Handler(method, target);
      SCOPED_TRACE(std::string(method) + " " + target);
      EXPECT_EQ(r.status, 301);
      EXPECT_EQ(header(r, "Location"), "./");
    }
  }
}

TEST(WebHandler, OtherPathsAreNotFound) {
  // Only the exact paths /, /styles.css and /app.js are served. A broken escape such as %2 or %zz,
  // or an encoded parent directory, gives 404 rather than any file.
  const char* targets[] = {
      "/static/app.js", "/static/index.html", "/static/",     "/index.htm",      "/app.js/",
      "//app.js",       "/api/health",        "/api/relays/", "/styles.css.map", "/APP.JS",
      "/app%2",         "/app%zzjs",          "/../app.js",   "/%2e%2e/app.js",  "",
      "app.js",
  };
  for (const char* target : targets) {
    for (const char* method : kMethods) {
      Reply r = Handler(method, target);
      SCOPED_TRACE(std::string(method) + " '" + target + "'");
      EXPECT_EQ(r.status, 404);
      EXPECT_EQ(r.body, "404 page not found\n");
      EXPECT_EQ(r.contentType, "text/plain; charset=utf-8");
      EXPECT_EQ(header(r, "X-Content-Type-Options"), "nosniff");
      EXPECT_EQ(header(r, "Last-Modified"), "");
    }
  }
}

}  // namespace
}  // namespace vorl::web
