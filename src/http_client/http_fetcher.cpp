#include "http_client/http_fetcher.hpp"

#include <exception>
#include <optional>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <boost/version.hpp>

#include "http_client/connection_pool.hpp"
#include "http_client/http_target.hpp"
#include "service/util/text.hpp"

// Beast, Asio and Boost.URL from one Boost: on a machine with an older Boost
// installed as well, its headers must not come first.
static_assert(BOOST_VERSION >= 108100, "Boost 1.81 or later");

namespace tz61 {

namespace asio = boost::asio;
namespace http = boost::beast::http;
namespace urls = boost::urls;

struct HttpFetcher::Impl {
  Impl(EventLoop& loop, HttpSettings s, ProxyEnvironment env)
      : clock(loop.clock()),
        settings(std::move(s)),
        no_proxy(std::move(env.no_proxy)),
        resolver(loop, settings.resolve, settings.lookup, settings.timeout),
        pool(loop, settings, resolver) {
    if (env.proxy.empty()) return;
    auto parsed = ParseProxy(env.proxy);
    if (parsed) {
      proxy = std::move(*parsed);
    } else {
      proxy_error = parsed.error().message;
    }
  }

  // One request of a chain: to the target's endpoint, or through the proxy
  // unless NO_PROXY exempts the target.
  asio::awaitable<Result<Answer>> Request(const Target& target, bool first, MonoTime deadline) {
    const bool proxied = proxy && !BypassesProxy(no_proxy, target.host, target.port);
    const Target& hop = proxied ? proxy->hop : target;
    const std::string key = (proxied ? "proxy " : "") + hop.host + " " + std::to_string(hop.port);

    GetRequest request(http::verb::get, proxied ? target.absolute_form : target.origin_form, 11);
    request.set(http::field::host, target.host_header);
    request.set(http::field::accept_encoding, "gzip");
    if (proxied && !proxy->authorization.empty()) request.set(http::field::proxy_authorization, proxy->authorization);
    co_return co_await pool.Request(hop, key, proxied, first, request, deadline);
  }

  // A whole GET: the chain of requests that its redirects make.
  asio::awaitable<Result<std::string>> Fetch(std::string url) {
    const MonoTime deadline = clock.Mono() + settings.timeout;
    const auto fail = [&url](const std::string& reason, ErrorKind kind = ErrorKind::kNoAnswer) {
      return Fail("GET " + url + ": " + reason, kind);
    };
    if (!proxy_error.empty()) co_return fail(proxy_error);

    const auto parsed = urls::parse_uri(url);
    if (!parsed) co_return fail("bad URL: " + LowerFirstLetter(parsed.error().message()));
    urls::url current(*parsed);
    auto target = TargetOf(current);
    if (!target) co_return fail(target.error().message);

    for (int redirects = 0;; ++redirects) {
      const std::string hop = redirects == 0 ? "" : "after a redirect to " + Text(current.buffer()) + ": ";
      Result<Answer> step = co_await Request(*target, redirects == 0, deadline);
      if (!step) co_return fail(hop + step.error().message, step.error().kind);
      if (!step->location) co_return std::move(step->body);

      if (redirects >= settings.max_redirects) {
        co_return fail("stopped after " + std::to_string(redirects) +
                       " redirects: the answer was one more redirect (to " + *step->location + ")");
      }
      const auto reference = urls::parse_uri_reference(*step->location);
      urls::url next;
      if (!reference || !urls::resolve(current, *reference, next)) {
        co_return fail(hop + "redirect to an unusable location \"" + *step->location + "\"");
      }
      next.remove_fragment();
      auto next_target = TargetOf(next);
      if (!next_target) {
        co_return fail(hop + "redirect to " + Text(next.buffer()) + " not followed: " + next_target.error().message);
      }
      current = std::move(next);
      target = std::move(next_target);
    }
  }

  const Clock& clock;
  const HttpSettings settings;
  const std::string no_proxy;
  std::optional<Proxy> proxy;
  std::string proxy_error;  // set when the proxy variable is unusable: every GET fails
  Resolver resolver;
  ConnectionPool pool;
};

HttpFetcher::HttpFetcher(EventLoop& loop, HttpSettings settings)
    : HttpFetcher(loop, std::move(settings), ProxyEnvironment::Read()) {}

HttpFetcher::HttpFetcher(EventLoop& loop, HttpSettings settings, ProxyEnvironment proxy)
    : loop_(loop), impl_(std::make_shared<Impl>(loop, std::move(settings), std::move(proxy))) {}

HttpFetcher::~HttpFetcher() = default;

// g++ 12 with the address sanitizer, once it inlines the coroutine Fetch
// here, takes the frame's own operator delete for a mismatch with the
// operator new that allocated it; both are Asio's awaitable_frame_base's.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
Result<std::string> HttpFetcher::Get(std::string_view url) {
  std::optional<Result<std::string>> out;
  asio::co_spawn(loop_.context(), impl_->Fetch(std::string(url)),
                 [&out, url = std::string(url)](std::exception_ptr error, Result<std::string> result) {
                   if (error) {
                     std::string what = "internal error";
                     try {
                       std::rethrow_exception(error);
                     } catch (const std::exception& e) {
                       what = e.what();
                     } catch (...) {
                     }
                     out = Fail("GET " + url + ": " + what, ErrorKind::kNoAnswer);
                   } else {
                     out = std::move(result);
                   }
                 });
  loop_.RunUntil([&out] { return out.has_value(); });
  return std::move(*out);
}
#pragma GCC diagnostic pop

size_t HttpFetcher::OpenConnections() const { return impl_->pool.Open(); }

}  // namespace tz61
