#pragma once
// A blocking HTTP/1.1 client for the tests of the endpoint: one TCP
// connection to a loopback port, raw request bytes out, parsed responses in,
// with a deadline on every read.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace tz61::testing {

struct ClientResponse {
  unsigned status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  bool keep_alive = false;

  // The header's value, "<none>" when it is absent.
  std::string Header(const std::string& name) const;
};

class LoopbackClient {
 public:
  // Connects at once; connected() tells whether it worked. `address` is an
  // IPv4 or IPv6 literal.
  explicit LoopbackClient(uint16_t port, const char* address = "127.0.0.1");
  ~LoopbackClient();
  LoopbackClient(const LoopbackClient&) = delete;
  LoopbackClient& operator=(const LoopbackClient&) = delete;

  bool connected() const { return connected_; }

  // Sends all of `bytes`; false when the connection fails first.
  bool Send(std::string_view bytes);

  // One response; nothing when the connection ends or the deadline passes
  // before it is complete. `head`: the response to a HEAD request (no body).
  std::optional<ClientResponse> Read(bool head = false,
                                     std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));

  // True when the server ends the connection within the time-out and sends
  // nothing more before that.
  bool ClosedWithin(std::chrono::milliseconds timeout);

  // Bytes received but not yet taken by Read.
  std::string_view pending() const { return pending_; }

 private:
  bool Receive(std::chrono::steady_clock::time_point deadline);

  int fd_ = -1;
  bool connected_ = false;
  bool eof_ = false;
  std::string pending_;
};

// The bytes of a request with "Host: test" and the given header lines (each
// ended by CRLF), without a body.
std::string RequestText(std::string_view method, std::string_view target, std::string_view headers = "");

}  // namespace tz61::testing
