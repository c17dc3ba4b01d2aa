/*
 * Runs one plain HTTP GET at a time as a coroutine on the event loop and makes it look like a
 * blocking call. Get spawns Fetch and runs the loop until a result is stored; Fetch walks the
 * redirect chain, handing one hop at a time to Request. Request takes a pooled connection or has
 * Connect make one through Resolve, then sends the request, reads the headers and lets ReadBody
 * stream the body into a BodySink. A single absolute deadline, set in Fetch, is passed down
 * through these steps. The pool and the list of lookups live in Impl and are used on the loop,
 * while lookup threads share only a mutex-guarded LookupState with it.
 */
#include "dns/registry/http_fetcher.hpp"

#include <netdb.h>
#include <sys/socket.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <boost/version.hpp>

#include "service/util/duration.hpp"
#include "service/util/text.hpp"

// Beast, Asio and Boost.URL from one Boost: on a machine with an older Boost
// installed as well, its headers must not come first.
static_assert(BOOST_VERSION >= 108100, "Boost 1.81 or later");

namespace tz61::dns {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace urls = boost::urls;
using tcp = asio::ip::tcp;
using asio::awaitable;
using SteadyTime = std::chrono::steady_clock::time_point;

// Completions come back as a tuple with the error code first instead of throwing, so time-outs and
// closed connections can be handled as ordinary values.
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

// Room for the header block of one answer.
constexpr uint32_t kHeaderLimit = 64 * 1024;
// One read of the body.
constexpr size_t kBodyChunk = 64 * 1024;
// Interim (1xx) answers skipped before the real one.
constexpr int kMaxInterim = 8;

// Any of the string views of Beast and Boost.URL as a string.
template <class View>
std::string Text(const View& s) {
  return std::string(s.data(), s.size());
}

// Appends an address unless it is there already.
void Add(std::vector<asio::ip::address>& list, const asio::ip::address& a) {
  // The linear search keeps the order in which addresses arrive, and Connect tries them in that
  // order.
  if (std::find(list.begin(), list.end(), a) == list.end()) list.push_back(a);
}

std::string Reason(const beast::error_code& ec) { return LowerFirstLetter(ec.message()); }

std::string Seconds(std::chrono::milliseconds d) { return FormatDuration(d); }

// --- The proxy rules ---

std::string_view StripBrackets(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

// Brackets are taken off first, so "[::1]" and "::1" give the same address; a host name gives
// nullopt.
std::optional<asio::ip::address> ParseAddress(std::string_view text) {
  beast::error_code ec;
  const auto a = asio::ip::make_address(std::string(StripBrackets(text)), ec);
  if (ec) return std::nullopt;
  return a;
}

std::optional<uint16_t> ParsePort(std::string_view text) {
  // Parsing into a type wider than 16 bits lets 65536 be rejected here instead of wrapping to 0 in
  // the cast.
  const auto value = ParseWhole<unsigned>(text);
  if (!value || *value == 0 || *value > 65535) return std::nullopt;
  return static_cast<uint16_t>(*value);
}

// Whether `a` lies in the range of `prefix` bits of `net`.
bool InRange(const asio::ip::address& a, const asio::ip::address& net, unsigned prefix) {
  if (a.is_v4() != net.is_v4()) return false;
  std::array<unsigned char, 16> x{}, y{};
  size_t bytes = 0;
  if (a.is_v4()) {
    const auto ax = a.to_v4().to_bytes(), nx = net.to_v4().to_bytes();
    std::copy(ax.begin(), ax.end(), x.begin());
    std::copy(nx.begin(), nx.end(), y.begin());
    bytes = 4;
  } else {
    x = a.to_v6().to_bytes();
    y = net.to_v6().to_bytes();
    bytes = 16;
  }
  // A /33 on IPv4 matches nothing. A prefix of 0 skips the loop below and matches the whole
  // family.
  if (prefix > bytes * 8) return false;
  for (size_t i = 0; i < bytes && prefix > 0; ++i) {
    const unsigned bits = std::min(prefix, 8u);
    const auto mask = static_cast<unsigned char>(0xFF << (8 - bits));
    if ((x[i] & mask) != (y[i] & mask)) return false;
    prefix -= bits;
  }
  return true;
}

bool MatchesEntry(std::string_view entry, std::string_view host, const std::optional<asio::ip::address>& host_ip,
                  uint16_t port) {
  if (entry == "*") return true;
  // A CIDR range.
  if (const size_t slash = entry.find('/'); slash != std::string_view::npos) {
    const auto net = ParseAddress(entry.substr(0, slash));
    const auto prefix = ParseWhole<unsigned>(entry.substr(slash + 1));
    if (!net || !prefix) return false;
    // A host given by name has no host_ip and falls outside any range; it is not looked up to find
    // out.
    return host_ip && InRange(*host_ip, *net, *prefix);
  }
  // An IP literal, bracketed or bare; then a name; either may end in :port.
  std::optional<uint16_t> only_port;
  // The entry is tried as a whole address before a port is split off, because "::1" would
  // otherwise be cut at its last colon into ":" and port 1.
  if (auto whole = ParseAddress(entry)) return host_ip && *whole == *host_ip;
  if (const size_t colon = entry.rfind(':'); colon != std::string_view::npos) {
    // "[::1]:8080" gives port 8080 and leaves "[::1]" as the entry. Text after the last colon that
    // is not a valid port makes the entry match nothing.
    only_port = ParsePort(entry.substr(colon + 1));
    if (!only_port) return false;
    entry = entry.substr(0, colon);
    if (auto ip = ParseAddress(entry)) return host_ip && *ip == *host_ip && *only_port == port;
  }
  if (only_port && *only_port != port) return false;
  // The order matters: "*.example.org" becomes ".example.org" here and "example.org" on the next
  // line, so the three spellings end up the same.
  if (entry.starts_with("*.")) entry.remove_prefix(1);
  if (entry.starts_with(".")) entry.remove_prefix(1);
  if (entry.ends_with(".")) entry.remove_suffix(1);
  // An IP literal must not go on to the suffix test below, where an entry "2.3" would cover
  // 10.1.2.3. An entry such as "." is empty by now and would otherwise be a suffix of any name.
  if (entry.empty() || host_ip) return false;
  if (host.ends_with(".")) host.remove_suffix(1);
  if (EqualsIgnoringAsciiCase(host, entry)) return true;
  // The character before the suffix must be a dot: "example.org" covers "a.example.org" but not
  // "badexample.org". The size test comes first and keeps the index from underflowing.
  return host.size() > entry.size() && host[host.size() - entry.size() - 1] == '.' &&
         EqualsIgnoringAsciiCase(host.substr(host.size() - entry.size()), entry);
}

std::string Base64(std::string_view bytes) {
  static constexpr char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < bytes.size(); i += 3) {
    const size_t n = std::min<size_t>(3, bytes.size() - i);
    uint32_t v = 0;
    // Three bytes are packed into 24 bits, missing ones as zero; n input bytes give n + 1 digits
    // and the rest is padding. "ab" packs to 0x616200, whose digits 24, 22 and 8 plus one "=" make
    // "YWI=".
    for (size_t k = 0; k < 3; ++k) v = (v << 8) | (k < n ? static_cast<unsigned char>(bytes[i + k]) : 0);
    for (size_t k = 0; k < 4; ++k) out += k <= n ? kDigits[(v >> (18 - 6 * k)) & 63] : '=';
  }
  return out;
}

// --- URLs ---

// What a request needs of an http: URL.
struct Target {
  std::string host;  // a name or an IP literal, without brackets
  uint16_t port = 80;
  std::string host_header;  // host (bracketed when IPv6) and the URL's port
  std::string origin_form;  // path and query
  std::string absolute_form;
};

// Serves request URLs, redirect targets and the proxy setting alike, so the same scheme, host and
// port rules hold for all three. The strings are copied out of the view, so the result does not
// depend on the URL's lifetime.
Result<Target> TargetOf(const urls::url_view& url) {
  if (url.scheme_id() != urls::scheme::http) return Fail("unsupported scheme \"" + Text(url.scheme()) + "\"");
  if (!url.has_authority() || url.encoded_host().empty()) return Fail("no host in the URL");
  Target t;
  switch (url.host_type()) {
    case urls::host_type::ipv4:
    case urls::host_type::ipv6:
      t.host = Text(url.host_address());
      break;
    case urls::host_type::name:
      // Lower case makes "Example.org" and "example.org" share one pool key. The Host header keeps
      // the spelling of the URL, as it is built from the encoded authority below.
      t.host = AsciiLowerCase(Text(url.host()));
      break;
    default:
      return Fail("unsupported host \"" + Text(url.encoded_host()) + "\"");
  }
  // This part of the URL leaves out any user:password, which therefore reaches neither the Host
  // header nor the absolute form.
  std::string authority = Text(url.encoded_host_and_port());
  if (url.has_port() && !url.port().empty()) {
    const auto port = ParsePort(Text(url.port()));
    if (!port) return Fail("bad port \"" + Text(url.port()) + "\"");
    t.port = *port;
  } else if (url.has_port()) {
    authority.pop_back();  // "host:" without digits is port 80
  }
  t.host_header = authority;
  t.origin_form = Text(url.encoded_target());
  if (t.origin_form.empty() || t.origin_form.front() != '/') t.origin_form.insert(0, "/");
  t.absolute_form = "http://" + authority + t.origin_form;
  return t;
}

// Other 3xx codes, such as 300 and 304, are treated as final answers and their body is returned.
bool IsRedirect(unsigned status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// --- Bodies ---

// Collects a body up to the limit, gunzipping it when it came compressed.
class BodySink {
 public:
  BodySink(size_t limit, bool gzip) : limit_(limit), gzip_(gzip) {
    if (gzip_) {
      z_ = {};
      // Adding 16 to the window bits tells zlib to expect a gzip header and trailer. A failure is
      // only remembered here, since a constructor has no error to return: Append reports it, and
      // the destructor then skips inflateEnd.
      ready_ = inflateInit2(&z_, 16 + MAX_WBITS) == Z_OK;
    }
  }
  ~BodySink() {
    if (gzip_ && ready_) inflateEnd(&z_);
  }
  // Two copies would both call inflateEnd on the same zlib state.
  BodySink(const BodySink&) = delete;
  BodySink& operator=(const BodySink&) = delete;

  // An error text, or nothing.
  std::optional<std::string> Append(const char* data, size_t n) {
    if (!gzip_) return Keep(data, n);
    if (!ready_) return "gzip: cannot set up the decoder";
    // Lets Finish accept an answer marked gzip that has no body at all, while one that started and
    // broke off is an error.
    seen_input_ = seen_input_ || n > 0;
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
    z_.avail_in = static_cast<uInt>(n);
    for (;;) {
      if (ended_ && z_.avail_in > 0) {
        // A gzip body may be several members in a row, decoded as one text. Clearing ended_ makes
        // Finish notice when the added member is cut short. Bytes after a member that are not gzip
        // fail in inflate.
        inflateReset(&z_);  // another gzip member follows
        ended_ = false;
      }
      char out[16 * 1024];
      z_.next_out = reinterpret_cast<Bytef*>(out);
      z_.avail_out = sizeof out;
      const int rc = inflate(&z_, Z_NO_FLUSH);
      // Output is kept before the return code is looked at, because the call that ends a member
      // can also deliver its last bytes. Checking the limit after at most 16 KiB stops a small
      // input that expands hugely soon after it crosses the limit.
      if (auto error = Keep(out, sizeof out - z_.avail_out)) return error;
      if (rc == Z_STREAM_END) {
        ended_ = true;
        if (z_.avail_in == 0) return std::nullopt;
        continue;
      }
      // No progress was possible, which is no fault in the data: it happens when the previous
      // round used up the input and exactly filled the output buffer.
      if (rc == Z_BUF_ERROR) return std::nullopt;  // wants more input
      if (rc != Z_OK) return std::string("gzip: ") + (z_.msg != nullptr ? z_.msg : "invalid compressed data");
      // Used-up input alone is not enough to stop: with a full output buffer zlib may still hold
      // decoded bytes, so another round is needed.
      if (z_.avail_in == 0 && z_.avail_out != 0) return std::nullopt;
    }
  }

  std::optional<std::string> Finish() const {
    if (gzip_ && seen_input_ && !ended_) return "gzip: the compressed body ends early";
    return std::nullopt;
  }

  std::string Take() { return std::move(body_); }
  size_t size() const { return body_.size(); }

 private:
  std::optional<std::string> Keep(const char* data, size_t n) {
    // body_ does not grow past limit_, so the subtraction cannot underflow, and adding n to the
    // size could have overflowed. With a limit of 10 and 8 bytes held, 3 more fail and nothing is
    // appended.
    if (n > limit_ - body_.size()) return "response body is longer than " + std::to_string(limit_) + " bytes";
    body_.append(data, n);
    return std::nullopt;
  }

  size_t limit_;
  bool gzip_;
  bool ready_ = false;
  bool ended_ = false;
  bool seen_input_ = false;
  z_stream z_{};
  std::string body_;
};

// --- Connections ---

struct Connection {
  explicit Connection(asio::io_context& io) : stream(io), idle(io) {}
  beast::tcp_stream stream;
  // Stays with the connection because a read can bring in more than the parser consumes: the
  // header read often carries the start of the body, which the next read must find here.
  beast::flat_buffer buffer;
  asio::steady_timer idle;
  std::string peer;     // "address:port", for error texts
  uint64_t parked = 0;  // counts the times it was put into the pool and taken out
  bool open = true;

  void Close() {
    // May be called repeatedly, as the idle timer, Request, Park and the destructor of Impl can
    // all reach the same connection. Cancelling the timer also completes its pending wait, whose
    // handler holds a reference to the connection.
    if (!open) return;
    open = false;
    beast::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream.close();
    idle.cancel();
  }
};

std::string PeerText(const tcp::endpoint& e) {
  const std::string address = e.address().to_string();
  return (e.address().is_v6() ? "[" + address + "]" : address) + ":" + std::to_string(e.port());
}

// One lookup on a thread of its own. The thread fills in the result and wakes
// the waiting request through the loop, unless the client has gone.
struct LookupState {
  // Guards done, abandoned and result, which the lookup thread and the loop both use.
  std::mutex mutex;
  bool done = false;
  bool abandoned = false;  // the client has gone: post nothing more
  Result<std::vector<asio::ip::address>> result = Fail("lookup not finished");
  // Weak, so that a wake-up that runs after Resolve has returned finds no timer and does nothing.
  std::weak_ptr<asio::steady_timer> waiter;  // touched on the loop only
};

// What one request of a chain gave.
struct Answer {
  unsigned status = 0;
  // Also the signal to Fetch to go on: a redirect status without a Location header leaves this
  // empty and counts as a final answer.
  std::optional<std::string> location;  // of a redirect
  std::string body;                     // of the final answer
};

// The reason carries no "GET <url>: " prefix; Fetch adds it.
struct StepFailure {
  FetchStage stage;
  std::string reason;
};

using Step = tl::expected<Answer, StepFailure>;

StepFailure RequestFailure(std::string reason) { return StepFailure{FetchStage::Request, std::move(reason)}; }

}  // namespace

ProxyEnvironment ProxyEnvironment::Read() {
  const auto read = [](const char* upper, const char* lower) -> std::string {
    for (const char* name : {upper, lower}) {
      const char* value = std::getenv(name);
      if (value != nullptr && *value != '\0') return value;
    }
    return "";
  };
  return ProxyEnvironment{read("HTTP_PROXY", "http_proxy"), read("NO_PROXY", "no_proxy")};
}

bool BypassesProxy(std::string_view no_proxy, std::string_view host, uint16_t port) {
  host = StripBrackets(host);
  const std::optional<asio::ip::address> ip = ParseAddress(host);
  for (std::string_view entry : Split(no_proxy, ',')) {
    entry = TrimBlanks(entry);
    if (!entry.empty() && MatchesEntry(entry, host, ip, port)) return true;
  }
  return false;
}

Result<std::vector<asio::ip::address>> SystemLookup(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type getaddrinfo may list the same address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
  if (rc != 0) {
    // For EAI_SYSTEM the real cause is in errno, which has to be read before another call can
    // change it.
    const std::string why = rc == EAI_SYSTEM ? std::string(std::strerror(errno)) : std::string(gai_strerror(rc));
    return Fail("lookup " + host + ": " + LowerFirstLetter(why));
  }
  std::vector<asio::ip::address> out;
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    if (a->ai_family == AF_INET) {
      const auto* sa = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
      asio::ip::address_v4::bytes_type b;
      // Both sides hold the address in network byte order, so the bytes are copied without
      // swapping.
      std::memcpy(b.data(), &sa->sin_addr, b.size());
      Add(out, asio::ip::address_v4(b));
    } else if (a->ai_family == AF_INET6) {
      const auto* sa = reinterpret_cast<const sockaddr_in6*>(a->ai_addr);
      asio::ip::address_v6::bytes_type b;
      std::memcpy(b.data(), &sa->sin6_addr, b.size());
      // A link-local address can be reached only together with its interface, which the scope id
      // names.
      Add(out, asio::ip::address_v6(b, sa->sin6_scope_id));
    }
  }
  ::freeaddrinfo(found);
  if (out.empty()) return Fail("lookup " + host + ": no address");
  return out;
}

struct HttpFetcher::Impl {
  Impl(asio::io_context& io_context, HttpSettings s, ProxyEnvironment env)
      : io(io_context), settings(std::move(s)), no_proxy(std::move(env.no_proxy)) {
    if (!env.proxy.empty()) SetProxy(env.proxy);
  }

  ~Impl() {
    for (auto& [key, conn] : pool) conn->Close();
    for (auto& state : lookups) {
      // The lookup thread posts while holding this mutex. It has therefore either posted already
      // or will see the flag and leave the loop alone, so no lookup posts to the loop once this
      // destructor is done.
      std::lock_guard lock(state->mutex);
      state->abandoned = true;
    }
  }

  // The proxy from its setting: "http://[user:password@]host[:port][/]", or
  // the same without the scheme.
  void SetProxy(const std::string& text) {
    // Without a scheme in front, the host in "proxy.example:3128" would be read as the scheme.
    const std::string with_scheme = text.find("://") == std::string::npos ? "http://" + text : text;
    const auto parsed = urls::parse_uri(with_scheme);
    if (!parsed) {
      proxy_error = "proxy \"" + text + "\": " + LowerFirstLetter(parsed.error().message());
      return;
    }
    if (parsed->scheme_id() != urls::scheme::http) {
      proxy_error = "proxy \"" + text + "\": scheme \"" + Text(parsed->scheme()) + "\" is not supported";
      return;
    }
    auto target = TargetOf(*parsed);
    if (!target) {
      proxy_error = "proxy \"" + text + "\": " + target.error().message;
      return;
    }
    proxy = std::move(*target);
    if (parsed->has_userinfo()) {
      // user() and password() undo percent-encoding, so "p%40ss" in the setting is sent as "p@ss".
      proxy_authorization = "Basic " + Base64(Text(parsed->user()) + ":" + Text(parsed->password()));
    }
  }

  // --- The pool of kept-alive connections ---

  std::shared_ptr<Connection> Take(const std::string& key) {
    const auto it = pool.find(key);
    if (it == pool.end()) return nullptr;
    std::shared_ptr<Connection> conn = std::move(it->second);
    pool.erase(it);
    // Makes an idle handler that is already queued see a different count and leave the connection
    // alone. An entry closed by its timer stays in the pool until it is dropped here or replaced
    // in Park.
    ++conn->parked;
    if (!conn->open) return nullptr;
    conn->idle.cancel();
    return conn;
  }

  void Park(const std::string& key, std::shared_ptr<Connection> conn) {
    // A key has one slot, so an earlier connection under it is closed before it is replaced.
    if (auto old = pool.find(key); old != pool.end()) old->second->Close();
    // The first parking makes the count 1, which the handler captures; taking the connection out
    // makes it 2, and a late handler holding 1 no longer matches.
    const uint64_t parked = ++conn->parked;
    conn->idle.expires_after(settings.max_idle);
    conn->idle.async_wait([conn, parked](const beast::error_code& ec) {
      // A handler that was already due when the connection was taken out
      // again comes with no error: the count tells it apart.
      if (!ec && conn->parked == parked) conn->Close();
    });
    pool[key] = std::move(conn);
  }

  // --- Name resolution ---

  awaitable<Result<std::vector<asio::ip::address>>> Resolve(const std::string& host, uint16_t port,
                                                            SteadyTime deadline) {
    if (auto ip = ParseAddress(host)) co_return std::vector<asio::ip::address>{*ip};
    for (const std::string& entry : settings.resolve) {
      // "name:port:address", the address possibly bracketed.
      const size_t first = entry.find(':');
      if (first == std::string::npos) continue;
      // Only the first two colons separate fields, so the address may contain its own:
      // "db.example:80:::1" gives the port "80" and the address "::1".
      const size_t second = entry.find(':', first + 1);
      if (second == std::string::npos) continue;
      if (!EqualsIgnoringAsciiCase(std::string_view(entry).substr(0, first), host)) continue;
      // A malformed port parses to nullopt, which differs from any port, so the entry is skipped.
      // The first entry that fits wins.
      if (ParsePort(std::string_view(entry).substr(first + 1, second - first - 1)) != port) continue;
      if (auto ip = ParseAddress(std::string_view(entry).substr(second + 1))) {
        co_return std::vector<asio::ip::address>{*ip};
      }
    }

    auto state = std::make_shared<LookupState>();
    // One timer serves two purposes: expiring at the deadline means the lookup took too long, and
    // being cancelled means that it has finished.
    auto timer = std::make_shared<asio::steady_timer>(io, deadline);
    state->waiter = timer;
    // Drops finished lookups so that the list does not grow with each GET. Unfinished ones stay,
    // because the destructor has to mark them abandoned.
    std::erase_if(lookups, [](const std::shared_ptr<LookupState>& s) {
      std::lock_guard lock(s->mutex);
      return s->done;
    });
    lookups.push_back(state);
    // The detached thread may outlive this object, so it captures copies of the lookup function,
    // the host and the executor and does not touch Impl. An empty lookup function falls back to
    // SystemLookup.
    std::thread([state, lookup = settings.lookup, host, executor = io.get_executor()] {
      auto result = lookup ? lookup(host) : SystemLookup(host);
      std::lock_guard lock(state->mutex);
      state->result = std::move(result);
      state->done = true;
      if (state->abandoned) return;
      // Asio timers must not be used from two threads at once, so the cancel is posted to the loop
      // rather than called here.
      asio::post(executor, [state] {
        if (auto waiter = state->waiter.lock()) waiter->cancel();
      });
    }).detach();

    // The wait's own error code is ignored, as done tells the two outcomes apart. The wake-up
    // cannot be missed: it runs on the loop, which this coroutine does not give up between
    // starting the thread and waiting.
    co_await timer->async_wait(kAwait);
    std::lock_guard lock(state->mutex);
    if (!state->done) {
      state->abandoned = true;  // its answer comes too late for anyone
      co_return Fail("lookup " + host + ": timed out after " + Seconds(settings.timeout));
    }
    co_return std::move(state->result);
  }

  // --- One connection ---

  awaitable<tl::expected<std::shared_ptr<Connection>, std::string>> Connect(const std::string& host, uint16_t port,
                                                                            SteadyTime deadline) {
    auto addresses = co_await Resolve(host, port, deadline);
    if (!addresses) co_return tl::unexpected(addresses.error().message);
    // One limit covers all the addresses together, so a silent first address can use up the time
    // of the others.
    const SteadyTime connect_deadline = std::min(deadline, std::chrono::steady_clock::now() + settings.connect_timeout);
    auto conn = std::make_shared<Connection>(io);
    std::string last;
    for (const auto& address : *addresses) {
      const tcp::endpoint endpoint(address, port);
      conn->peer = PeerText(endpoint);
      conn->stream.expires_at(connect_deadline);
      auto [ec] = co_await conn->stream.async_connect(endpoint, kAwait);
      if (!ec) co_return conn;
      if (ec == beast::error::timeout) {
        // Tells which limit struck. With the defaults of 30 s for connecting and 20 s for the
        // whole GET, the two deadlines are equal and the message below names the overall time-out.
        if (connect_deadline < deadline) {
          co_return tl::unexpected("connect to " + conn->peer + ": timed out after " +
                                   Seconds(settings.connect_timeout));
        }
        co_return tl::unexpected("timed out after " + Seconds(settings.timeout) + " connecting to " + conn->peer);
      }
      last = "connect to " + conn->peer + ": " + Reason(ec);
      // The failed socket was opened for its address's family and cannot be used for the other
      // one, so the next address gets a fresh connection.
      conn = std::make_shared<Connection>(io);
    }
    // last is empty only when the list had no address, which a lookup supplied through the
    // settings can return.
    co_return tl::unexpected(last.empty() ? "no address to connect to" : last);
  }

  // --- One request and its answer ---

  // Reads the body of an answer whose headers `parser` holds. A redirect's
  // body is read to keep the connection and then dropped.
  awaitable<std::optional<std::string>> ReadBody(Connection& conn, http::response_parser<http::buffer_body>& parser,
                                                 BodySink& sink, SteadyTime deadline) {
    std::vector<char> chunk(kBodyChunk);
    while (!parser.is_done()) {
      // Beast moves this pointer on and lowers the size as it fills the chunk, so both are set
      // anew before each read.
      parser.get().body().data = chunk.data();
      parser.get().body().size = chunk.size();
      conn.stream.expires_at(deadline);
      auto [ec, n] = co_await http::async_read(conn.stream, conn.buffer, parser, kAwait);
      // The chunk is full and the parser wants another; this is the normal way on for a long body.
      if (ec == http::error::need_buffer) ec = {};
      // size now holds the unused space: 15536 left of 65536 means 50000 bytes arrived.
      const size_t got = chunk.size() - parser.get().body().size;
      // Appending comes before the error checks, so bytes that arrived together with a failure are
      // counted in the message, and a limit or gzip error is reported in preference to the read
      // error.
      if (auto error = sink.Append(chunk.data(), got)) co_return error;
      if (ec == beast::error::timeout) {
        co_return "timed out after " + Seconds(settings.timeout) + " reading the body (" + std::to_string(sink.size()) +
            " bytes so far)";
      }
      if (ec) co_return "reading the body from " + conn.peer + ": " + Reason(ec);
    }
    co_return sink.Finish();
  }

  awaitable<Step> Request(const Target& target, SteadyTime deadline) {
    // The target's host and port are tested, so each hop of a redirect chain decides anew whether
    // it goes through the proxy.
    const bool proxied = proxy && !BypassesProxy(no_proxy, target.host, target.port);
    const Target& hop = proxied ? *proxy : target;
    // The prefix keeps a tunnel-free proxy connection apart from a direct one to the same host and
    // port: "proxy p.example 3128" and "p.example 3128" are separate slots.
    const std::string key = (proxied ? "proxy " : "") + hop.host + " " + std::to_string(hop.port);

    http::request<http::empty_body> request(http::verb::get, proxied ? target.absolute_form : target.origin_form, 11);
    request.set(http::field::host, target.host_header);
    request.set(http::field::accept_encoding, "gzip");
    if (proxied && !proxy_authorization.empty()) request.set(http::field::proxy_authorization, proxy_authorization);

    // Runs at most twice: a retry needs a reused connection on attempt 0, and Take has already
    // removed that one from the pool.
    for (int attempt = 0;; ++attempt) {
      std::shared_ptr<Connection> conn = Take(key);
      const bool reused = conn != nullptr;
      if (!conn) {
        auto made = co_await Connect(hop.host, hop.port, deadline);
        if (!made) co_return tl::unexpected(RequestFailure(proxied ? "proxy: " + made.error() : made.error()));
        conn = std::move(*made);
      }
      // A reused connection that the peer closed meanwhile fails before the
      // answer's first byte: the request goes again on a new one, once.
      const bool may_retry = reused && attempt == 0;

      conn->stream.expires_at(deadline);
      auto [write_error, written] = co_await http::async_write(conn->stream, request, kAwait);
      if (write_error) {
        conn->Close();
        // A time-out is not retried, because the deadline that passed is the one for the whole
        // GET.
        if (may_retry && write_error != beast::error::timeout) continue;
        if (write_error == beast::error::timeout) {
          co_return tl::unexpected(
              RequestFailure("timed out after " + Seconds(settings.timeout) + " sending the request to " + conn->peer));
        }
        co_return tl::unexpected(RequestFailure("sending the request to " + conn->peer + ": " + Reason(write_error)));
      }

      auto parser = std::make_unique<http::response_parser<http::buffer_body>>();
      beast::error_code ec;
      for (int interim = 0;; ++interim) {
        parser->header_limit(kHeaderLimit);
        // The limit is left to BodySink, which counts decoded bytes; the parser's own default
        // would count the bytes on the wire.
        parser->body_limit(boost::none);
        conn->stream.expires_at(deadline);
        std::tie(ec, std::ignore) = co_await http::async_read_header(conn->stream, conn->buffer, *parser, kAwait);
        if (ec) break;
        const unsigned status = parser->get().result_int();
        // 101 ends the HTTP exchange on the connection, so it is not skipped. Eight interim
        // answers are passed over; a ninth leaves the loop as if it were the answer.
        if (status < 100 || status >= 200 || status == 101 || interim == kMaxInterim) break;
        // A parser handles a single message. Bytes already read past the interim answer wait in
        // conn->buffer for the new one.
        parser = std::make_unique<http::response_parser<http::buffer_body>>();
      }
      if (ec) {
        // A single byte, parsed or still buffered, shows that the peer began to answer, and then
        // the request is not repeated.
        const bool nothing = !parser->got_some() && conn->buffer.size() == 0;
        conn->Close();
        if (may_retry && nothing && ec != beast::error::timeout) continue;
        if (ec == beast::error::timeout) {
          co_return tl::unexpected(RequestFailure("timed out after " + Seconds(settings.timeout) +
                                                  " waiting for the answer from " + conn->peer));
        }
        co_return tl::unexpected(RequestFailure("reading the answer from " + conn->peer + ": " + Reason(ec)));
      }

      Answer answer;
      answer.status = parser->get().result_int();
      const auto location = parser->get().find(http::field::location);
      const bool redirect = IsRedirect(answer.status) && location != parser->get().end();
      if (redirect) answer.location = Text(location->value());
      const std::string encoding = AsciiLowerCase(Text(parser->get()[http::field::content_encoding]));
      // A redirect's body is thrown away, so it is neither decoded nor refused for its encoding,
      // though the size limit still applies to it.
      const bool gzip = !redirect && (encoding == "gzip" || encoding == "x-gzip");
      if (!redirect && !gzip && !encoding.empty() && encoding != "identity") {
        conn->Close();
        co_return tl::unexpected(StepFailure{FetchStage::Read, "unsupported content encoding \"" + encoding + "\""});
      }

      BodySink sink(settings.body_limit, gzip);
      auto failed = co_await ReadBody(*conn, *parser, sink, deadline);
      if (failed) {
        conn->Close();
        // The answer that counts never came when a redirect's body broke off.
        co_return tl::unexpected(StepFailure{redirect ? FetchStage::Request : FetchStage::Read, std::move(*failed)});
      }
      // Bytes left over after a complete answer would be taken for the start of the next one, so
      // such a connection is closed even if the peer would keep it.
      if (parser->keep_alive() && conn->buffer.size() == 0) {
        Park(key, std::move(conn));
      } else {
        conn->Close();
      }
      if (!redirect) answer.body = sink.Take();
      co_return answer;
    }
  }

  // --- A whole GET ---

  awaitable<FetchResult> Fetch(std::string url) {
    // Fixed once, so redirects and retries share the time and do not start it again.
    const SteadyTime deadline = std::chrono::steady_clock::now() + settings.timeout;
    const auto fail = [&url](FetchStage stage, const std::string& reason) -> FetchResult {
      return tl::unexpected(FetchFailure{stage, "GET " + url + ": " + reason});
    };
    if (!proxy_error.empty()) co_return fail(FetchStage::Request, proxy_error);

    const auto parsed = urls::parse_uri(url);
    if (!parsed) co_return fail(FetchStage::Request, "bad URL: " + LowerFirstLetter(parsed.error().message()));
    // An owning copy, since later hops replace it and it is the base that relative locations
    // resolve against.
    urls::url current(*parsed);
    auto target = TargetOf(current);
    if (!target) co_return fail(FetchStage::Request, target.error().message);

    for (int redirects = 0;; ++redirects) {
      const std::string hop = redirects == 0 ? "" : "after a redirect to " + Text(current.buffer()) + ": ";
      Step step = co_await Request(*target, deadline);
      if (!step) co_return fail(step.error().stage, hop + step.error().reason);
      if (!step->location) co_return std::move(step->body);

      // With a maximum of 9, hops 0 to 8 may lead to another request; a redirect answered on hop
      // 9, the tenth, fails.
      if (redirects >= settings.max_redirects) {
        co_return fail(FetchStage::Request, "stopped after " + std::to_string(redirects) +
                                                " redirects: the answer was one more redirect (to " + *step->location +
                                                ")");
      }
      const auto reference = urls::parse_uri_reference(*step->location);
      urls::url next;
      if (!reference || !urls::resolve(current, *reference, next)) {
        co_return fail(FetchStage::Request, hop + "redirect to an unusable location \"" + *step->location + "\"");
      }
      next.remove_fragment();
      auto next_target = TargetOf(next);
      // A redirect to another scheme, such as https, stops here, because TargetOf accepts http
      // only.
      if (!next_target) {
        co_return fail(FetchStage::Request,
                       hop + "redirect to " + Text(next.buffer()) + " not followed: " + next_target.error().message);
      }
      current = std::move(next);
      target = std::move(next_target);
    }
  }

  asio::io_context& io;
  const HttpSettings settings;
  std::optional<Target> proxy;
  std::string proxy_authorization;
  std::string proxy_error;  // set when the proxy variable is unusable: every GET fails
  const std::string no_proxy;
  // Keyed as built in Request. An entry may be a connection that has been closed since it was
  // parked.
  std::map<std::string, std::shared_ptr<Connection>> pool;
  std::vector<std::shared_ptr<LookupState>> lookups;
};

HttpFetcher::HttpFetcher(EventLoop& loop, HttpSettings settings)
    : HttpFetcher(loop, std::move(settings), ProxyEnvironment::Read()) {}

HttpFetcher::HttpFetcher(EventLoop& loop, HttpSettings settings, ProxyEnvironment proxy)
    : loop_(loop), impl_(std::make_shared<Impl>(loop.context(), std::move(settings), std::move(proxy))) {}

HttpFetcher::~HttpFetcher() = default;

FetchResult HttpFetcher::Get(std::string_view url) {
  std::optional<FetchResult> out;
  asio::co_spawn(loop_.context(), impl_->Fetch(std::string(url)),
                 [&out, url = std::string(url)](std::exception_ptr error, FetchResult result) {
                   // An exception has to become a result too: with out left empty, the condition
                   // given to RunUntil would not come true.
                   if (error) {
                     std::string what = "internal error";
                     try {
                       std::rethrow_exception(error);
                     } catch (const std::exception& e) {
                       what = e.what();
                     } catch (...) {
                     }
                     out = tl::unexpected(FetchFailure{FetchStage::Request, "GET " + url + ": " + what});
                   } else {
                     out = std::move(result);
                   }
                 });
  loop_.RunUntil([&out] { return out.has_value(); });
  return std::move(*out);
}

size_t HttpFetcher::OpenConnections() const {
  // Connections closed by their idle timer remain in the pool until their key is used again, so
  // the size of the map would count too many.
  return static_cast<size_t>(
      std::count_if(impl_->pool.begin(), impl_->pool.end(), [](const auto& entry) { return entry.second->open; }));
}

}  // namespace tz61::dns
