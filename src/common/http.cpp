/*
 * An HTTP client on libcurl: send runs exchange, which borrows a per-thread easy handle, points
 * three callbacks at a Transfer on its own stack that fills a Response, and derives one time-out
 * from the context and Options. exchange returns any response that got a status line, including
 * non-2xx ones; send marks every failure of exchange with a transportCategory code. refusal turns
 * a non-2xx response into an Error whose codes carry the status and any Retry-After seconds.
 * statusOf, unanswered and retryAfterOf walk an error's cause chain to find those codes again.
 */
#include "common/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string_view>

#include <fmt/core.h>

#include "common/text.h"

namespace vorl::http {

namespace {

void initOnce() {
  // A function-local static is initialised exactly once, even with threads racing.
  static const CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT);
  (void)rc;
}

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

// One handle per thread keeps connections alive between requests to the same
// server (the node's loops talk to one control plane all day).
thread_local EasyHandle tCachedHandle;

// curl_easy_reset clears every option set by the previous request but keeps its open connections,
// so the next request to the same server can reuse one. A null handle from curl_easy_init is
// passed on and checked by exchange.
EasyHandle takeHandle() {
  if (tCachedHandle) {
    EasyHandle h = std::move(tCachedHandle);
    curl_easy_reset(h.get());
    return h;
  }
  return EasyHandle(curl_easy_init());
}

// Replaces any handle already cached on this thread, which the deleter then cleans up.
void giveBack(EasyHandle h) { tCachedHandle = std::move(h); }

// An empty view for a code not listed; callers then fall back to the digits alone.
std::string_view reasonText(int code) {
  switch (code) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 102:
      return "Processing";
    case 103:
      return "Early Hints";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 208:
      return "Already Reported";
    case 226:
      return "IM Used";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Request Entity Too Large";
    case 414:
      return "Request URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Requested Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    default:
      return {};
  }
}

// "GET" -> "Get", as errors name the request.
std::string methodWord(std::string_view method) {
  // Only ASCII letters change case: "post" becomes "Post" and "DELETE" becomes "Delete".
  std::string out(method);
  for (size_t i = 0; i < out.size(); ++i) {
    char c = out[i];
    if (i == 0 && c >= 'a' && c <= 'z') out[i] = static_cast<char>(c - 'a' + 'A');
    if (i > 0 && c >= 'A' && c <= 'Z') out[i] = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Reached by all three callbacks through libcurl's user pointer; it lives in exchange's frame and
// is valid only during that call's perform.
struct Transfer {
  const Context* ctx = nullptr;
  const Options* options = nullptr;
  Response* response = nullptr;
  bool stoppedOnPurpose = false;  // we ended the transfer; not a failure
  // Set at the blank line ending a final (200 or above) response's headers; exchange reads it to
  // decide whether a failed transfer still yields a usable refusal.
  bool headersDone = false;
};

bool isSuccess(int status) { return status >= 200 && status <= 299; }

// Parses "HTTP/1.1 404 Not Found" into the code and "404 Not Found".
void takeStatusLine(Transfer& t, std::string_view line) {
  line = text::trim(line);
  auto sp = line.find(' ');
  if (sp == std::string_view::npos) return;
  std::string_view rest = line.substr(sp + 1);
  int code = 0;
  size_t i = 0;
  // For "HTTP/1.1 404 Not Found", rest is "404 Not Found", three digits give 404 and the reason
  // "Not Found". For "HTTP/2 200" the reason is empty, so reasonText supplies it and the line
  // becomes "200 OK". Fewer than three leading digits leave the response unchanged.
  for (; i < rest.size() && i < 3 && rest[i] >= '0' && rest[i] <= '9'; ++i) code = code * 10 + (rest[i] - '0');
  if (i != 3) return;
  std::string_view reason = text::trim(rest.substr(3));
  t.response->status = code;
  if (reason.empty()) reason = reasonText(code);
  t.response->statusLine = reason.empty() ? std::string(rest.substr(0, 3)) : fmt::format("{} {}", code, reason);
}

// The value of a "Name: value" line when its name is `lowerName`, any case.
std::optional<std::string_view> headerValue(std::string_view line, std::string_view lowerName) {
  auto colon = line.find(':');
  // The colon must sit exactly where the name ends, so "Retry-After: 5" matches and
  // "X-Retry-After: 5" or "Retry-After : 5" does not.
  if (colon != lowerName.size()) return std::nullopt;
  for (size_t i = 0; i < colon; ++i) {
    char c = line[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lowerName[i]) return std::nullopt;
  }
  return text::trim(line.substr(colon + 1));
}

size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  // libcurl passes one complete header line per call, line ending included, hence the trims.
  // Returning anything other than len makes libcurl fail the transfer with a write error.
  const size_t len = size * n;
  std::string_view line(data, len);
  if (line.rfind("HTTP/", 0) == 0) {
    // Each response (an interim 1xx too) starts over.
    takeStatusLine(t, line);
    t.response->retryAfter.clear();
    t.headersDone = false;
  } else if (auto value = headerValue(line, "retry-after")) {
    t.response->retryAfter = std::string(*value);
  } else if (text::trim(line).empty() && t.response->status >= 200) {
    t.headersDone = true;
    if (t.options->skipSuccessBody && isSuccess(t.response->status)) {
      t.stoppedOnPurpose = true;
      return 0;  // ends the transfer before any body byte is read
    }
  }
  return len;
}

size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t len = size * n;
  std::string& body = t.response->body;
  // The min keeps the subtraction from wrapping once the body already holds maxBody bytes. With
  // maxBody 10, 8 bytes kept and a 5-byte chunk, room is 2: two bytes are appended, the response
  // is marked truncated and the transfer stops.
  const size_t room = t.options->maxBody - std::min(t.options->maxBody, body.size());
  if (len > room) {
    body.append(data, room);
    t.response->truncated = true;
    t.stoppedOnPurpose = true;
    return 0;
  }
  body.append(data, len);
  return len;
}

// A non-zero return makes libcurl abort with CURLE_ABORTED_BY_CALLBACK, which exchange maps to the
// context's error. libcurl calls this repeatedly during a transfer, even when no data moves.
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& t = *static_cast<Transfer*>(user);
  return t.ctx->done() ? 1 : 0;
}

// Loopback never goes through a proxy, whatever the environment says.
std::string noProxyList() {
  // The first non-empty variable, lowercase before uppercase, is placed before the loopback names.
  std::string list = "localhost,127.0.0.1,::1";
  for (const char* name : {"no_proxy", "NO_PROXY"}) {
    if (const char* v = std::getenv(name); v != nullptr && *v != '\0') {
      list = std::string(v) + "," + list;
      break;
    }
  }
  return list;
}

}  // namespace

// The function-local static gives one category object, so the identity comparison in statusOf
// matches every error made with it.
const std::error_category& statusCategory() {
  struct Category : std::error_category {
    const char* name() const noexcept override { return "http status"; }
    std::string message(int status) const override { return fmt::format("HTTP status {}", status); }
  };
  static const Category category;
  return category;
}

// The first status code found from the outermost error inward wins.
int statusOf(const Error& e) {
  for (const Error* p = &e; p != nullptr; p = p->cause()) {
    if (p->code().category() == statusCategory()) return p->code().value();
  }
  return 0;
}

namespace {

Result<Response> exchange(const Context& ctx, const Request& request, const Options& options) {
  const std::string prefix = fmt::format("{} {}", methodWord(request.method), text::quote(request.url));
  // Checked before libcurl is touched, so an already-ended context costs no handle.
  if (ctx.done()) return fail(Error::wrap(prefix, ctx.err()));

  initOnce();
  EasyHandle handle = takeHandle();
  CURL* h = handle.get();
  if (h == nullptr) return fail(prefix + ": cannot create HTTP client handle");

  Response response;
  Transfer t;
  t.ctx = &ctx;
  t.options = &options;
  t.response = &response;

  // The earlier of the context's deadline and the client's own time-out; rounded
  // up so that when the transfer times out the context has really expired.
  long limitMs = 0;
  bool limitIsContext = false;
  // remaining() gives nothing when the context has no deadline. With 1.2 ms left the ceiling gives
  // 2 ms; zero or less means the deadline has passed.
  if (auto left = ctx.remaining()) {
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(*left).count();
    if (ms <= 0) return fail(Error::wrap(prefix, ctx.err()));
    limitMs = static_cast<long>(ms);
    limitIsContext = true;
  }
  if (options.timeout) {
    // At least 1 ms, because 0 for CURLOPT_TIMEOUT_MS means no limit. With 5000 ms of context left
    // and a 2000 ms own time-out, the limit is 2000 and a time-out reads as the client's. With
    // neither set, limitMs stays 0: no time-out.
    long own = static_cast<long>(std::max<std::chrono::milliseconds::rep>(options.timeout->count(), 1));
    if (limitMs == 0 || own < limitMs) {
      limitMs = own;
      limitIsContext = false;
    }
  }

  char errbuf[CURL_ERROR_SIZE] = {0};
  Slist headers;
  for (const auto& [name, value] : request.headers) {
    // A header with an empty value is written as "Name;", which libcurl sends as a header with no
    // value; "Name:" would instead remove that header.
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    if (next == nullptr) return fail(prefix + ": out of memory");
    (void)headers.release();
    headers.reset(next);
  }
  // No "Expect: 100-continue" round trip before a body.
  if (curl_slist* next = curl_slist_append(headers.get(), "Expect:"); next != nullptr) {
    (void)headers.release();
    headers.reset(next);
  }
  // Held in a local so the text outlives the perform call.
  const std::string noProxy = noProxyList();

  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  // Only http and https, and no redirects: a 3xx comes back as the response. NOSIGNAL keeps
  // libcurl from using signals, which a threaded program cannot share.
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_NOPROXY, noProxy.c_str());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &onProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, limitMs);
  // A body is neither decoded nor decompressed behind the caller's back.
  curl_easy_setopt(h, CURLOPT_HTTP_CONTENT_DECODING, 0L);

  if (request.method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else {
    // POST always sends a body, an empty one with length 0; another method sends one only when it
    // has bytes, and CUSTOMREQUEST then replaces the method word, so a PUT with a body goes out as
    // PUT. request.body stays alive for the whole perform.
    if (request.method == "POST" || !request.body.empty()) {
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
    }
    if (request.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }

  const CURLcode rc = curl_easy_perform(h);
  // The options point into this frame; the handle must not keep them.
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);

  // A callback's 0 shows up as CURLE_WRITE_ERROR; with stoppedOnPurpose it is a cut or skipped
  // body, and the response stands. Status 0 means no status line was parsed.
  if (rc == CURLE_OK || (rc == CURLE_WRITE_ERROR && t.stoppedOnPurpose)) {
    giveBack(std::move(handle));
    if (response.status == 0) return fail(prefix + ": malformed HTTP response");
    return response;
  }
  giveBack(std::move(handle));
  // A refusal is a failure already; its text is read on a best-effort basis.
  if (t.headersDone && !isSuccess(response.status)) return response;

  if (rc == CURLE_ABORTED_BY_CALLBACK) return fail(Error::wrap(prefix, ctx.err()));
  if (rc == CURLE_OPERATION_TIMEDOUT) {
    // The context is checked first: since its deadline was rounded up, a time-out on that limit
    // normally finds it already done; otherwise a deadline error is made for it.
    if (ctx.done()) return fail(Error::wrap(prefix, ctx.err()));
    if (limitIsContext) return fail(Error::wrap(prefix, Error(kDeadlineExceeded)));
    return fail(prefix + ": client timeout exceeded");
  }
  if (ctx.done()) return fail(Error::wrap(prefix, ctx.err()));
  // libcurl's error buffer names the failure more precisely than the generic code text, so it is
  // preferred; trailing line ends are cut and the first letter lowered to match the other
  // messages.
  std::string detail = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
  while (!detail.empty() && (detail.back() == '\n' || detail.back() == '\r')) detail.pop_back();
  return fail(prefix + ": " + text::lowerFirst(std::move(detail)));
}

}  // namespace

// Every error in this category reads "no answer"; the code value is not used.
const std::error_category& transportCategory() {
  struct Category : std::error_category {
    const char* name() const noexcept override { return "http transport"; }
    std::string message(int) const override { return "no answer"; }
  };
  static const Category category;
  return category;
}

bool unanswered(const Error& e) {
  for (const Error* p = &e; p != nullptr; p = p->cause()) {
    if (p->code().category() == transportCategory()) return true;
  }
  return false;
}

Result<Response> send(const Context& ctx, const Request& request, const Options& options) {
  auto r = exchange(ctx, request, options);
  // Every failure of exchange gets this code, including a malformed response or the context
  // ending; a non-2xx response is not a failure here and carries none.
  if (!r) return fail(r.error().withCode(std::error_code(1, transportCategory())));
  return r;
}

namespace {

const std::error_category& retryAfterCategory() {
  struct Category : std::error_category {
    const char* name() const noexcept override { return "http retry after"; }
    std::string message(int seconds) const override { return fmt::format("retry after {} seconds", seconds); }
  };
  static const Category category;
  return category;
}

// Whole decimal seconds only; anything else (an HTTP date) gives nothing.
std::optional<int> retrySeconds(std::string_view value) {
  // Nine digits at most keep the value within int (999999999). "120" gives 120; an empty value, a
  // date or "1.5" gives nothing.
  if (value.empty() || value.size() > 9) return std::nullopt;
  int seconds = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
    seconds = seconds * 10 + (c - '0');
  }
  return seconds;
}

}  // namespace

// The first Retry-After code found from the outermost error inward wins.
std::optional<std::chrono::seconds> retryAfterOf(const Error& e) {
  for (const Error* p = &e; p != nullptr; p = p->cause()) {
    if (p->code().category() == retryAfterCategory()) return std::chrono::seconds(p->code().value());
  }
  return std::nullopt;
}

// statusLine(404) gives "404 Not Found"; statusLine(599) gives "599".
std::string statusLine(int status) {
  const std::string_view reason = reasonText(status);
  return reason.empty() ? std::to_string(status) : fmt::format("{} {}", status, reason);
}

Error refusal(const Response& response) {
  // Cut first, then trim: the text is the server's first bytes.
  std::string_view text(response.body);
  // The cut limits the text to kRefusalBytes before trimming, so a long body is never scanned; a
  // body of "  busy\n" becomes "busy".
  text = text::trim(text.substr(0, std::min(text.size(), kRefusalBytes)));
  // The text alone is kept as the cause, so a receiver can read it back into a kind.
  Error e =
      Error::wrap(response.statusLine, Error(std::string(text), std::error_code(response.status, statusCategory())));
  // A Retry-After of "30" puts code 30 in the retry category on the outer error; the cause keeps
  // the status code, so statusOf still finds it.
  if (auto wait = retrySeconds(response.retryAfter)) e = e.withCode(std::error_code(*wait, retryAfterCategory()));
  return e;
}

}  // namespace vorl::http
