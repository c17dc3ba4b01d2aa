/*
 * Runs GET requests for one URL on a single libcurl easy handle that lives as long as the fetcher,
 * so a connection left open by one call can serve the next. The constructor sets the options once
 * and records the first failure, which Get() then returns in place of a transfer. During a
 * transfer libcurl calls OnHeader and OnBody with the Impl as user pointer; they leave the body
 * and flags from which Get() builds a body, a Request failure or a Read failure.
 */
#include "dns/http_fetcher.hpp"

#include <cstdlib>
#include <mutex>
#include <string_view>
#include <utility>

#include <curl/curl.h>

#include "service/util/text.hpp"

namespace tz61::dns {
namespace {

// The first non-empty variable wins; one that is set but empty counts as unset, so an empty
// HTTP_PROXY falls through to http_proxy.
std::string Environment(const char* upper, const char* lower) {
  for (const char* name : {upper, lower}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return value;
  }
  return "";
}

bool StartsWithIgnoringAsciiCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && EqualsIgnoringAsciiCase(text.substr(0, prefix.size()), prefix);
}

}  // namespace

// The handle keeps raw pointers to this object and to errbuf, so an Impl must stay at one address
// while the handle lives; the fetcher holds it on the heap.
struct HttpFetcher::Impl {
  CURL* curl = nullptr;
  // libcurl does not copy this list: it has to outlive the handle, which is why the destructor
  // frees it second.
  curl_slist* resolve = nullptr;
  std::string url;
  std::string proxy;
  std::string no_proxy;
  size_t limit = 0;
  std::string setup_error;
  char errbuf[CURL_ERROR_SIZE] = {};

  // One transfer's state.
  std::string body;
  bool over_limit = false;
  long status = 0;             // of the header block being read
  bool location = false;       // that block has a Location header
  bool final_headers = false;  // the headers of the answer itself have all arrived

  ~Impl() {
    if (curl != nullptr) curl_easy_cleanup(curl);
    if (resolve != nullptr) curl_slist_free_all(resolve);
  }

  // Counts bytes after gzip decoding, so the limit bounds the memory used and not the traffic. The
  // body never exceeds the limit, so the subtraction cannot wrap: with a limit of 10 and 8 bytes
  // held, a chunk of 2 fits and one of 3 aborts.
  static size_t OnBody(char* data, size_t size, size_t count, void* user) {
    auto* self = static_cast<Impl*>(user);
    const size_t n = size * count;
    if (n > self->limit - self->body.size()) {
      self->over_limit = true;
      return 0;  // aborts the transfer with CURLE_WRITE_ERROR
    }
    self->body.append(data, n);
    return n;
  }

  // Tells the answer's own headers from those of redirects and interim (1xx)
  // answers, so that a failure after them counts as a failure of the body.
  static size_t OnHeader(char* data, size_t size, size_t count, void* user) {
    auto* self = static_cast<Impl*>(user);
    const size_t n = size * count;
    const std::string_view line(data, n);
    // A status line opens a new header block, so what the previous answer of the chain left behind
    // is dropped.
    if (line.starts_with("HTTP/")) {
      self->status = 0;
      self->location = false;
      self->final_headers = false;
      // In "HTTP/1.1 301 Moved" the space is at 8 and the digits at 9 to 11; the size test keeps
      // those three reads inside the line.
      if (const auto space = line.find(' '); space != std::string_view::npos && line.size() >= space + 4) {
        long code = 0;
        for (size_t i = space + 1; i < space + 4; ++i) {
          if (line[i] < '0' || line[i] > '9') {
            // An unreadable code becomes 0, which counts as neither interim nor redirect below.
            code = 0;
            break;
          }
          code = code * 10 + (line[i] - '0');
        }
        self->status = code;
      }
    } else if (line == "\r\n" || line == "\n") {
      const bool interim = self->status >= 100 && self->status < 200;
      // A 3xx without Location, or a 304, leads nowhere further and is therefore the answer
      // itself.
      const bool redirect = self->status >= 300 && self->status < 400 && self->status != 304 && self->location;
      self->final_headers = !interim && !redirect;
    } else if (StartsWithIgnoringAsciiCase(line, "location:")) {
      self->location = true;
    }
    return n;
  }

  template <class T>
  void Set(CURLoption option, T value) {
    // The option call is variadic and converts nothing, so T must be exactly the type libcurl
    // expects; hence 1L and the casts to long.
    const CURLcode rc = curl_easy_setopt(curl, option, value);
    if (rc != CURLE_OK && setup_error.empty()) setup_error = curl_easy_strerror(rc);
  }
};

HttpFetcher::HttpFetcher(std::string url, const HttpSettings& settings) : impl_(std::make_unique<Impl>()) {
  // libcurl's global set-up runs once per process, before the first handle is made, even if
  // several threads construct fetchers together.
  static std::once_flag global_init;
  std::call_once(global_init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

  Impl& s = *impl_;
  s.url = std::move(url);
  s.limit = settings.body_limit;
  // Explicit settings, because libcurl itself ignores the upper-case
  // HTTP_PROXY; an empty text turns the proxy (or the exceptions) off.
  s.proxy = Environment("HTTP_PROXY", "http_proxy");
  s.no_proxy = Environment("NO_PROXY", "no_proxy");
  s.curl = curl_easy_init();
  if (s.curl == nullptr) {
    s.setup_error = "cannot make an HTTP client handle";
    return;
  }
  for (const auto& entry : settings.resolve) s.resolve = curl_slist_append(s.resolve, entry.c_str());

  s.Set(CURLOPT_URL, s.url.c_str());
  s.Set(CURLOPT_HTTPGET, 1L);
  s.Set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  s.Set(CURLOPT_ACCEPT_ENCODING, "gzip");
  s.Set(CURLOPT_FOLLOWLOCATION, 1L);
  s.Set(CURLOPT_MAXREDIRS, settings.max_redirects);
  // libcurl takes its numbers as long.
  const long connect_timeout_ms = settings.connect_timeout.count();
  const long timeout_ms = settings.timeout.count();
  const long max_idle_s = settings.max_idle.count();
  s.Set(CURLOPT_CONNECTTIMEOUT_MS, connect_timeout_ms);
  s.Set(CURLOPT_TIMEOUT_MS, timeout_ms);
  s.Set(CURLOPT_MAXAGE_CONN, max_idle_s);
  // Keeps libcurl from using signals for its time-outs, which would be unsafe in a program with
  // several threads.
  s.Set(CURLOPT_NOSIGNAL, 1L);
  s.Set(CURLOPT_PROXY, s.proxy.c_str());
  s.Set(CURLOPT_NOPROXY, s.no_proxy.c_str());
  s.Set(CURLOPT_ERRORBUFFER, s.errbuf);
  s.Set(CURLOPT_WRITEFUNCTION, &Impl::OnBody);
  s.Set(CURLOPT_WRITEDATA, &s);
  s.Set(CURLOPT_HEADERFUNCTION, &Impl::OnHeader);
  s.Set(CURLOPT_HEADERDATA, &s);
  if (s.resolve != nullptr) s.Set(CURLOPT_RESOLVE, s.resolve);
}

// Defined here because unique_ptr needs the complete Impl to delete it.
HttpFetcher::~HttpFetcher() = default;

FetchResult HttpFetcher::Get() {
  Impl& s = *impl_;
  if (!s.setup_error.empty()) {
    return tl::unexpected(FetchFailure{FetchStage::Request, "GET " + s.url + ": " + s.setup_error});
  }
  s.body.clear();
  s.over_limit = false;
  s.status = 0;
  s.location = false;
  s.final_headers = false;
  // libcurl may fail without writing a text; clearing the buffer keeps an earlier call's message
  // out of this result.
  s.errbuf[0] = '\0';

  const CURLcode rc = curl_easy_perform(s.curl);
  std::string body = std::move(s.body);
  s.body = std::string();
  if (rc == CURLE_OK) return body;

  std::string message;
  // Tested first, because libcurl itself would report this abort as a mere write error.
  if (s.over_limit) {
    message = "response body is longer than " + std::to_string(s.limit) + " bytes";
  } else if (s.errbuf[0] != '\0') {
    message = s.errbuf;
  } else {
    message = curl_easy_strerror(rc);
  }
  // A time-out after the blank line of a 200 is a Read failure, one before it a Request failure.
  // Hitting the redirect cap counts as Request whatever the header flags say.
  const bool read = s.over_limit || (s.final_headers && rc != CURLE_TOO_MANY_REDIRECTS);
  return tl::unexpected(FetchFailure{read ? FetchStage::Read : FetchStage::Request, "GET " + s.url + ": " + message});
}

}  // namespace tz61::dns
