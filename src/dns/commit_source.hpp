#pragma once
// The registry commit sources: the answers of the registry explorer and of
// the registry master, their JSON decoding and lower-casing, and the plain
// HTTP GET that fetches them (one libcurl easy handle per endpoint, kept for
// the life of the source so that its connection can be reused).

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "service/util/result.hpp"

namespace tz61::dns {

// --- Interface ---

// The explorer's answer: one JSON object.
struct DNSExplorerCommit {
  std::string Commit;  // member "Commit"
};

// One element of the master's answer, a JSON array of objects.
struct DNSMasterCommit {
  std::string Type;    // member "type"
  std::string URI;     // member "uri"; picks out the registry's repository
  std::string Branch;  // member "branch"
  std::string Commit;  // member "commit"
};

// Both decoders accept exactly one JSON value with nothing but white space
// around it (no byte order mark, no NUL byte). Member names are matched ignoring the case
// of ASCII letters; other members are skipped whatever they hold. A matching
// member must hold a string or null, else the whole decoding fails. A null
// leaves the record, element or field empty; of several matching members the
// last non-null one counts.
//
// The explorer's answer: an object or null.
Result<DNSExplorerCommit> DecodeExplorerCommit(std::string_view body);
// The master's answer: an array or null, each element an object or null (a
// null element is kept as an empty record).
Result<std::vector<DNSMasterCommit>> DecodeMasterCommits(std::string_view body);

// Unicode simple lower-case mapping, code point by code point; nothing else
// changes. Invalid UTF-8 bytes (which the JSON reader never lets through)
// become U+FFFD.
std::string LowerCase(std::string_view text);

// The list as the "MasterCommit" log field shows it:
// "[{type uri branch commit} {...}]", "[]" when empty.
std::string FormatMasterCommits(const std::vector<DNSMasterCommit>& list);

// The repository whose commit counts: the first element whose URI ends with
// these bytes (case included).
inline constexpr std::string_view kRegistryRepository = "registry.git";

// Where the two answers come from and the limits of one request. Tests point
// the URLs at a loopback peer and shorten the time-outs.
struct CommitEndpoints {
  std::string explorer_url = "http://explorer.registry.tz61:8042/api/registry/.meta";
  std::string master_url = "http://[fd61:7a36:a::1]:8080/api/git-db-state";
  // libcurl resolve entries ("host:port:address") that bypass name resolution.
  std::vector<std::string> resolve;
  std::chrono::milliseconds connect_timeout = std::chrono::seconds(30);
  // The whole request: connecting, waiting for the answer, reading the body.
  std::chrono::milliseconds timeout = std::chrono::seconds(20);
  // An idle connection is not reused after this long.
  std::chrono::seconds max_idle = std::chrono::seconds(90);
  // Redirects followed in one chain; one more redirect answer fails.
  long max_redirects = 9;
  // A longer body makes the read fail.
  size_t body_limit = size_t{16} << 20;
};

// Where a GET failed: no answer came (connection, time-out before the
// answer's headers, too many redirects, ...), or the answer came and reading
// its body failed (time-out during the body, body over the limit, bad gzip).
enum class FetchStage { Request, Read };

struct FetchFailure {
  FetchStage stage;
  std::string message;
};

// The body of an answer, whatever its status.
using FetchResult = tl::expected<std::string, FetchFailure>;

// One endpoint's HTTP client: HTTP/1.1 GET with Accept-Encoding gzip (decoded
// transparently), redirects, time-outs and the proxy taken from HTTP_PROXY
// (else http_proxy) and NO_PROXY (else no_proxy), read once, when made. Not
// thread-safe: one caller at a time.
class HttpFetcher {
 public:
  HttpFetcher(std::string url, const CommitEndpoints& settings);
  ~HttpFetcher();
  HttpFetcher(const HttpFetcher&) = delete;
  HttpFetcher& operator=(const HttpFetcher&) = delete;

  FetchResult Get();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The two raw answers that the commit gauge needs; tests script them.
class CommitFetcher {
 public:
  virtual ~CommitFetcher() = default;
  virtual FetchResult GetExplorer() = 0;
  virtual FetchResult GetMaster() = 0;
};

// The fetcher the service uses: one HttpFetcher per endpoint.
class HttpCommitFetcher final : public CommitFetcher {
 public:
  explicit HttpCommitFetcher(const CommitEndpoints& endpoints);
  FetchResult GetExplorer() override { return explorer_.Get(); }
  FetchResult GetMaster() override { return master_.Get(); }

 private:
  HttpFetcher explorer_;
  HttpFetcher master_;
};

}  // namespace tz61::dns
